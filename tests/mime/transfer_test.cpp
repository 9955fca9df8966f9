/*
 * Checks the transfer decoders on short inputs: Base64 and quoted-printable, their in-place and
 * header forms, the charset parameter taken from Content-Type values, and DecodeBodyText, whose
 * output ToUtf8 turns into the text compared. Each table row pairs an input with the expected
 * output, and a failing row prints its input.
 */
#include "mime/charset.h"
#include "mime/codepage.h"
#include "mime/transfer.h"
#include "scan/mailitem.h"

#include <gtest/gtest.h>

using namespace vellox;

namespace {
struct DecodeCase {
    std::string in;
    std::string out;
};
// Wraps the pointer-and-length decoder so table rows can pass a std::string; QP below does the
// same.
std::string B64(const std::string& s)
{
    return Base64Decode(s.data(), s.size());
}
std::string QP(const std::string& s)
{
    return QuotedPrintableDecode(s.data(), s.size());
}
} // namespace

TEST(TransferTest, Base64)
{
    // Decoding stops at the first '=': "=QUJD" gives nothing and "QUJD=QUJD" gives only ABC. Line
    // breaks and bytes outside the alphabet are skipped, a trailing group "QUI" still yields "AB",
    // a lone "Q" yields nothing, and the last row checks that a zero byte survives.
    const DecodeCase cases[] = {{"QUJD", "ABC"}, {"QUJD\r\n", "ABC"}, {"QUI=", "AB"},        {"QQ==", "A"},
                                {"QUI", "AB"},   {"Q", ""},           {"=QUJD", ""},         {"QUJD=QUJD", "ABC"},
                                {"QU\r\nJD", "ABC"}, {"Q\xffU*JD", "ABC"}, {"AEE=", std::string("\0A", 2)}};
    for (const auto& c : cases)
        EXPECT_EQ(B64(c.in), c.out) << c.in;
}

TEST(TransferTest, QuotedPrintable)
{
    // Soft breaks vanish whether they end in CRLF, CR or LF, and hex digits decode in either case.
    // An '=' followed by too few or non-hex characters stays as written, and '_' is kept, while
    // QDecode below turns it into a space.
    const DecodeCase cases[] = {{"a=3Db", "a=b"},  {"a=\r\nb", "ab"},  {"a=\rb", "ab"},     {"a=\nb", "ab"},
                                {"=41=42", "AB"},   {"=4a", "J"},       {"=a0", "\xA0"},     {"a=", "a="},
                                {"a=4", "a=4"},     {"=ZZ top", "=ZZ top"}, {"x_y", "x_y"}};
    for (const auto& c : cases)
        EXPECT_EQ(QP(c.in), c.out) << c.in;
    EXPECT_EQ(QDecode("x_y", 3), "x y");
}

TEST(TransferTest, InPlaceForms)
{
    // Input with nothing to decode leaves the string as it was.
    std::string s = "\r\n";
    Base64DecodeString(s);
    EXPECT_EQ(s, "\r\n");
    // The in-place form leaves an empty string here, unlike Base64Decode, which gives two bytes
    // for this input in the table above.
    s = "AEE=";
    Base64DecodeString(s);
    EXPECT_EQ(s, "");
    s = "SGVsbG8=";
    Base64DecodeString(s);
    EXPECT_EQ(s, "Hello");
}

TEST(TransferTest, CharsetParam)
{
    // The charset comes back lowercased and without quotes, with the parameter name matched in any
    // case. The part's Content-Type wins over the message's, and a charset with no media type
    // before it, or none at all, gives an empty string.
    struct {
        const char* message;
        const char* part;
        const char* value;
    } cases[] = {
        {"text/plain; charset=\"GB2312\"", "", "gb2312"},
        {"whatever", "text/html; charset=utf-8", "utf-8"},
        {"", "text/plain; Charset=gb2312", "gb2312"},
        {"charset=utf-8", "", ""},
        {"text/plain", "", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(GetCharsetParam(c.message, c.part), c.value) << c.message << " | " << c.part;
}

TEST(TransferTest, DecodeBody)
{
    InitEncodeTypes();
    // The encoding name matches in any case ("Base64"), x-uuencode leaves the body as it is, and
    // parameters after the charset are ignored.
    struct {
        const char* contentType;
        const char* partEncoding;
        std::string body;
        std::string text;
    } cases[] = {
        {"text/plain; charset=utf-8", "Base64", "5Lit5paH", "中文"},
        {"text/plain; charset=gb2312", "quoted-printable", "=D6=D0=CE=C4?", "中文?"},
        {"text/plain", "x-uuencode", "begin 644", "begin 644"},
        {"text/plain", "8bit", "\xD6\xD0\xCE\xC4", "中文"}, // no charset: the ANSI code page
        {"text/plain; charset=gb2312; format=flowed", "8bit", "\xD6\xD0", "中"},
    };
    for (const auto& c : cases) {
        // The part names no charset of its own: the message's applies.
        ByteString body = c.body;
        EXPECT_EQ(ToUtf8(DecodeBodyText(body, c.partEncoding, GetCharsetParam(c.contentType, ""))), c.text)
            << c.contentType;
    }
}
