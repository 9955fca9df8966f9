/*
 * Tests the code page layer. Byte strings in many code pages are converted to UTF-16 and compared
 * as UTF-8. The table of encode types must open a converter for every row except a named few.
 * Charset labels and encoded-word prefixes are looked up to their code pages, and a few ANSI and
 * UTF-8 helpers are checked. InitEncodeTypes fills g_arrEncodeType and is called before any table
 * lookup; the parameterised conversion test calls MultiByteToWide directly and never touches the
 * table.
 */
#include "mime/charset.h"
#include "mime/codepage.h"

#include <gtest/gtest.h>

using namespace vellox;

namespace {
// One conversion: the bytes in codePage and the UTF-8 text they must give. An empty utf8 stands
// for a conversion that is refused, as the last row shows.
struct ConvCase {
    int codePage;
    std::string bytes;
    std::string utf8;
};
} // namespace

class CodePageTest : public ::testing::TestWithParam<ConvCase> {};

TEST_P(CodePageTest, ConvertsEachFamily)
{
    const auto& c = GetParam();
    // The bytes go to UTF-16 and back to UTF-8, so each expectation can be written as UTF-8 text.
    // The code page is streamed so that a failing row names itself.
    EXPECT_EQ(ToUtf8(MultiByteToWide(c.codePage, c.bytes)), c.utf8) << c.codePage;
}

// Code page 0 is the ANSI code page, which its row's note reads as GB18030. The UTF-16 and UTF-32
// rows build their strings with an explicit length so that their zero bytes stay in.
INSTANTIATE_TEST_SUITE_P(
    Families, CodePageTest,
    ::testing::Values(ConvCase{936, "\xD6\xD0\xCE\xC4", "中文"},                 // GBK
                      ConvCase{0, "\x81\x30\x89\x38", "ß"},                      // ANSI read as GB18030
                      ConvCase{950, "\xA4\xA4\xA4\xE5", "中文"},                 // Big5
                      ConvCase{932, "\x93\xFA\x96\x7B", "日本"},                 // Shift_JIS
                      ConvCase{51932, "\xC6\xFC\xCB\xDC", "日本"},               // EUC-JP
                      ConvCase{50220, "\x1B$BF|K\\\x1B(B", "日本"},              // ISO-2022-JP
                      ConvCase{51949, "\xC7\xD1\xB1\xDB", "한글"},               // EUC-KR
                      ConvCase{65000, "+ZeVnLIqe-", "日本語"},                   // UTF-7
                      ConvCase{65001, "\xE4\xB8\xAD", "中"},                     // UTF-8
                      ConvCase{20866, "\xF0\xD2\xC9\xD7\xC5\xD4", "Привет"},     // KOI8-R
                      ConvCase{28592, "\xB1", "ą"},                             // ISO-8859-2
                      ConvCase{37, "\xC8\x85\x93\x93\x96", "Hello"},             // EBCDIC
                      ConvCase{10000, "\x8A", "ä"},                              // Mac Roman
                      ConvCase{1361, "\x88\x61\x90\x61", "가나"},             // Johab through iconv
                      ConvCase{20106, "\x7B\x7C\x7D", "äöü"},                  // ISO 646 German
                      ConvCase{10079, "\xDE", "Þ"},                              // Mac Icelandic
                      ConvCase{20423, "\xC1\xC2", "AB"},                        // EBCDIC Greek
                      ConvCase{1200, std::string("a\0\x2D\x4E", 4), "a中"},     // UTF-16LE
                      ConvCase{12001, std::string("\0\0\x4E\x2D", 4), "中"},   // UTF-32BE
                      ConvCase{29001, "abc", ""}));                              // no converter: refused

TEST(CharsetTest, EveryServedCodePageOfTheTableOpens)
{
    InitEncodeTypes();
    // Called twice on purpose. Had the second call appended another copy of the rows, the size
    // would no longer be 131.
    InitEncodeTypes();
    EXPECT_EQ(g_arrEncodeType.size(), 131u);
    // Neither ICU nor glibc's iconv has these, and no standard charset underlies them.
    const std::set<int> unserved = {29001, 10005, 20880, 20833, 20905};
    // Every row must open except the code pages in unserved, which must report themselves
    // unsupported. The row's name is streamed on failure.
    for (const auto& row : g_arrEncodeType)
        EXPECT_EQ(IsCodePageSupported(row.nCodePage), unserved.count(row.nCodePage) == 0) << row.strName;
}

TEST(CharsetTest, Lookups)
{
    InitEncodeTypes();
    auto cpByCharset = [](const char* v) {
        int i = FindEncodeTypeByCharset(v);
        // A negative index means no row matched. It is mapped to -1 so that a miss compares like a
        // code page.
        return i < 0 ? -1 : g_arrEncodeType[i].nCodePage;
    };
    auto cpInWord = [](const char* w) {
        int i = FindEncodeTypeInWord(w);
        return i < 0 ? -1 : g_arrEncodeType[i].nCodePage;
    };
    // Labels are matched loosely: case, quotes, parameters after a semicolon and aliases all reach
    // a row, as us-ascii reaching 1252 and system reaching 0 show. An empty or unknown label gives
    // -1.
    struct {
        const char* value;
        int cp;
    } byCharset[] = {{"iso-8859-1", 28591}, {"iso-8859-15", 28605}, {"iso-8859-8", 28598}, {"us-ascii", 1252},
                     {"system", 0},         {"gb18030", 54936},     {"gb2312; format=flowed", 936},
                     {"\"big5\"", 950},     {"utf", 65000},         {"", -1},
                     {"x-unknown", -1},     {"x-ebcdic-germany-euro", 1141}, {"big5-hkscs", 950},
                     {"cp932", 932},        {"Windows-31J", 932},   {"unicodebig", 1201}, {"unicodelittle", 1200}};
    for (const auto& c : byCharset)
        EXPECT_EQ(cpByCharset(c.value), c.cp) << c.value;
    // The charset inside an encoded word is found whatever its case, and gb2312-80 still reaches
    // 936. An unknown name gives -1.
    struct {
        const char* word;
        int cp;
    } inWord[] = {{"=?GB2312?B?x?=", 936}, {"=?gb2312?b?x?=", 936},    {"=?utf-8?Q?x?=", 65001},
                  {"=?gb18030?B?x?=", 54936}, {"=?x-ebcdic-germany-euro?Q?x?=", 1141},
                  {"=?iso-8859-1?Q?x?=", 28591}, {"=?gb2312-80?B?x?=", 936}, {"=?klingon?B?x?=", -1}};
    for (const auto& c : inWord)
        EXPECT_EQ(cpInWord(c.word), c.cp) << c.word;
}

TEST(CharsetTest, DecodeTextKeepsEveryCharacter)
{
    InitEncodeTypes();
    // The index is used unchecked, so utf-8 must be in the table.
    const tagEncodeType& utf8 = g_arrEncodeType[FindEncodeTypeByCharset("utf-8")];
    EXPECT_EQ(ToUtf8(utf8.DecodeText("How are you?")), "How are you?");
    EXPECT_EQ(ToUtf8(utf8.DecodeText("x")), "x");
    // DecodeText trims surrounding spaces and the trailing CRLF.
    EXPECT_EQ(ToUtf8(utf8.DecodeText("  abc \r\n")), "abc");
    // The explicit length puts a NUL inside the input, and the conversion stops there, giving ab.
    EXPECT_EQ(ToUtf8(AnsiToWide(std::string("ab\0cd", 5))), "ab");
    // These bytes are the ones code page 936 gives for 中文 in the first row above. The expectation
    // therefore holds only where the ANSI code page gives the same bytes.
    EXPECT_EQ(WideToAnsi(u"中文"), "\xD6\xD0\xCE\xC4");
    std::string s;
    // Utf8ToAnsi converts its argument in place, and an empty string stays empty.
    Utf8ToAnsi(s);
    EXPECT_EQ(s, "");
    s = "\xE4\xB8\xAD";
    Utf8ToAnsi(s);
    EXPECT_EQ(s, "\xD6\xD0");
}
