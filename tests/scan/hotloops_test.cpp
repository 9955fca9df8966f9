// The per-line tests that every line of a sweep or a re-read passes through look at 16 or 64 bytes at a
// time. Each is checked here against the rule written out byte by byte, on lines cut at every length around
// the block sizes and filled from small alphabets that make the rare cases common (an 'r' before a 'w', a
// colon after a name, a pad in base64, a control byte in text, a block header's room word).
#include "export/reread.h"
#include "mime/headerblock.h"
#include "mime/partwalker.h"
#include "scan/blockindex.h"
#include "scan/formats.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

using namespace vellox;

namespace {

std::string Lower(std::string s)
{
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c + 32);
    return s;
}

// A line from `alphabet`, `len` bytes long, with `word` planted at `at` when it fits.
std::string Line(std::mt19937& rng, const std::string& alphabet, size_t len, const std::string& word = "",
                 size_t at = 0)
{
    std::string s(len, ' ');
    for (char& c : s)
        c = alphabet[rng() % alphabet.size()];
    if (!word.empty() && at + word.size() <= len)
        s.replace(at, word.size(), word);
    return s;
}

// ------------------------------------------------------------------------------------ forward markers

// The marker rule as the format states it: a quote, or within the first 120 bytes one of the two words
// (which may run past byte 120), and then the marker's wording with dashes, or the "Begin forwarded
// message" sentence.
bool ReferenceQuoteOrForward(const std::string& line)
{
    if (!line.empty() && line[0] == '>')
        return true;
    const std::string lower = Lower(line);
    bool named = false;
    for (size_t r = 0; r < std::min<size_t>(line.size(), 120); ++r)
        named = named || (r >= 2 && lower.compare(r - 2, 9, "forwarded") == 0) ||
                (r >= 1 && lower.compare(r - 1, 8, "original") == 0);
    if (!named)
        return false;
    const std::string head = lower.substr(0, 120);
    const bool forwarded = head.find("forwarded message") != std::string::npos ||
                           head.find("original message") != std::string::npos ||
                           head.find("forwarded by") != std::string::npos;
    return forwarded && (head.find("--") != std::string::npos || head.rfind("begin forwarded message", 0) == 0);
}

struct MarkerRow {
    const char* name;
    std::string line;
    bool marker;
};

const MarkerRow kMarkers[] = {
    {"outlook", "-----Original Message-----", true},
    {"gmail", "---------- Forwarded message ---------", true},
    {"apple", "Begin forwarded message:", true},
    {"lotus", "----- Forwarded by Alice/Org on 01/02/2003 -----", true},
    {"quote", "> Received: from a", true},
    {"words_without_dashes", "the original message was lost", false},
    {"base64_full_of_r", "rRrRwRiRrXrRrrRRrwrirrRrRrRrRrRrRrRrRrRrRrRrRrRrRrRrRrRrRrRrRrRrRrRrRrRrRrR", false},
    {"marker_in_the_last_block", std::string(100, 'x') + "-- Original message", true},
    {"marker_ending_at_120", std::string(103, '-') + "Forwarded message", true},
    {"wording_runs_past_120", std::string(115, '-') + "Forwarded message", false},
    {"word_starts_past_120", std::string(121, '-') + "Forwarded message", false},
    {"empty", "", false},
    {"one_r", "r", false},
};

class MarkerTest : public ::testing::TestWithParam<MarkerRow> {};

} // namespace

TEST_P(MarkerTest, KnownLines)
{
    const MarkerRow& r = GetParam();
    EXPECT_EQ(IsQuoteOrForwardLine(r.line.data(), r.line.size()), r.marker);
    EXPECT_EQ(ReferenceQuoteOrForward(r.line), r.marker);
}

INSTANTIATE_TEST_SUITE_P(Rows, MarkerTest, ::testing::ValuesIn(kMarkers),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HotLoops, MarkerAtEveryPlaceAndLength)
{
    std::mt19937 rng(7);
    const std::string alphabet = "rRwWiI-- xo";
    const char* words[] = {"Forwarded message", "ORIGINAL MESSAGE", "forwarded by", "riginal", "rwarded"};
    size_t markers = 0;
    for (size_t len = 0; len < 160; ++len)
        for (const char* w : words)
            for (size_t at = 0; at < len; at += 3) {
                std::string line = Line(rng, alphabet, len, w, at);
                if (len > 0 && line[0] == '>')
                    line[0] = 'x';
                const bool want = ReferenceQuoteOrForward(line);
                markers += want;
                ASSERT_EQ(IsQuoteOrForwardLine(line.data(), line.size()), want) << len << " " << at << " " << line;
            }
    EXPECT_GT(markers, 1000u); // the table holds markers, not only lines without
}

// ---------------------------------------------------------------------------------------- line ends

TEST(HotLoops, LineEndOrBinaryAtEveryPlace)
{
    std::mt19937 rng(11);
    // Text with CR, TAB, ESC and 8-bit bytes, which end nothing, and each byte that does.
    const std::string text = "ab:\r\t\x1b\x80\xff ";
    const std::string stops = std::string("\n\x00\x01\x08\x0b\x0e\x1a\x1c\x1f\x7f", 10);
    for (size_t len = 1; len < 80; ++len)
        for (size_t at = 0; at <= len; ++at)
            for (char stop : stops) {
                std::string s = Line(rng, text, len);
                if (at < len)
                    s[at] = stop;
                const auto* d = reinterpret_cast<const uint8_t*>(s.data());
                size_t want = s.size();
                for (size_t i = 0; i < s.size() && want == s.size(); ++i)
                    if (s[i] == '\n' || IsBinaryByte(d[i]))
                        want = i;
                ASSERT_EQ(FindLineEndOrBinary(d, 0, s.size()), want) << len << " " << at;
                ASSERT_EQ(want, at < len ? at : len);
            }
}

// --------------------------------------------------------------------------------------- field names

TEST(HotLoops, FieldNameAtEveryLength)
{
    std::mt19937 rng(13);
    // Name bytes, the colon, and bytes that end a name: space, TAB, a control byte, DEL, 8-bit.
    const std::string alphabet = std::string("aZ-_.09:", 8) + std::string(" \t\x01\x7f\x80", 5);
    for (size_t len = 0; len < 120; ++len)
        for (int round = 0; round < 40; ++round) {
            // Mostly name bytes, so long names with a colon late in the line come up.
            std::string s = Line(rng, round % 2 ? "aZ-_.09" : alphabet, len);
            if (len > 0 && round % 4 == 1)
                s[rng() % len] = ':';
            size_t i = 0;
            while (i < s.size() && s[i] != ':' && static_cast<unsigned char>(s[i]) > 0x20 &&
                   static_cast<unsigned char>(s[i]) < 0x7F)
                ++i;
            const bool want = i > 0 && i < s.size() && s[i] == ':';
            size_t colon = 0;
            ASSERT_EQ(IsHeaderFieldName(s, &colon), want) << s;
            if (want)
                ASSERT_EQ(colon, i);
        }
}

// ------------------------------------------------------------------------------- base64 decoded sizes

namespace {

struct SizeRow {
    const char* name;
    std::string line;
    uint64_t bytes; // decoded bytes of the line alone
};

const SizeRow kSizes[] = {
    {"full_line", std::string(76, 'Q'), 57},
    {"one_pad", "QUJD" + std::string(8, 'Q') + "QQ==", 9 + 1},
    {"junk_skipped", "QU!J\x01" "D", 3},
    {"two_bytes_of_a_group", "QUJ", 2},
    {"all_letters_digits", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/", 48},
    {"neighbours_of_the_alphabet", "@[`{*,.:", 0},
    {"eight_bit", "\xc1\xe1\xb0\xaf", 0},
    {"longer_than_4080", std::string(8000, 'A'), 6000},
};

class SizeTest : public ::testing::TestWithParam<SizeRow> {};

} // namespace

TEST_P(SizeTest, Base64Lines)
{
    const SizeRow& r = GetParam();
    DecodedSizeCounter c(TransferEncoding::kBase64);
    c.Feed(r.line.data(), r.line.size(), 2);
    EXPECT_EQ(c.Total(), r.bytes);
}

INSTANTIATE_TEST_SUITE_P(Rows, SizeTest, ::testing::ValuesIn(kSizes),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HotLoops, Base64SizeAtEveryLength)
{
    std::mt19937 rng(17);
    const std::string alphabet = "Az09+/=.@[`{\x80 ";
    for (size_t len = 0; len < 200; ++len)
        for (int round = 0; round < 20; ++round) {
            const std::string s = Line(rng, round % 3 ? "Az09+/" : alphabet, len);
            // Alphabet characters before the first pad make groups of three bytes; a last group of two or
            // three characters makes one or two, and a single character left over decodes to nothing, so
            // the data counts as stored.
            uint64_t chars = 0;
            bool padded = false;
            for (char c : s) {
                if (c == '=') {
                    padded = true;
                    break;
                }
                chars += (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                         c == '/';
            }
            const uint64_t left = chars % 4;
            const uint64_t want = left == 1 && !padded ? s.size() : chars / 4 * 3 + (left >= 2 ? left - 1 : 0);
            DecodedSizeCounter c(TransferEncoding::kBase64);
            c.Feed(s.data(), s.size(), 2);
            ASSERT_EQ(c.Total(), want) << s;
        }
}

// ------------------------------------------------------------------------------ .dbx block headers

namespace {

std::string Le32(uint32_t v)
{
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>(v >> (8 * i));
    return s;
}

} // namespace

// A window of text with block headers (and room words that begin no header) planted at `places`; headers
// at 4-aligned places only count.
TEST(HotLoops, JoinFindsEveryHeaderOfAWideWindow)
{
    std::mt19937 rng(19);
    for (int round = 0; round < 30; ++round) {
        const size_t len = 1000 + rng() % 300000;
        std::string s = Line(rng, "abc \r\n", len);
        for (size_t at = rng() % 600; at + 16 <= len; at += 16 + rng() % 140000) {
            const bool real = rng() % 3 != 0;
            const uint32_t length = real ? rng() % 513 : 513 + rng() % 100; // too long: no header
            s.replace(at, 16, Le32(0x1000) + Le32(0x200) + Le32(length) + Le32(0));
        }
        // Headers the rule finds, walking every 4 bytes, each skipping its block as the join does.
        std::vector<size_t> want;
        ByteView v{reinterpret_cast<uint8_t*>(s.data()), s.size()};
        for (size_t i = 0; i + 16 <= len;) {
            DbxBlockHeader h;
            if (ReadDbxBlockHeader(v, i, &h)) {
                want.push_back(i);
                i = std::min(len, i + 16 + 512);
            } else {
                i += 4;
            }
        }
        const JoinedWindow w = JoinBlocks(reinterpret_cast<const uint8_t*>(s.data()), len, 4096, nullptr);
        std::vector<size_t> got;
        for (const auto& seg : w.segments)
            if (seg.block)
                got.push_back(static_cast<size_t>(seg.source - 4096 - 16));
        ASSERT_EQ(got, want) << round;
        // The join keeps every other byte, in order.
        size_t kept = 0;
        for (const auto& seg : w.segments)
            kept += seg.length;
        ASSERT_EQ(kept, w.bytes.size());
    }
}

TEST(HotLoops, RoomWordAtEveryPlace)
{
    for (size_t len = 0; len < 200; len += 4)
        for (size_t at = 0; at + 4 <= len; at += 4)
            for (size_t from = 0; from <= at; from += 4) {
                std::string s(len, 'x');
                s.replace(at, 4, Le32(0x200));
                if (at >= 4)
                    s.replace(at - 2, 4, Le32(0x200)); // unaligned: never a word of a header
                s.replace(at, 4, Le32(0x200));
                EXPECT_EQ(FindRoomWord(reinterpret_cast<const uint8_t*>(s.data()), from, len), at);
            }
}
