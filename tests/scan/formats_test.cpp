// The format rules, and that the scanner and the re-read apply the same .dbx block-header rule.
#include "mime/codepage.h"
#include "export/reread.h"
#include "mime/mimeparams.h"
#include "scan/formats.h"
#include "scan/lines.h"
#include "support.h"

#include <gtest/gtest.h>

using namespace vellox;

namespace {

// Wraps the string's bytes without copying them. The string must outlive the view.
ByteView View(std::string& s)
{
    return ByteView{reinterpret_cast<uint8_t*>(s.data()), s.size()};
}

// Low byte first: Le32(0x200) gives the bytes 00 02 00 00.
std::string Le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

struct BlockRow {
    const char* name;
    size_t at;          // where the 16 candidate bytes go
    uint32_t room;      // bytes 4..7
    uint32_t length;    // bytes 8..11
    bool isHeader;
};

// Each row plants the 16 bytes self=0x1000, room, length, next=0. The rows accept only 4-aligned
// offsets, a room word of exactly 0x200 and a length of at most 512: 512 is accepted, 513 is not.
const BlockRow kBlockRows[] = {
    {"aligned_header", 64, 0x200, 300, true},
    {"full_block", 64, 0x200, 512, true},
    {"length_over_512", 64, 0x200, 513, false},
    {"two_byte_aligned", 66, 0x200, 300, false},
    {"odd_position", 65, 0x200, 300, false},
    {"byte_4_not_zero", 64, 0x201, 300, false},
};

class BlockHeaderRule : public ::testing::TestWithParam<BlockRow> {};

TEST_P(BlockHeaderRule, ScannerAndReReadAgree)
{
    const BlockRow& r = GetParam();
    std::string line = "Subject: one line that runs on and on";
    // The 1024 bytes open with a subject line and are 'a' after it, so the candidate at offset 64
    // or later sits inside plain text.
    std::string s(1024, 'a');
    s.replace(0, line.size(), line);
    const std::string header = Le32(0x1000) + Le32(r.room) + Le32(r.length) + Le32(0);
    s.replace(r.at, 16, header);
    ByteView v = View(s);
    DbxBlockHeader h;
    EXPECT_EQ(ReadDbxBlockHeader(v, r.at, &h), r.isHeader);
    if (r.isHeader) {
        EXPECT_EQ(h.self, 0x1000u);
        EXPECT_EQ(h.dataLength, r.length);
        EXPECT_EQ(h.next, 0u);
    }

    // The re-read's join leaves the header out exactly when the rule says it is one.
    std::string copy = s;
    // With base offset 0, the join drops the 16 bytes from its output exactly in the rows where
    // the rule accepts them.
    const JoinedWindow w = JoinBlocks(reinterpret_cast<const uint8_t*>(copy.data()), copy.size(), 0, nullptr);
    EXPECT_EQ(w.bytes.find(header) == std::string::npos, r.isHeader);

    // A scan and a re-read of a message whose subject line runs across the 16 bytes: both read through
    // them exactly when they are a block header, and both stop at them otherwise.
    const std::string head = "\r\nReceived: x\r\nFrom: a@b\r\nTo: c@d\r\nDate: 1 Jan 2010 00:00:00 +0000\r\n"
                             "Subject: one line that runs on and on";
    const std::string tail = " and ends\r\n\r\nbody\r\n";
    // Keeping r.at % 4 places the header at 4608, 4609 or 4610, so it is aligned in the image
    // exactly as in the row.
    const size_t at = 4096 + 512 + r.at % 4; // the 16 bytes keep the row's alignment
    // The zero padding is sized so that head ends, and the 16 bytes begin, exactly at `at`.
    std::string image(at - head.size(), '\0');
    image += head + header + tail;
    // The size is rounded down to whole sectors and then 1024 zero bytes are added. The result is
    // never shorter than the data, and the tail is followed by zeros.
    image.resize(image.size() / 512 * 512 + 1024, '\0');
    const auto recs = test::ScanImage(image);
    ASSERT_EQ(recs.size(), 1u);
    // The header holds zero bytes, which are binary. Only when it is skipped as a block header
    // does the subject continue into " and ends".
    EXPECT_EQ(ToUtf8(recs[0]->SubjectText()) == "one line that runs on and on and ends", r.isHeader);
    test::MemorySource src(image);
    std::string text;
    ASSERT_TRUE(ReReadMessage(*recs[0], &src, nullptr, text));
    // The text starts at "Received:": the CRLF that begins head is dropped, and the 16 bytes are
    // cut out.
    EXPECT_EQ(text == head.substr(2) + tail, r.isHeader);
    // When the 16 bytes are not a header, the re-read stops there and leaves out the whole Subject
    // line that they cut, not just its end.
    EXPECT_EQ(text.find("Subject:") == std::string::npos, !r.isHeader);
}

INSTANTIATE_TEST_SUITE_P(Rows, BlockHeaderRule, ::testing::ValuesIn(kBlockRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(BinaryBytes, OnlyBytesThatStoredMailNeverHolds)
{
    // These control bytes, the ends of printable ASCII, and the lowest and highest 8-bit bytes are
    // not binary.
    const std::string allowed = std::string("\t\n\x0c\r\x1b") + " ~\x80\xff";
    for (char c : allowed)
        EXPECT_FALSE(IsBinaryByte(static_cast<uint8_t>(c))) << int(static_cast<uint8_t>(c));
    // Neighbours of the allowed bytes, such as 0x0B, 0x0E, 0x1A and 0x1C, are binary, and so is
    // DEL.
    for (int c : {0x00, 0x01, 0x08, 0x0B, 0x0E, 0x10, 0x11, 0x1A, 0x1C, 0x1F, 0x7F})
        EXPECT_TRUE(IsBinaryByte(static_cast<uint8_t>(c))) << c;
    // The Foxmail separator is binary, so a message ends before it by the same rule.
    EXPECT_TRUE(IsBinaryByte(static_cast<uint8_t>(kFoxmailSeparator[0])));
}

struct DelimiterRow {
    const char* name;
    const char* line;
    Delimiter want;
};

// A delimiter is the whole line "--" plus the boundary, with an optional closing "--" and then
// only spaces or tabs. Any other trailing byte, such as "--b12" or "--b1--x", matches nothing.
const DelimiterRow kDelimiterRows[] = {
    {"part", "--b1", Delimiter::kPart},
    {"close", "--b1--", Delimiter::kClose},
    {"trailing_white_space", "--b1-- \t", Delimiter::kClose},
    {"part_with_space", "--b1  ", Delimiter::kPart},
    {"longer_boundary", "--b12", Delimiter::kNone},
    {"longer_close", "--b1--x", Delimiter::kNone},
    {"no_dashes", "b1", Delimiter::kNone},
    {"one_dash", "-b1", Delimiter::kNone},
};

class DelimiterRule : public ::testing::TestWithParam<DelimiterRow> {};

TEST_P(DelimiterRule, WholeLinesOnly)
{
    std::string s = GetParam().line;
    EXPECT_EQ(MatchDelimiter(s, "b1"), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(Rows, DelimiterRule, ::testing::ValuesIn(kDelimiterRows),
                         [](const auto& info) { return std::string(info.param.name); });

struct ParamRow {
    const char* name;
    const char* value;
    const char* token;
    const char* param;
    const char* want;
    const char* charset;
};

// The token is lowercased and parenthesised comments are skipped. Percent-decoding keeps raw bytes
// and reports the charset apart, so the gbk name stays as bytes C4 E3 BA C3. Sections join in
// number order. A missing section 1 ends the value after section 0, and a plain parameter wins
// over a starred one.
const ParamRow kParamRows[] = {
    {"quoted", "multipart/mixed; boundary=\"=_part 1\"", "multipart/mixed", "boundary", "=_part 1", ""},
    {"unquoted", "multipart/mixed; boundary=abc", "multipart/mixed", "boundary", "abc", ""},
    {"no_space_and_case", "Multipart/Mixed;BOUNDARY=abc", "multipart/mixed", "boundary", "abc", ""},
    {"folded", "multipart/mixed;\r\n\tboundary=\"x y\"", "multipart/mixed", "boundary", "x y", ""},
    {"escaped_quote", "text/plain; name=\"a\\\"b\"", "text/plain", "name", "a\"b", ""},
    {"comment", "text/plain (plain text); charset=us-ascii (ascii)", "text/plain", "charset", "us-ascii", ""},
    {"rfc2231", "attachment; filename*=gbk''%C4%E3%BA%C3.txt", "attachment", "filename", "\xc4\xe3\xba\xc3.txt", "gbk"},
    {"rfc2231_sections", "attachment; filename*0*=utf-8''a%20; filename*1=b; filename*2*=%41", "attachment",
     "filename", "a bA", "utf-8"},
    {"rfc2231_gap_ends", "attachment; filename*0=a; filename*2=c", "attachment", "filename", "a", ""},
    {"plain_wins_over_2231", "attachment; filename=\"x.txt\"; filename*=utf-8''y.txt", "attachment", "filename",
     "x.txt", ""},
    {"missing_semicolon", "text/plain charset=utf-8", "text/plain", "charset", "utf-8", ""},
    {"unclosed_quote", "text/plain; name=\"abc", "text/plain", "name", "abc", ""},
    {"spaces_around_slash", "text / html; charset=big5", "text/html", "charset", "big5", ""},
};

class ParamParser : public ::testing::TestWithParam<ParamRow> {};

TEST_P(ParamParser, Reads)
{
    const ParamRow& r = GetParam();
    const MimeFieldValue v = ParseMimeFieldValue(r.value);
    EXPECT_EQ(v.token, r.token);
    // Find returns null when the parameter is absent, and ASSERT_NE stops the test before that
    // pointer is dereferenced.
    const MimeParam* p = v.Find(r.param);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->value, r.want);
    EXPECT_EQ(p->charset, r.charset);
}

INSTANTIATE_TEST_SUITE_P(Rows, ParamParser, ::testing::ValuesIn(kParamRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParamParserLimits, ManyParametersAndSectionsStayBounded)
{
    std::string many = "text/plain";
    for (int i = 0; i < 1000; ++i)
        many += "; p" + std::to_string(i) + "=v";
    // Of 1000 parameters only kMaxMimeParams are kept. Each of the 10000 sections adds one byte
    // "x", so the joined value's length equals the section cap.
    EXPECT_EQ(ParseMimeFieldValue(many).params.size(), kMaxMimeParams);
    std::string sections = "attachment";
    for (int i = 0; i < 10000; ++i)
        sections += "; filename*" + std::to_string(i) + "=x";
    const MimeFieldValue v = ParseMimeFieldValue(sections);
    ASSERT_NE(v.Find("filename"), nullptr);
    EXPECT_EQ(v.Find("filename")->value.size(), kMaxParamSections);
}

} // namespace
