/*
 * Checks how message text becomes the preview HTML. It covers attachment size labels, picking the
 * HTML part of a multipart/alternative, and decoding base64, quoted-printable and 8-bit bodies
 * through their charset. Plain text is escaped inside a pre block, and text that is not a MIME
 * part is shown raw. FindInlinePart is checked for finding cid: pictures by Content-ID under a
 * byte limit. The save-attachment links are checked both in the built HTML and in
 * ParseSaveAttachmentLink, which takes a link back only when its token matches.
 */
#include "export/attachments.h"
#include "export/preview.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "scan/mailitem.h"

#include <gtest/gtest.h>

using namespace vellox;

namespace {
std::string Html(const tagMailItem& m, const std::string& text)
{
    // BuildPreviewHtml's result goes through ToUtf8, so expectations can be written as UTF-8
    // literals.
    return ToUtf8(BuildPreviewHtml(m, text));
}
// The four header lines have no blank line after them. Each test adds its own headers or the blank
// line that starts the body.
const std::string kHead = "Received: x\r\nFrom: a\r\nTo: b\r\nDate: c\r\n";
} // namespace

class PreviewTest : public ::testing::Test {
protected:
    void SetUp() override { InitEncodeTypes(); }
};

TEST_F(PreviewTest, AttachmentSizes)
{
    struct {
        uint64_t bytes;
        const char* text;
    } cases[] = {{0, ""}, {1, "1 B"}, {1024, "1024 B"}, {2048, "2.0 KB"}, {1048576, "1024.0 KB"},
                 {1048577, "1.0 MB"}, {1073741824, "1024.0 MB"}, {1073741825, ""}};
    for (const auto& c : cases)
        EXPECT_EQ(ToUtf8(FormatAttachmentSize(c.bytes)), c.text) << c.bytes;
}

TEST_F(PreviewTest, HtmlPartWithAttachmentBlock)
{
    tagMailItem m;
    m.pAttachments = std::make_unique<AttachmentArray>();
    m.pAttachments->push_back({u"a.pdf", 2048});
    const std::string text = kHead +
                             "Content-Type: multipart/alternative; boundary=b1\r\n\r\n--b1\r\nContent-Type: text/plain\r\n\r\n"
                             "plain version\r\n--b1\r\nContent-Type: text/html; charset=utf-8\r\n"
                             "Content-Transfer-Encoding: quoted-printable\r\n\r\n<html><body>caf=C3=A9</body></html>\r\n--b1--\r\n";
    const std::string html = Html(m, text);
    // The attachment block, one line per attachment and then 60 dashes, must be the very start of
    // the HTML. 2048 bytes shows as 2.0 KB.
    EXPECT_EQ(html.find("<pre>附件： a.pdf， 大小 2.0 KB\r\n\r\n" + std::string(60, '-') + "\r\n\r\n</pre>"), 0u);
    EXPECT_NE(html.find("<html><body>café</body>"), std::string::npos);
    // The HTML alternative wins, and the plain alternative does not appear at all.
    EXPECT_EQ(html.find("plain version"), std::string::npos);
}

TEST_F(PreviewTest, Base64PlainPartIsDecodedEscapedAndCutAtTheRealBoundary)
{
    tagMailItem m;
    const std::string text = kHead +
                             "Content-Type: multipart/mixed; boundary=XyZ\r\n\r\n--XyZ\r\nContent-Type: text/plain; charset=gb2312\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\nPGI+1tDOxDwvYj4=\r\n--XyZ\r\nContent-Type: application/zip\r\n"
                             "Content-Transfer-Encoding: base64\r\n\r\nUEsDBA==\r\n--XyZ--\r\n";
    // The gb2312 base64 body becomes text whose angle brackets are escaped. The zip part after
    // --XyZ adds nothing.
    EXPECT_EQ(Html(m, text), "<pre>&lt;b&gt;中文&lt;/b&gt;</pre>");
}

TEST_F(PreviewTest, PartWithoutEncodingIsQuotedPrintableAndKeepsItsCharset)
{
    tagMailItem m;
    const std::string text = kHead +
                             "Content-Type: multipart/mixed; boundary=bb\r\n\r\n--bb\r\nContent-Type: text/plain; charset=\"utf-8\"\r\n\r\n"
                             "a=3Db \xF0\x9F\x98\x80\r\n--bb\r\nContent-Type: image/png\r\nContent-Transfer-Encoding: base64\r\n\r\niVBO\r\n--bb--\r\n";
    // The emoji has no GBK form: decoding straight to Unicode keeps it.
    EXPECT_EQ(Html(m, text), "<pre>a=b 😀</pre>");
}

TEST_F(PreviewTest, RawRouteAndBlankCases)
{
    tagMailItem m;
    // Empty text gives empty HTML, not an empty pre block.
    EXPECT_EQ(Html(m, ""), "");
    // With only headers and a body, the body is escaped and the CRLF that ends it is dropped.
    EXPECT_EQ(Html(m, kHead + "\r\nJust text <here>\r\n"), "<pre>Just text &lt;here&gt;</pre>");
    // An encoding header without a value: the part is read as it stands.
    EXPECT_EQ(Html(m, kHead + "Content-Type: text/plain\r\nContent-Transfer-Encoding: \r\n\r\nbody\r\n"),
              "<pre>body</pre>");
    // "text/html" in a body is not a part: the body shows as written.
    EXPECT_EQ(Html(m, kHead + "\r\nsend it as text/html please\r\n"), "<pre>send it as text/html please</pre>");
    // A Content-Type line in the data behind the message is only text.
    EXPECT_EQ(Html(m, kHead + "\r\nreal body\r\nnoise\r\nContent-Type: text/plain; charset=utf-8"),
              "<pre>real body\r\nnoise\r\nContent-Type: text/plain; charset=utf-8</pre>");
    // A base64 part that decodes to nothing shows its text as stored.
    EXPECT_EQ(Html(m, kHead + "Content-Type: text/plain\r\nContent-Transfer-Encoding: base64\r\n\r\n!!!\r\n"),
              "<pre>!!!</pre>");
}

// A part without any end marker after it (a single-part message) runs to the message's end.
struct SinglePartCase {
    const char* name;
    std::string text;
    std::string expected;
};

class SinglePartPreview : public ::testing::TestWithParam<SinglePartCase> {
protected:
    void SetUp() override { InitEncodeTypes(); }
};

TEST_P(SinglePartPreview, ShowsTheBody)
{
    tagMailItem m;
    // The case table shows that a text/html body comes back as it is, with no pre wrapper. A
    // trailing CRLF is trimmed while inner line ends stay.
    EXPECT_EQ(Html(m, GetParam().text), GetParam().expected);
}

static const SinglePartCase kSinglePartCases[] = {
    {"Base64Utf8Plain",
     kHead + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
             "5L2g5aW977yM5LiW55WM\r\n",
     "<pre>你好，世界</pre>"},
    {"Base64Utf8PlainWithoutFinalLineEnd",
     kHead + "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n5L2g5aW9",
     "<pre>你好</pre>"},
    {"Gb2312EightBitPlain",
     kHead + "Content-Type: text/plain; charset=gb2312\r\nContent-Transfer-Encoding: 8bit\r\n\r\n"
             "\xD6\xD0\xCE\xC4 <ok>\r\n",
     "<pre>中文 &lt;ok&gt;</pre>"},
    {"SevenBitPlain",
     kHead + "Content-Type: text/plain; charset=us-ascii\r\nContent-Transfer-Encoding: 7bit\r\n\r\n"
             "line one\r\nline two\r\n",
     "<pre>line one\r\nline two</pre>"},
    {"Base64Html",
     kHead + "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
             "PHA+5Lit5paHPC9wPg==\r\n",
     "<p>中文</p>"},
};

// Each case's name becomes its test name.
INSTANTIATE_TEST_SUITE_P(Preview, SinglePartPreview, ::testing::ValuesIn(kSinglePartCases),
                         [](const auto& info) { return std::string(info.param.name); });

// cid: pictures: the message's own part with that Content-ID, decoded, NUL bytes and all.
struct InlinePartCase {
    const char* name;
    std::string text;
    std::string id;
    // nullopt means no part may be returned at all.
    std::optional<std::string> expected;
};

class InlinePart : public ::testing::TestWithParam<InlinePartCase> {};

TEST_P(InlinePart, IsFoundAndDecoded)
{
    EXPECT_EQ(FindInlinePart(GetParam().text, GetParam().id), GetParam().expected);
}

namespace {
std::string Related(const std::string& partHeader, const std::string& body)
{
    // The first part is HTML that refers to cid:img1@x. The second uses the given header lines and
    // body and is closed by --rel--.
    return kHead + "Content-Type: multipart/related; boundary=\"rel\"\r\n\r\n--rel\r\n"
                   "Content-Type: text/html\r\n\r\n<img src=\"cid:img1@x\">\r\n--rel\r\n" +
           partHeader + "\r\n" + body + "\r\n--rel--\r\n";
}
const std::string kB64Header = "Content-Type: image/png\r\nContent-Transfer-Encoding: base64\r\nContent-ID: <img1@x>\r\n";
} // namespace

// Ids compare without angle brackets and without regard to case, and a folded Content-ID header
// still counts. An X-Content-ID header does not count, nor does the empty id "<>". A header with
// no body after it finds nothing.
static const InlinePartCase kInlineCases[] = {
    // "AAEC/w==" is 00 01 02 FF: the NUL must not end the picture.
    {"Base64WithNulBytes", Related(kB64Header, "AAEC/w=="), "img1@x", std::string("\x00\x01\x02\xFF", 4)},
    {"IdWithAngleBracketsAndOtherCase", Related(kB64Header, "AAEC/w=="), "<IMG1@X>",
     std::string("\x00\x01\x02\xFF", 4)},
    {"FoldedContentId",
     Related("Content-Type: image/gif\r\nContent-ID:\r\n <img1@x>\r\nContent-Transfer-Encoding: base64\r\n", "R0lG"),
     "img1@x", std::string("GIF")},
    {"QuotedPrintable",
     Related("Content-ID: <img1@x>\r\nContent-Transfer-Encoding: quoted-printable\r\n", "a=00b"), "img1@x",
     std::string("a\0b", 3)},
    {"PartAtTheMessageEndWithoutDelimiter", kHead + "Content-Type: image/png\r\nContent-ID: <img1@x>\r\n"
                                                    "Content-Transfer-Encoding: base64\r\n\r\nAAEC/w==",
     "img1@x", std::string("\x00\x01\x02\xFF", 4)},
    {"OtherId", Related(kB64Header, "AAEC/w=="), "img2@x", std::nullopt},
    {"NotAHeaderName", Related("X-Content-ID: <img1@x>\r\nContent-Transfer-Encoding: base64\r\n", "AAEC"),
     "img1@x", std::nullopt},
    {"EmptyId", Related(kB64Header, "AAEC/w=="), "<>", std::nullopt},
    {"NoBodyAfterTheHeader", kHead + "Content-ID: <img1@x>", "img1@x", std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Preview, InlinePart, ::testing::ValuesIn(kInlineCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(InlinePartLimit, APartBiggerThanTheLimitIsRefused)
{
    // Base64 turns every 4 characters into 3 bytes, so 4000 characters decode to 3000 bytes.
    const std::string body(4000, 'A'); // 3000 bytes once decoded
    const std::string text = Related(kB64Header, body);
    // The limit is inclusive: 3000 is accepted and 2999 is refused.
    EXPECT_TRUE(FindInlinePart(text, "img1@x", 3000).has_value());
    EXPECT_FALSE(FindInlinePart(text, "img1@x", 2999).has_value());
    // Far too big is refused before any decoding.
    EXPECT_FALSE(FindInlinePart(text, "img1@x", 100).has_value());
}

TEST_F(PreviewTest, AttachmentLinesOfferSaveAsForTheMessagesOwnParts)
{
    tagMailItem m;
    m.pAttachments = std::make_unique<AttachmentArray>();
    // An attachment known only from an X-Attachment line has no MIME part behind it, so its line
    // gets a size but no link. 48213 / 1024 ≈ 47.08 shows as 47.1 KB.
    m.pAttachments->push_back({u"invoice.pdf", 48213}); // an X-Attachment line: no part
    m.pAttachments->push_back({u"a.txt", 7});
    m.pAttachments->push_back({u"b.txt", 5});
    const std::string text =
        kHead + "Content-Type: multipart/mixed; boundary=b1\r\n\r\n--b1\r\nContent-Type: text/html\r\n\r\n"
                "<a href=\"app:save-attachment/guess/0\">forged</a>\r\n"
                "--b1\r\nContent-Disposition: attachment; filename=a.txt\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                "UEFZTE9BRA==\r\n--b1\r\nContent-Disposition: attachment; filename=b.txt\r\n\r\nOTHER\r\n--b1--\r\n";
    const std::string html = ToUtf8(BuildPreviewHtml(m, text, u"T0K3N"));
    // Link numbers count the message's own parts, not list positions. a.txt is second in the list
    // but gets /0.
    EXPECT_EQ(html.find("<pre>附件： invoice.pdf， 大小 47.1 KB\r\n"
                        "附件： a.txt， 大小 7 B  <a href=\"app:save-attachment/T0K3N/0\">另存为</a>\r\n"
                        "附件： b.txt， 大小 5 B  <a href=\"app:save-attachment/T0K3N/1\">另存为</a>\r\n\r\n"),
              0u)
        << html;
    // The link names the part that DecodeAttachments gives at that place.
    const auto parts = DecodeAttachments(text, nullptr);
    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[1].data, "OTHER");
    struct {
        const char16_t* link;
        std::optional<size_t> n;
    } links[] = {
        {u"app:save-attachment/T0K3N/1", 1},
        {u"app:save-attachment/guess/0", std::nullopt}, // the message's own link
        {u"app:save-attachment/T0K3N/1x", std::nullopt},
        {u"app:save-attachment/T0K3N/", std::nullopt},
        {u"app:save-attachment/T0K3N/99999999999999999999", std::nullopt},
    };
    for (const auto& l : links)
        EXPECT_EQ(ParseSaveAttachmentLink(l.link, u"T0K3N"), l.n) << ToUtf8(l.link);
    // An empty expected token accepts no link, even one whose token part is also empty.
    EXPECT_EQ(ParseSaveAttachmentLink(u"app:save-attachment//0", u""), std::nullopt);
    // Without a token nothing is offered.
    EXPECT_EQ(ToUtf8(BuildPreviewHtml(m, text)).find("另存为"), std::string::npos);
}
