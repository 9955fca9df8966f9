// The part walk as the scanner runs it: one named row per MIME structure, each checked for the record's
// body text, attachments (names and decoded sizes) and header fields, and checked again with the message
// cut by a chunk edge at several places, which must not change the record.
#include "mime/charset.h"
#include "mime/codepage.h"
#include "scan/scanrun.h"
#include "support.h"

#include <gtest/gtest.h>

using namespace vellox;
using namespace vellox::test;

namespace {

// The trace line and the From, To and Date fields shared by every row; Msg adds the Subject after
// them.
const std::string kHead = "Received: from mx.example.org by mail.example.net; Tue, 3 Mar 2015 10:00:00 +0000\r\n"
                          "From: Alice <alice@example.org>\r\n"
                          "To: Bob <bob@example.com>\r\n"
                          "Date: Tue, 3 Mar 2015 10:00:00 +0000\r\n";

// A named MIME structure with the record it must give; rows with an unusual subject or To field
// set those after construction.
struct WalkRow {
    const char* name;
    std::string message;
    std::string body;                                           // the record's text, UTF-8
    std::vector<std::pair<std::string, uint64_t>> attachments; // display name (UTF-8), decoded size
    // The expected subject and To field as UTF-8; the defaults match what Msg and kHead write.
    std::string subject = "walk";
    std::string to = "Bob <bob@example.com>";
};

// Joins kHead, a Subject line, the extra headers, the empty line and the body; extraHeaders must
// end in CR LF or be empty.
std::string Msg(const std::string& extraHeaders, const std::string& body, const std::string& subject = "walk")
{
    return kHead + "Subject: " + subject + "\r\n" + extraHeaders + "\r\n" + body;
}

std::vector<WalkRow> Rows()
{
    std::vector<WalkRow> rows;
    // The plain part of the alternative becomes the body and the HTML part is not listed; one.bin
    // is named by name= and two.txt by filename=. Eight base64 characters decode to 6 bytes.
    rows.push_back({"alternative_then_attachments",
                    Msg("Content-Type: multipart/mixed; boundary=\"m\"\r\n",
                        "--m\r\nContent-Type: multipart/alternative; boundary=\"a\"\r\n\r\n"
                        "--a\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\nplain text\r\n"
                        "--a\r\nContent-Type: text/html\r\n\r\n<p>html</p>\r\n--a--\r\n"
                        "--m\r\nContent-Type: application/octet-stream; name=\"one.bin\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\nQUJDREVG\r\n"
                        "--m\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; filename=two.txt\r\n\r\n"
                        "xyz\r\n--m--\r\n"),
                    "plain text",
                    {{"one.bin", 6}, {"two.txt", 3}}});
    // The transfer encoding comes before the Content-Type in the part header and must still apply;
    // the part is base64 UTF-8 text.
    rows.push_back({"encoding_line_before_content_type",
                    Msg("Content-Type: multipart/mixed; boundary=b\r\n",
                        "--b\r\nContent-Transfer-Encoding: base64\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n"
                        "5Lit5paH\r\n--b--\r\n"),
                    "中文",
                    {}});
    // A part with an empty header is text/plain by default; the preamble and the epilogue stay out
    // of the body.
    rows.push_back({"part_without_headers",
                    Msg("Content-Type: multipart/mixed; boundary=b\r\n",
                        "preamble\r\n--b\r\n\r\ndefault is text/plain\r\n--b--\r\nepilogue\r\n"),
                    "default is text/plain",
                    {}});
    // The outer boundary x is a prefix of the inner boundary xx, so "--xx" lines must not end an
    // outer part. "iVBORw==" has two padding characters and decodes to 4 bytes.
    rows.push_back({"boundary_prefix_of_inner_boundary",
                    Msg("Content-Type: multipart/mixed; boundary=\"x\"\r\n",
                        "--x\r\nContent-Type: multipart/alternative; boundary=\"xx\"\r\n\r\n"
                        "--xx\r\nContent-Type: text/plain\r\n\r\ninner text\r\n--xx--\r\n"
                        "--x\r\nContent-Type: image/png; name=\"p.png\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                        "iVBORw==\r\n--x--\r\n"),
                    "inner text",
                    {{"p.png", 4}}});
    // q.txt takes its name from Content-Type because its disposition has no filename; s.txt has no
    // disposition and is still listed, not joined to the body.
    rows.push_back({"quoted_printable_and_7bit_attachments",
                    Msg("Content-Type: multipart/mixed; boundary=b\r\n",
                        "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                        "--b\r\nContent-Type: text/plain; name=q.txt\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                        "Content-Disposition: attachment\r\n\r\nsoft=\r\nbreak =3D done\r\nend\r\n"
                        "--b\r\nContent-Type: text/plain; name=s.txt\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
                        "line one\r\nline two\r\n\r\n--b--\r\n"),
                    "body",
                    // "softbreak = done" CR LF "end" = 21; "line one" CR LF "line two" CR LF = 20.
                    {{"q.txt", 21}, {"s.txt", 20}}});
    // The image in the related part has a Content-ID and only a name= parameter, yet is listed as
    // an attachment of 6 bytes.
    rows.push_back({"inline_image_named_by_name_only",
                    Msg("Content-Type: multipart/related; boundary=r\r\n",
                        "--r\r\nContent-Type: text/plain\r\n\r\nsee picture\r\n"
                        "--r\r\nContent-Type: image/gif; name=\"logo.gif\"\r\nContent-ID: <logo>\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\nR0lGODlh\r\n--r--\r\n"),
                    "see picture",
                    {{"logo.gif", 6}}});
    // The name comes in two RFC 2231 sections: the first carries the charset gbk and
    // percent-escaped bytes, the second continues it. The sections are joined, then converted from
    // GBK to the expected UTF-8 name.
    rows.push_back({"rfc2231_continuations_in_gbk",
                    Msg("Content-Type: multipart/mixed; boundary=b\r\n",
                        "--b\r\nContent-Type: text/plain\r\n\r\nbody\r\n"
                        "--b\r\nContent-Type: application/octet-stream\r\n"
                        "Content-Disposition: attachment;\r\n filename*0*=gbk''%D6%D0%CE%C4;\r\n filename*1*=%B1%A8%B8%E6.doc\r\n"
                        "\r\nabc\r\n--b--\r\n"),
                    "body",
                    {{"中文报告.doc", 3}}});
    // The To field is folded over three lines, with a space and then a tab as continuation; the
    // expected text puts each folding break down to one space.
    WalkRow folded{"folded_to_with_three_addresses",
                   kHead.substr(0, kHead.find("To: ")) + "To: one@example.com,\r\n two@example.com,\r\n\tThree <three@example.com>\r\n" +
                       "Date: Tue, 3 Mar 2015 10:00:00 +0000\r\nSubject: walk\r\n\r\nhi\r\n",
                   "hi",
                   {}};
    folded.to = "one@example.com, two@example.com, Three <three@example.com>";
    rows.push_back(folded);
    // The subject holds raw Big5 bytes without an encoded word, and the body declares big5 only in
    // Content-Type; both are expected as UTF-8.
    WalkRow big5{"raw_big5_subject",
                 Msg("Content-Type: text/plain; charset=big5\r\n", "\xa4\xa4\xa4\xe5\r\n", "\xb4\xfa\xb8\xd5"),
                 "中文",
                 {}};
    big5.subject = "測試";
    rows.push_back(big5);
    // The whole body is one attachment, so the record's text is empty. "JVBERi0xLjQK" decodes to 9
    // bytes and "JSVFT0YK" to 6, giving 15.
    rows.push_back({"single_part_pdf",
                    Msg("Content-Type: application/pdf; name=\"report.pdf\"\r\nContent-Transfer-Encoding: base64\r\n"
                        "Content-Disposition: attachment; filename=\"report.pdf\"\r\n",
                        "JVBERi0xLjQK\r\nJSVFT0YK\r\n"),
                    "",
                    {{"report.pdf", 9 + 6}}});
    // The forwarded message is listed under its own subject. Its lines add up to 149 bytes, but
    // the CR LF before "--f--" belongs to the delimiter, so the size is 147.
    rows.push_back({"forwarded_message",
                    Msg("Content-Type: multipart/mixed; boundary=f\r\n",
                        "--f\r\nContent-Type: text/plain\r\n\r\nforwarding\r\n"
                        "--f\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\n"
                        "Received: from inner by inner\r\nFrom: c@example.org\r\nTo: d@example.org\r\n"
                        "Subject: the original\r\nDate: Mon, 2 Mar 2015 09:00:00 +0000\r\n\r\noriginal text\r\n"
                        "--f--\r\n"),
                    "forwarding",
                    {{"the original", 147}}});
    // Three levels of nesting: the body is the quoted-printable UTF-8 part decoded, a.jpg is
    // listed from inside the related part, and z.zip's eight base64 characters with "==" decode to
    // 4 bytes.
    rows.push_back({"mixed_related_alternative",
                    Msg("Content-Type: multipart/mixed; boundary=\"1\"\r\n",
                        "--1\r\nContent-Type: multipart/related; boundary=\"2\"\r\n\r\n"
                        "--2\r\nContent-Type: multipart/alternative; boundary=\"3\"\r\n\r\n"
                        "--3\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                        "caf=C3=A9\r\n--3\r\nContent-Type: text/html\r\n\r\n<b>caf&eacute;</b>\r\n--3--\r\n"
                        "--2\r\nContent-Type: image/jpeg; name=a.jpg\r\nContent-ID: <a>\r\n\r\nJPEG\r\n--2--\r\n"
                        "--1\r\nContent-Type: application/zip\r\nContent-Disposition: attachment; filename=\"z.zip\"\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\nUEsDBA==\r\n--1--\r\n"),
                    "café",
                    {{"a.jpg", 4}, {"z.zip", 4}}});
    // With no plain text part, the body comes from the HTML with its tags dropped and &nbsp;
    // turned into a plain space.
    rows.push_back({"html_only_body",
                    Msg("Content-Type: text/html; charset=utf-8\r\n", "<html><body><p>Hello&nbsp;world</p></body></html>\r\n"),
                    "Hello world",
                    {}});
    return rows;
}

// The parts of a record that must not depend on where the message lies; it holds no start byte, so
// scans at different offsets can be compared.
struct RecordView {
    std::string subject, to, body;
    std::vector<std::pair<std::string, uint64_t>> attachments;
    bool capped = false; // the nesting was cut
    // The defaulted comparison lets the edge test compare whole lists of views with one EXPECT_EQ.
    bool operator==(const RecordView&) const = default;
};

// Places msg at the given offset behind zero bytes, pads the image as Pad does, and returns one
// view for each record the scan makes, in list order.
std::vector<RecordView> ScanAt(const std::string& msg, size_t offset)
{
    std::string image(offset, '\0');
    image += msg;
    image.resize((image.size() + 511) / 512 * 512 + 1024, '\0');
    std::vector<RecordView> out;
    for (const auto& r : ScanImage(image)) {
        RecordView v;
        v.subject = ToUtf8(r->SubjectText());
        v.to = ToUtf8(r->ToText());
        const auto snap = r->TakeSnapshot();
        v.body = ToUtf8(BodyOf(*r, image));
        v.capped = r->bPartsCapped;
        for (const auto& a : snap.attachments)
            v.attachments.push_back({ToUtf8(a.strDisplayName), a.nSize});
        out.push_back(v);
    }
    return out;
}

class PartWalkTest : public ::testing::TestWithParam<WalkRow> {
protected:
    void SetUp() override { InitEncodeTypes(); }
};

TEST_P(PartWalkTest, RecordHoldsBodyAttachmentsAndFields)
{
    const WalkRow& r = GetParam();
    // The message starts at byte 4096, a sector boundary behind zero bytes.
    const auto recs = ScanAt(r.message, 4096);
    // A forwarded message inside is a record of its own as well; the outer one comes first.
    ASSERT_GE(recs.size(), 1u);
    EXPECT_EQ(recs[0].body, r.body);
    EXPECT_EQ(recs[0].attachments, r.attachments);
    EXPECT_EQ(recs[0].subject, r.subject);
    EXPECT_EQ(recs[0].to, r.to);
}

TEST_P(PartWalkTest, ChunkEdgesDoNotChangeTheRecord)
{
    const WalkRow& r = GetParam();
    const auto whole = ScanAt(r.message, 4096);
    // The edge lies at byte 1 << 20 = 1048576.
    const size_t edge = size_t{1} << 20;
    for (size_t into : {size_t{1}, size_t{16}, size_t{511}, size_t{4096}}) {
        // Cut points at or past the message's end are skipped, because the edge would no longer
        // fall inside the message.
        if (into >= r.message.size())
            continue;
        // The chunk edge falls `into` bytes into the message (a line end just before keeps it a line start).
        const size_t at = edge - into;
        // The CR LF is planted at at - 2 so that the message begins exactly at at; with into = 16
        // it starts at byte 1048560.
        EXPECT_EQ(ScanAt("\r\n" + r.message, at - 2), whole) << "edge " << into << " bytes in";
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, PartWalkTest, ::testing::ValuesIn(Rows()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(PartWalkBadInput, StaysBoundedAndKeepsWhatItCanRead)
{
    InitEncodeTypes();
    struct Case {
        const char* name;
        std::string message;
    };
    std::string deep;
    // 10000 nested multipart levels, each part opening the next boundary, none of them ever
    // closed.
    for (int i = 0; i < 10000; ++i)
        deep += "--d" + std::to_string(i) + "\r\nContent-Type: multipart/mixed; boundary=d" + std::to_string(i + 1) + "\r\n\r\n";
    std::string params = "text/plain";
    // One Content-Type with 1000 parameters.
    for (int i = 0; i < 1000; ++i)
        params += "; p" + std::to_string(i) + "=v";
    std::string sections = "attachment";
    // A disposition with 10000 RFC 2231 filename sections, each on its own folded line.
    for (int i = 0; i < 10000; ++i)
        sections += ";\r\n filename*" + std::to_string(i) + "=x";
    const Case cases[] = {
        {"nesting_10000_deep", Msg("Content-Type: multipart/mixed; boundary=d0\r\n", deep + "deep text\r\n")},
        {"part_header_of_1_MB",
         Msg("Content-Type: multipart/mixed; boundary=b\r\n",
             "--b\r\nContent-Type: text/plain\r\n" + std::string(1 << 20, 'h') + "\r\n\r\ntext\r\n--b--\r\n")},
        {"boundary_of_2000_bytes",
         Msg("Content-Type: multipart/mixed; boundary=" + std::string(2000, 'b') + "\r\n", "x\r\n")},
        {"content_type_with_1000_parameters", Msg("Content-Type: " + params + "\r\n", "text\r\n")},
        {"rfc2231_name_with_10000_sections",
         Msg("Content-Type: multipart/mixed; boundary=b\r\n",
             "--b\r\nContent-Disposition: " + sections + "\r\n\r\ndata\r\n--b--\r\n")},
        {"invalid_base64_and_qp",
         Msg("Content-Type: multipart/mixed; boundary=b\r\n",
             "--b\r\nContent-Type: a/b; name=x\r\nContent-Transfer-Encoding: base64\r\n\r\n!!@@==##\r\n"
             "--b\r\nContent-Type: a/b; name=y\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n=ZZ=\r\n=4\r\n--b--\r\n")},
    };
    for (const auto& c : cases) {
        // Each case must still give a record whose subject was read from the outer header, however
        // the parts are broken.
        const auto recs = ScanAt(c.message, 4096);
        ASSERT_GE(recs.size(), 1u) << c.name;
        EXPECT_EQ(recs[0].subject, "walk") << c.name;
        // The record says when the nesting was cut.
        EXPECT_EQ(recs[0].capped, std::string(c.name) == "nesting_10000_deep") << c.name;
    }
}

} // namespace
