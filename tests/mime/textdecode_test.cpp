// Every field in its own charset: header text with the message's declared charset, encoded words in every
// charset of the table, bodies in UTF-16 and UTF-32, and the text of HTML bodies.
#include "mime/charset.h"
#include "mime/codepage.h"
#include "mime/encodedword.h"
#include "mime/htmltext.h"
#include "mime/transfer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace vellox;

namespace {

// Standard Base64 with padding, so that test inputs can be written as raw bytes. The loop takes
// whole three-byte groups while i + 2 < size; the one or two bytes left give two or three
// characters plus = padding. For "a", v is 0x610000: bits 18 to 23 give 24, which is Y, and bits
// 12 to 17 give 16, which is Q, so the result is YQ==.
std::string Base64(const std::string& bytes)
{
    static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6)
            out.push_back(kAlphabet[(v >> k) & 63]);
    }
    if (i + 1 == bytes.size()) {
        const unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
        out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
    } else if (i + 2 == bytes.size()) {
        const unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
        out += std::string{kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
    }
    return out;
}

// Builds an encoded word in B form, for example =?koi8-r?B?...?=, so that a row can give a charset
// and its raw bytes.
std::string B(const char* charset, const std::string& bytes)
{
    return "=?" + std::string(charset) + "?B?" + Base64(bytes) + "?=";
}

// Takes ints so that zero bytes can be written; a string literal would end at its first 0x00.
std::string Bytes(std::initializer_list<int> v)
{
    std::string s;
    for (int b : v)
        s.push_back(static_cast<char>(b));
    return s;
}

// One header row. The name becomes the test's name through the lambda at the end, so it may hold
// only letters, digits and underscores. unconverted is what DecodeHeaderValue must report through
// its flag.
struct HeaderCase {
    const char* name;
    std::string value;
    std::string declared; // the charset of the message's top Content-Type
    std::string text;     // UTF-8
    bool unconverted = false;
};

} // namespace

class HeaderTextTest : public ::testing::TestWithParam<HeaderCase> {
protected:
    // The table is filled once for the suite, before any row looks up a charset.
    static void SetUpTestSuite() { InitEncodeTypes(); }
};

TEST_P(HeaderTextTest, ReadsEachFieldInItsCharset)
{
    const auto& c = GetParam();
    std::string v = c.value;
    bool unconverted = false;
    // The flag starts false, so a row expecting false also checks that decoding never set it.
    EXPECT_EQ(ToUtf8(DecodeHeaderValue(v, c.declared, &unconverted)), c.text);
    EXPECT_EQ(unconverted, c.unconverted);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HeaderTextTest,
    ::testing::Values(
        // The declared charset first: these four GBK bytes also form UTF-8 ("ę́").
        HeaderCase{"gbk_declared_reads_gbk", "\xC3\xA9\xCC\xA8", "gbk", "茅台"},
        HeaderCase{"gbk_declared_quoted_label", "\xC3\xA9\xCC\xA8", "\"GBK\"", "茅台"},
        HeaderCase{"latin1_declared", "Fr\xF6sche", "iso-8859-1", "Frösche"},
        HeaderCase{"koi8r_declared", "\xF0\xD2\xC9\xD7\xC5\xD4", "koi8-r", "Привет"},
        HeaderCase{"big5_declared", "\xA4\xA4\xA4\xE5", "big5", "中文"},
        HeaderCase{"shift_jis_declared", "\x93\xFA\x96\x7B", "shift_jis", "日本"},
        // Bytes the declared charset cannot read, that form UTF-8: UTF-8.
        HeaderCase{"utf8_under_wrong_gbk_label", "caf\xC3\xA9 \xE2\x82\xAC\x80", "euc-kr", "café €\xEF\xBF\xBD"},
        // Not declared, or declared 7-bit or unknown: UTF-8 by its share of bytes, else the ANSI code page.
        HeaderCase{"gbk_undeclared_stays_ansi", "\xD6\xD0\xCE\xC4 <a@x>", "", "中文 <a@x>"},
        HeaderCase{"utf8_stray_byte_under_us_ascii", "Gr\xC3\xB6\xC3\x9F" "e \xFF Ma\xC3\x9F", "us-ascii",
                   "Größe \xEF\xBF\xBD Maß"},
        HeaderCase{"utf8_truncated_at_end", "Gr\xC3\xB6\xC3\x9F" "e Ma\xC3", "", "Größe Ma\xEF\xBF\xBD"},
        HeaderCase{"utf8_under_unknown_label", "caf\xC3\xA9", "x-unknown", "café"},
        HeaderCase{"ascii_stays", "Hello", "gbk", "Hello"},
        HeaderCase{"gbk_under_declared_utf8", "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4", "utf-8", "中文测试"},
        HeaderCase{"utf8_under_declared_utf8", "\xE4\xB8\xAD\xE6\x96\x87", "utf-8", "中文"},
        // Encoded words in every charset.
        HeaderCase{"johab_word", B("johab", "\x88\x61\x90\x61"), "", "가나"},
        HeaderCase{"iso646_de_word", B("x-ia5-german", "\x7B\x7C\x7D"), "", "äöü"},
        HeaderCase{"mac_icelandic_word", B("x-mac-icelandic", "\xDE"), "", "Þ"},
        HeaderCase{"ebcdic_greek_word", B("x-ebcdic-greek", "\xC1\xC2"), "", "AB"},
        HeaderCase{"x_chinese_cns_word", B("x-chinese-cns", "\xC4\xA1"), "", "一"},
        HeaderCase{"mac_simplified_chinese_word", B("x-mac-chinesesimp", "\xD6\xD0\xCE\xC4"), "", "中文"},
        HeaderCase{"eten_word", B("x-chinese-eten", "\xA4\xA4\xA4\xE5"), "", "中文"},
        HeaderCase{"utf16_with_bom_le", B("UTF-16", Bytes({0xFF, 0xFE, 0x2D, 0x4E, 0x87, 0x65})), "", "中文"},
        HeaderCase{"utf16_without_bom_is_big_endian", B("utf-16", Bytes({0x4E, 0x2D, 0x65, 0x87})), "", "中文"},
        HeaderCase{"utf16le_word", B("utf-16le", Bytes({0x2D, 0x4E, 0x87, 0x65})), "", "中文"},
        HeaderCase{"utf32_with_bom", B("UTF-32", Bytes({0xFF, 0xFE, 0, 0, 0x2D, 0x4E, 0, 0})), "", "中"},
        HeaderCase{"utf32_without_bom", B("utf-32", Bytes({0, 0, 0x4E, 0x2D, 0, 1, 0xF6, 0x00})), "", "中😀"},
        HeaderCase{"utf16_odd_byte_count", "=?utf-16le?B?" + Base64(std::string("a\0b", 3)) + "?= end", "",
                   "a\xEF\xBF\xBD end"},
        HeaderCase{"big5_word", "=?big5?B?pKSk5Q==?=", "", "中文"},
        HeaderCase{"iso2022jp_word", "=?iso-2022-jp?B?GyRCRnxLXBsoQg==?=", "", "日本"},
        HeaderCase{"koi8r_word", B("koi8-r", "\xF0\xD2\xC9\xD7\xC5\xD4"), "", "Привет"},
        HeaderCase{"latin1_word", "=?ISO-8859-1?Q?Fr=F6sche?=", "", "Frösche"},
        HeaderCase{"iana_name_outside_the_table", "=?latin1?Q?Fr=F6sche?=", "", "Frösche"},
        HeaderCase{"rfc2231_language", "=?utf-8*de?Q?Gr=C3=B6=C3=9Fe?=", "", "Größe"},
        // Unknown labels are no labels: the bytes read as header text that names no charset.
        HeaderCase{"x_unknown_q", "=?x-unknown?Q?caf=C3=A9?=", "", "café"},
        HeaderCase{"unknown_8bit", "=?unknown-8bit?B?" + Base64("caf\xC3\xA9") + "?=", "", "café"},
        HeaderCase{"empty_label", "=??Q?caf=C3=A9?=", "", "café"},
        HeaderCase{"unknown_label_under_declared_gbk", "=?x-unknown?B?w6nMqA==?=", "gbk", "茅台"},
        HeaderCase{"unknown_label_gbk_bytes", "=?x-unknown?B?1tDOxA==?=", "", "中文"},
        HeaderCase{"label_of_10000_characters", "=?" + std::string(10000, 'a') + "?Q?caf=C3=A9?=", "", "café"},
        // A charset that no converter serves keeps the word as written, and the caller learns of it.
        HeaderCase{"unserved_charset_stays_raw", "Re: =?x-mac-hebrew?B?QUJD?= x", "", "Re: =?x-mac-hebrew?B?QUJD?= x",
                   true},
        HeaderCase{"unserved_between_words", "=?utf-8?Q?a?= =?x-europa?Q?b?= =?utf-8?Q?c?=", "",
                   "a =?x-europa?Q?b?= c", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Every two-character GBK word under a declared "gbk" reads as GBK, also the ones whose bytes form UTF-8.
TEST(HeaderTextGbk, EveryTwoCharacterWordUnderADeclaredGbk)
{
    InitEncodeTypes();
    std::vector<std::string> chars;
    std::vector<std::u16string> texts;
    std::vector<size_t> utf8Like; // characters whose two bytes also form a UTF-8 sequence
    // Walks every lead byte from 0x81 to 0xFE against every trail byte from 0x40 to 0xFE except
    // 0x7F. It keeps only the pairs that code page 936 converts to a single character.
    for (int lead = 0x81; lead <= 0xFE; ++lead) {
        for (int trail = 0x40; trail <= 0xFE; ++trail) {
            if (trail == 0x7F)
                continue;
            const std::string c = Bytes({lead, trail});
            const std::u16string t = MultiByteToWide(936, c);
            // Unassigned codes and the ideographic space (trimmed from a field) are no test of this rule.
            if (t.size() != 1 || t[0] == u'\uFFFD' || t[0] == u'\u3000' || (t[0] >= 0xE000 && t[0] <= 0xF8FF))
                continue;
            // A lead byte in C2 to DF with a trail byte in 80 to BF is also a two-byte UTF-8
            // sequence. These are the bytes that are valid both as GBK and as UTF-8.
            if (lead >= 0xC2 && lead <= 0xDF && trail >= 0x80 && trail <= 0xBF)
                utf8Like.push_back(chars.size());
            chars.push_back(c);
            texts.push_back(t);
        }
    }
    // These floors make sure code page 936 converted at all. Without them, a converter that gave
    // nothing would leave the loops below checking nothing, and the test would pass.
    ASSERT_GT(chars.size(), 20000u);
    ASSERT_GT(utf8Like.size(), 1000u);
    size_t checked = 0, failed = 0;
    for (size_t i = 0; i < chars.size(); ++i) {
        // Each character is paired with a UTF-8-like one, cycling through that list by i mod its
        // size, and the pair is tried in both orders. Every character therefore sits both before
        // and after such a sequence.
        const size_t j = utf8Like[i % utf8Like.size()];
        for (const auto& [a, b] : {std::pair{i, j}, std::pair{j, i}}) {
            std::string v = chars[a] + chars[b];
            const std::u16string got = DecodeHeaderValue(v, "gbk");
            // Every failure is counted, but only the first five are reported, which keeps the log
            // short over more than forty thousand checks.
            if (got != texts[a] + texts[b] && ++failed <= 5)
                ADD_FAILURE() << "GBK word " << ToUtf8(texts[a] + texts[b]) << " read as " << ToUtf8(got);
            ++checked;
        }
    }
    EXPECT_EQ(failed, 0u) << "of " << checked;
}

namespace {
// One body row. bytes is the part as stored, and transferEncoding says how to undo it first
// (base64, quoted-printable, or nothing for 7bit, 8bit and binary). charset is the part's label.
struct BodyCase {
    const char* name;
    std::string bytes;
    std::string transferEncoding;
    std::string charset;
    std::string text; // UTF-8
    bool unconverted = false;
};

// UTF-16 little-endian by hand: each unit's low byte, then its high byte, with FF FE first when
// bom is set. For u"a" this gives a followed by 0x00.
std::string Utf16Le(const std::u16string& s, bool bom)
{
    std::string out = bom ? std::string("\xFF\xFE") : std::string();
    for (char16_t c : s) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}
} // namespace

class BodyTextTest : public ::testing::TestWithParam<BodyCase> {
protected:
    static void SetUpTestSuite() { InitEncodeTypes(); }
};

TEST_P(BodyTextTest, DecodesTheWholeBody)
{
    const auto& c = GetParam();
    std::string bytes = c.bytes;
    bool unconverted = false;
    // The rows show that an odd byte count in UTF-16 ends in U+FFFD and that an unserved charset
    // keeps the text and sets the flag. Bytes with no label, or with a us-ascii label, still come
    // out as readable text.
    EXPECT_EQ(ToUtf8(DecodeBodyText(bytes, c.transferEncoding, c.charset, &unconverted)), c.text);
    EXPECT_EQ(unconverted, c.unconverted);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, BodyTextTest,
    ::testing::Values(
        BodyCase{"utf16le_base64_whole", Base64(Utf16Le(u"Hello 世界\r\nline two", true)), "base64", "utf-16",
                 "Hello 世界\r\nline two"},
        BodyCase{"utf16le_label_no_bom", Utf16Le(u"abc 中", false), "8bit", "utf-16le", "abc 中"},
        BodyCase{"utf16_no_bom_big_endian", Bytes({0, 'h', 0, 'i', 0x4E, 0x2D}), "binary", "UTF-16", "hi中"},
        BodyCase{"utf32le_base64", Base64(Bytes({'o', 0, 0, 0, 'k', 0, 0, 0})), "base64", "utf-32le", "ok"},
        BodyCase{"utf16_odd_byte_count", std::string("a\0b", 3), "8bit", "utf-16le", "a\xEF\xBF\xBD"},
        BodyCase{"johab_body", "\x88\x61\x90\x61", "8bit", "johab", "가나"},
        BodyCase{"unserved_body_keeps_its_text", "plain words", "7bit", "x-mac-hebrew", "plain words", true},
        BodyCase{"unknown_label_utf8", "caf\xC3\xA9", "8bit", "x-unknown", "café"},
        BodyCase{"no_label_gbk_stays", "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4", "8bit", "", "中文测试"},
        BodyCase{"no_label_utf8", "\xE4\xB8\xAD\xE6\x96\x87", "8bit", "", "中文"},
        BodyCase{"us_ascii_label_utf8_bytes", "caf\xC3\xA9", "8bit", "us-ascii", "café"},
        BodyCase{"us_ascii_label_latin1_byte", "caf\xE9", "8bit", "us-ascii", "café"},
        BodyCase{"ascii_alias_label_latin1_byte", "caf\xE9", "8bit", "ANSI_X3.4-1968", "café"},
        BodyCase{"iana_label_outside_the_table", "\xA1", "8bit", "iso-8859-10", "Ą"},
        BodyCase{"latin1_label", "Fr=F6sche", "quoted-printable", "iso-8859-1", "Frösche"},
        BodyCase{"big5_label", "\xA4\xA4\xA4\xE5", "8bit", "big5", "中文"},
        BodyCase{"iso2022jp_label", "\x1B$BF|K\\\x1B(B", "7bit", "iso-2022-jp", "日本"},
        BodyCase{"koi8r_label", "\xF0\xD2\xC9\xD7\xC5\xD4", "8bit", "koi8-r", "Привет"},
        BodyCase{"shift_jis_label", "\x93\xFA\x96\x7B", "8bit", "shift_jis", "日本"},
        BodyCase{"eight_bit_text_ends_at_nul", Base64(std::string("ab\0cd", 5)), "base64", "utf-8", "ab"}),
    [](const auto& info) { return std::string(info.param.name); });

namespace {
// One HTML row: the page and its text, both as UTF-8. The page is taken as already decoded, so a
// meta charset inside it changes nothing.
struct HtmlCase {
    const char* name;
    std::string html;
    std::string text; // UTF-8
};
} // namespace

class HtmlTextTest : public ::testing::TestWithParam<HtmlCase> {};

TEST_P(HtmlTextTest, ReadsThePageAsText)
{
    const auto& c = GetParam();
    // The page goes through UTF-16 in both directions, since HtmlToText takes and returns wide
    // text.
    EXPECT_EQ(ToUtf8(HtmlToText(FromUtf8(c.html))), c.text);
}

// Block elements and br end lines, table cells are joined by tabs and rows by newlines, and runs
// of white space collapse outside pre. Head, script, style and comments leave no text, even when
// left unclosed.
INSTANTIATE_TEST_SUITE_P(
    Rows, HtmlTextTest,
    ::testing::Values(
        HtmlCase{"entities", "<p>caf&eacute; &#233; &#x4e2d; &hellip; &euro; &lt;b&gt; &amp;amp;</p>",
                 "café é 中 … € <b> &amp;"},
        HtmlCase{"head_title_script_style_comment",
                 "<html><head><title>Title</title><style>p{color:red}</style></head>"
                 "<body><!-- note --><script>var x = 1;</script>text</body></html>",
                 "text"},
        HtmlCase{"table_cells", "<table><tr><td>cella</td><td>cellb</td></tr><tr><th>c</th><td>d</td></tr></table>",
                 "cella\tcellb\nc\td"},
        HtmlCase{"nested_tables",
                 "<table><tr><td>a</td><td><table><tr><td>x</td><td>y</td></tr></table></td><td>b</td></tr></table>",
                 "a\nx\ty\nb"},
        HtmlCase{"blocks_and_br", "a<br>b<div>c</div>d<p>e</p><br><br>f", "a\nb\nc\nd\ne\n\n\nf"},
        HtmlCase{"white_space_collapses", "<p>one\n\n   two\tthree</p>  <p> four </p>", "one two three\nfour"},
        HtmlCase{"inline_elements_keep_spaces", "<b>bold</b> <i>italic</i>", "bold italic"},
        HtmlCase{"pre_keeps_white_space", "<pre>a  b\r\n c</pre>after", "a  b\n c\nafter"},
        HtmlCase{"broken_markup", "<p>one<p>two</b></i><div>three<td>four</span>", "one\ntwo\nthree\tfour"},
        HtmlCase{"unclosed_script", "before<script>var a = '<p>x</p>'; more", "before"},
        HtmlCase{"unclosed_comment", "before<!-- never closed <p>x</p>", "before"},
        HtmlCase{"meta_charset_is_ignored", "<meta charset=\"iso-8859-1\"><p>中文</p>", "中文"},
        HtmlCase{"no_markup", "just text &amp; more", "just text & more"},
        HtmlCase{"empty", "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(HtmlText, TenMegabytePage)
{
    std::string page = "<html><body>";
    size_t n = 0;
    // Paragraphs are appended until the page reaches 10 MiB, so n ends as the number of paragraphs
    // written.
    while (page.size() < 10 * 1024 * 1024) {
        page += "<p>paragraph " + std::to_string(n++) + " &euro;</p>\n";
    }
    page += "</body></html>";
    const std::string text = ToUtf8(HtmlToText(FromUtf8(page)));
    // rfind from position 0 can match only at the start, so this checks that the text begins with
    // the first two paragraphs. The next line checks that the last paragraph, n - 1, is present
    // too.
    EXPECT_EQ(text.rfind("paragraph 0 €\nparagraph 1 €\n", 0), 0u);
    EXPECT_NE(text.find("paragraph " + std::to_string(n - 1) + " €"), std::string::npos);
}

TEST(HtmlText, DeepNestingDoesNotExhaustTheStack)
{
    std::string page = "before ";
    // Alternates div and span 100000 times and closes none of them. The expected text has a single
    // line break however many divs open.
    for (int i = 0; i < 100000; ++i)
        page += i % 2 ? "<span>" : "<div>";
    page += "deep";
    EXPECT_EQ(ToUtf8(HtmlToText(FromUtf8(page))), "before\ndeep");
}

TEST(HtmlText, BodyInThePartsCharsetOrItsMeta)
{
    InitEncodeTypes();
    struct {
        const char* name;
        std::string bytes;
        std::string charset;
        std::string text;
    } cases[] = {
        {"part_charset", "<p>\xD6\xD0\xCE\xC4</p>", "gbk", "中文"},
        {"meta_when_part_names_none", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=big5\"><p>\xA4\xA4</p>",
         "", "中"},
        {"meta_charset_attribute", "<meta charset='koi8-r'><p>\xF0\xD2\xC9\xD7\xC5\xD4</p>", "", "Привет"},
        {"part_charset_wins_over_meta", "<meta charset=\"iso-8859-1\"><p>\xD6\xD0</p>", "gbk", "中"},
        {"utf16_html", Utf16Le(u"<p>caf&eacute; 中</p>", true), "utf-16", "café 中"},
    };
    // DecodeHtmlBody reads the part's label first and uses a meta charset only when the label is
    // empty, as the rows show. 8bit means no transfer decoding is done.
    for (const auto& c : cases) {
        std::string bytes = c.bytes;
        EXPECT_EQ(ToUtf8(HtmlToText(DecodeHtmlBody(bytes, "8bit", c.charset))), c.text) << c.name;
    }
}

// A megabyte of word starts that never close: each is looked at once, and the field keeps its text.
TEST(HeaderText, MegabyteFieldOfUnclosedWords)
{
    InitEncodeTypes();
    std::string v;
    // Each piece opens an encoded word with charset c in Q form that never gets its closing ?=.
    while (v.size() < 1024 * 1024)
        v += "=?c?Q?xxxx ";
    v += "tail";
    // The expected text is the whole field unchanged, since no word in it is complete.
    const std::string expected = v.substr(0, v.size());
    EXPECT_EQ(ToUtf8(DecodeHeaderValue(v)), expected);
}
