// Messages in the charsets Chinese mail comes in, scanned from an image and checked field by field.
#include "mime/charset.h"
#include "mime/codepage.h"
#include "mime/transfer.h"
#include "export/reread.h"

#include <cstring>
#include "support.h"

#include <gtest/gtest.h>

using namespace vellox;
using namespace vellox::test;

namespace {
// One message: its encoded Subject line, the Content-Type and transfer encoding it declares, its
// raw body, and the subject and body text expected in UTF-8.
struct CharsetCase {
    const char* name;
    std::string subjectHeader;
    std::string contentType;
    std::string encoding;
    std::string body;
    std::string subject;  // UTF-8
    std::string bodyText; // UTF-8
};
} // namespace

TEST(CharsetImageTest, FieldsOfEveryRecord)
{
    InitEncodeTypes();
    const CharsetCase cases[] = {
        {"gb2312", "=?gb2312?B?1tDOxLLiytQ=?=", "text/plain; charset=gb2312", "8bit", "\xD6\xD0\xCE\xC4", "中文测试", "中文"},
        {"gbk_unnamed", "=?GBK?B?xOO6wyzKwL3n?=", "text/plain", "", "\xC4\xE3\xBA\xC3", "你好,世界", "你好"},
        {"big5_qp", "=?big5?B?pKSk5Q==?=", "text/plain; charset=big5", "quoted-printable", "=A4=A4=A4=E5",
         "中文", "中文"},
        {"utf8_b64", "=?utf-8?B?5Lit5paH?=", "text/plain; charset=\"utf-8\"", "base64", "5Lit5paH5rWL6K+V", "中文",
         "中文测试"},
        {"english", "Plain English", "text/plain; charset=us-ascii", "7bit", "Hello, world", "Plain English",
         "Hello, world"},
    };
    // Each message is placed after a run of zeros of odd length (1, 3, 5, ...) and a CRLF, so no
    // two start at the same offset within a sector.
    std::string image(2048, '\0');
    size_t odd = 1;
    for (const auto& c : cases) {
        std::string extra = "Content-Type: " + c.contentType + "\r\n";
        if (!c.encoding.empty())
            extra += "Content-Transfer-Encoding: " + c.encoding + "\r\n";
        image += std::string(odd, '\0') + "\r\n" + SimpleMessage(c.subjectHeader, c.body + "\r\n", extra);
        image += std::string(700, '\0');
        odd += 2;
    }
    // Rounds the image up to a whole number of 512-byte sectors.
    image.resize((image.size() + 511) / 512 * 512, '\0');
    auto recs = ScanImage(image);
    // One record per message, in image order, since recs[i] is checked against cases[i].
    ASSERT_EQ(recs.size(), std::size(cases));
    for (size_t i = 0; i < recs.size(); ++i) {
        const auto& c = cases[i];
        EXPECT_EQ(ToUtf8(recs[i]->SubjectText()), c.subject) << c.name;
        EXPECT_EQ(ToUtf8(BodyOf(*recs[i], image)), c.bodyText) << c.name;
        EXPECT_EQ(ToUtf8(recs[i]->FromText()), "Alice <alice@example.org>") << c.name;
        // The date keeps the time as written in the header, 08:12:31 at +0800, without shifting it
        // to another zone.
        EXPECT_EQ(recs[i]->Date(), "2009-11-15 08:12:31") << c.name;
    }
}

namespace {
// A message whose header block holds `fields` before its own From, To, Subject and Date lines.
std::string MessageAfter(const std::string& fields, const std::string& subject, const std::string& extra,
                         const std::string& body)
{
    // Opens with a Received line, so the record starts at the message's first byte. The To line is
    // one UTF-8 encoded word, which every case expects back as the same name.
    return "Received: from mx.example.org by mail.example.com; Tue, 15 Nov 2009 08:12:31 +0800\r\n" + fields +
           "From: Alice <alice@example.org>\r\nTo: =?utf-8?B?5byg5LiJ?= <zs@example.com>\r\nSubject: " + subject +
           "\r\nDate: Tue, 15 Nov 2009 08:12:31 +0800\r\n" + extra + "\r\n" + body;
}

// Folded signature-like fields of `bytes` bytes each, in lines of 76.
std::string LongFields(int count, size_t bytes)
{
    std::string out;
    for (int i = 0; i < count; ++i) {
        // Names cycle by i % 3, so 64 fields give 22, 21 and 21 of the three kinds.
        std::string f = (i % 3 == 0 ? "ARC-Message-Signature: i=" : i % 3 == 1 ? "DKIM-Signature: v=1; b=" : "X-Long: ") +
                        std::to_string(i);
        // A fold "\r\n\t" goes in whenever the length reaches 75 modulo 76 (at 75, 151, ...), and
        // otherwise one letter a to z picked by the length. A field therefore stops at `bytes` or
        // up to two bytes past it.
        while (f.size() < bytes)
            f += (f.size() % 76 == 75) ? std::string("\r\n\t") : std::string(1, static_cast<char>('a' + f.size() % 26));
        out += f + "\r\n";
    }
    return out;
}

struct FieldCase {
    const char* name;
    std::string message;
    std::string subject;  // UTF-8
    std::string to;       // UTF-8
    std::string bodyText; // UTF-8
    // Expected value of bBodyFromHtml: the text came from an HTML part.
    bool fromHtml = false;
};
} // namespace

// The fields and the text of whole messages, as the scan makes the record.
TEST(CharsetImageTest, EveryFieldInItsOwnCharset)
{
    InitEncodeTypes();
    // A byte-order mark, then each UTF-16 code unit with its low byte first.
    const std::string utf16Body = [] {
        std::string s = "\xFF\xFE";
        for (char16_t c : std::u16string(u"Hello 世界"))
            s += std::string{static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
        return s;
    }();
    const char* b64Utf16 = "//5IAGUAbABsAG8AIAAWTkx1"; // utf16Body in base64
    // Guards the hand-written base64 against the body it stands for.
    ASSERT_EQ(Base64Decode(b64Utf16, std::strlen(b64Utf16)), utf16Body);
    // The cases cover raw bytes in the Subject with no encoded word (read in the declared
    // charset), a UTF-16 encoded word and body, an encoded word with an unknown charset, an
    // HTML-only body whose title is dropped and whose entities and table cells turn into text, and
    // ordinary fields that follow 128 KiB of folded fields or one 6 KiB line.
    const FieldCase cases[] = {
        {"raw_gbk_under_declared_gbk",
         MessageAfter("", "\xC3\xA9\xCC\xA8", "Content-Type: text/plain; charset=gbk\r\n", "\xC3\xA9\xCC\xA8\r\n"),
         "茅台", "张三 <zs@example.com>", "茅台"},
        {"utf16_body", MessageAfter("", "=?UTF-16?B?//4tTodl?=",
                                    "Content-Type: text/plain; charset=utf-16\r\nContent-Transfer-Encoding: base64\r\n",
                                    std::string(b64Utf16) + "\r\n"),
         "中文", "张三 <zs@example.com>", "Hello 世界"},
        {"html_only",
         MessageAfter("", "=?x-unknown?Q?caf=C3=A9?=", "Content-Type: text/html; charset=utf-8\r\n",
                      "<html><head><title>Not text</title></head><body><p>caf&eacute; &#x4e2d;</p>"
                      "<table><tr><td>cella</td><td>cellb</td></tr></table></body></html>\r\n"),
         "café", "张三 <zs@example.com>", "café 中\ncella\tcellb", true},
        {"fields_after_sixty_long_folded_fields", MessageAfter(LongFields(64, 2048), "After the signatures", "", "Body\r\n"),
         "After the signatures", "张三 <zs@example.com>", "Body"},
        {"fields_after_one_unfolded_field_of_6_kib",
         MessageAfter("X-Unfolded: " + std::string(6 * 1024, 'u') + "\r\n", "After the long line", "", "Body\r\n"),
         "After the long line", "张三 <zs@example.com>", "Body"},
    };
    std::string image(2048, '\0');
    std::vector<uint64_t> starts;
    for (const auto& c : cases) {
        starts.push_back(image.size());
        image += c.message;
        // Pads to the next sector boundary plus 1024 zeros, so each later message starts on a
        // sector boundary.
        image.resize((image.size() + 511) / 512 * 512 + 1024, '\0');
    }
    auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), std::size(cases));
    MemorySource src(image);
    for (size_t i = 0; i < recs.size(); ++i) {
        const auto& c = cases[i];
        // The message is read back whole, however long its header block.
        std::string text;
        // Reads the message back from the image and compares it byte for byte, which shows the
        // record's extent covers the whole long header block.
        ASSERT_TRUE(ReReadMessage(*recs[i], &src, nullptr, text)) << c.name;
        EXPECT_TRUE(text == c.message) << c.name << ": " << text.size() << " bytes, want " << c.message.size();
        EXPECT_EQ(ToUtf8(recs[i]->SubjectText()), c.subject) << c.name;
        EXPECT_EQ(ToUtf8(recs[i]->ToText()), c.to) << c.name;
        EXPECT_EQ(ToUtf8(recs[i]->FromText()), "Alice <alice@example.org>") << c.name;
        EXPECT_EQ(recs[i]->Date(), "2009-11-15 08:12:31") << c.name;
        EXPECT_EQ(ToUtf8(BodyOf(*recs[i], image)), c.bodyText) << c.name;
        EXPECT_EQ(recs[i]->bBodyFromHtml, c.fromHtml) << c.name;
        // Every charset here was converted, including the unknown one in the encoded word.
        EXPECT_FALSE(recs[i]->bCharsetUnconverted) << c.name;
        // The recorded start matches the position noted before each message was appended.
        EXPECT_EQ(recs[i]->StartByte(), starts[i]) << c.name;
    }
}
