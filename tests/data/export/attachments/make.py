#!/usr/bin/env python3
"""Makes the attachment fixtures: two original files and messages that carry them in each transfer
encoding, encoded by Python's own encoders (base64, quopri, binascii), so that the decoders are checked
against another implementation. Run it here; the files are committed."""
import base64, binascii, quopri, random

random.seed(24)
# Every byte value, line ends of both kinds, and random bytes.
binary = bytes(range(256)) * 3 + b"\r\n\n\r" + bytes(random.randrange(256) for _ in range(3301))
open("original.bin", "wb").write(binary)
# Text with trailing spaces, '=' signs, UTF-8, a line longer than 76 characters and CR LF line ends.
text = ("Minutes of the meeting   \r\n"
        "Item 1 = done; item 2 == open\r\n"
        "\u4f1a\u8bae\u7eaa\u8981 caf\u00e9\r\n" + "long line " * 20 + "end\r\n"
        "\tindented with a tab\t\r\n").encode("utf-8")
open("original.txt", "wb").write(text)

HEAD = ("Received: from mx.example.org by mail.example.com; Tue, 15 Nov 2009 08:12:31 +0800\r\n"
        "From: Alice <alice@example.org>\r\nTo: Bob <bob@example.com>\r\nSubject: {subject}\r\n"
        "Date: Tue, 15 Nov 2009 08:12:31 +0800\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nSee the attachment.\r\n\r\n")


def message(subject, part_header, data, eol="\r\n"):
    m = HEAD.format(subject=subject).encode() + b"--b1\r\n" + part_header.encode() + b"\r\n\r\n" + data + \
        b"\r\n--b1--\r\n"
    return m.replace(b"\r\n", b"\n") if eol == "\n" else m


b64 = base64.encodebytes(binary).replace(b"\n", b"\r\n").rstrip(b"\r\n")
open("base64.eml", "wb").write(message("base64", "Content-Type: application/octet-stream; name=\"data.bin\"\r\n"
                                       "Content-Transfer-Encoding: base64\r\n"
                                       "Content-Disposition: attachment; filename=\"data.bin\"", b64))
# Mail stored on Linux: bare LF line ends everywhere.
open("base64_lf.eml", "wb").write(message("base64 lf", "Content-Type: application/octet-stream\r\n"
                                          "Content-Transfer-Encoding: BASE64\r\n"
                                          "Content-Disposition: attachment; filename=data.bin", b64, "\n"))

qp = b"\r\n".join(quopri.encodestring(line) for line in text.split(b"\r\n"))
# A transport that added white space behind a soft line break: still a soft line break (RFC 2045 6.7).
qp = qp.replace(b"=\n", b"=  \r\n")
open("qp.eml", "wb").write(message("qp", "Content-Type: text/plain; charset=utf-8; name=\"minutes.txt\"\r\n"
                                   "Content-Transfer-Encoding: quoted-printable\r\n"
                                   "Content-Disposition: attachment", qp))

uu = b"begin 644 data.bin\r\n" + b"".join(binascii.b2a_uu(binary[i:i + 45], backtick=True).replace(b"\n", b"\r\n")
                                          for i in range(0, len(binary), 45)) + b"`\r\nend"
open("uuencode.eml", "wb").write(message("uuencode", "Content-Type: application/octet-stream\r\n"
                                         "Content-Transfer-Encoding: x-uuencode\r\n"
                                         "Content-Disposition: attachment", uu))

# 8bit text as stored: its own last line end stays, the one before the delimiter goes.
open("8bit.eml", "wb").write(message("8bit", "Content-Type: text/plain; charset=utf-8\r\n"
                                     "Content-Transfer-Encoding: 8bit\r\n"
                                     "Content-Disposition: attachment; filename=\"minutes.txt\"", text))
