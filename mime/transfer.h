// Transfer decodings (RFC 2045 section 6): base64 and quoted-printable, and the decoding of a record's body.
//
// Recovered mail is damaged mail, so both decoders are lenient: base64 skips bytes outside its alphabet
// and ends at the first '='; quoted-printable writes an escape that is not "=" and two hex digits out
// unchanged. Neither reads past its input.
#pragma once

#include <cstddef>
#include <string>

namespace vellox {

using ByteString = std::string;

// Decoded bytes (may hold NULs). The output is never longer than the input.
ByteString Base64Decode(const char* data, size_t len);
ByteString QuotedPrintableDecode(const char* data, size_t len);
// Undoes a part's Content-Transfer-Encoding (base64, quoted-printable) in place; other values leave the
// bytes as stored.
void UndoTransferEncoding(ByteString& bytes, const ByteString& transferEncoding);
// RFC 2047 "Q" encoding: quoted-printable where '_' stands for a space.
ByteString QDecode(const char* data, size_t len);

// uuencoded data (the x-uuencode transfer encoding): lines before "begin MODE NAME" are skipped, then each
// line gives as many bytes as its first character says, up to the "end" line. Lenient as the others:
// characters a line lacks (trailing spaces some writers strip) read as zero bits.
struct UudecodeResult {
    ByteString data;
    std::string name;   // the file name on the begin line, "" when there is none
    bool begun = false; // a begin line was seen
    bool ended = false; // the end line was seen: the data is whole
};
UudecodeResult Uudecode(const char* data, size_t len);

// In place: the bytes before the first NUL are decoded; a result of at least one byte replaces the string
// up to its first NUL byte, otherwise the string stays as it was.
void Base64DecodeString(ByteString& s);
void QuotedPrintableDecodeString(ByteString& s);

// The charset parameter of the text part's Content-Type (or, without one, of the message's), trimmed,
// unquoted and lower case; "" when there is none. The parameter name is matched without regard to case.
ByteString GetCharsetParam(const ByteString& messageContentType, const ByteString& partContentType);

// Undoes the transfer encoding of a body in place (base64 and quoted-printable; anything else stays) and
// converts the bytes to UTF-16 with the charset (DecodeLabelledText: unlabelled text when none is named or
// known). 8-bit text ends at its first NUL byte; UTF-16 and UTF-32 text is kept whole. Sets *unconverted
// when the charset is known but no converter serves it.
std::u16string DecodeBodyText(ByteString& bytes, const ByteString& transferEncoding, const ByteString& charset,
                              bool* unconverted = nullptr);

} // namespace vellox
