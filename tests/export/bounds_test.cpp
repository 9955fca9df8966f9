// Where a message begins and ends on a source, and why: the first line of its header block, the store's
// own bounds (a .dbx chain, a .box separator, an mbox envelope), the ends the formats decide, and damage
// inside a message. Every row scans an image, finds the record by its opening trace line, re-reads it and
// compares the saved bytes, the extent and the end rule.
#include "export/reread.h"
#include "mime/charset.h"
#include "mime/headerblock.h"
#include "scan/formats.h"
#include "support.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>

using namespace vellox;
using namespace vellox::test;

namespace {

std::string Random(size_t n, unsigned seed)
{
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (auto& c : s) {
        c = static_cast<char>(rng() & 0xFF);
        if (c == '\n' || c == '\r')
            c = '\x01'; // no line end anywhere in it
    }
    s.back() = '\x02';
    return s;
}

// A single-part message with header lines above its trace line, as a receiving server leaves them.
const std::string kTop = "Return-Path: <alice@example.org>\r\n"
                         "Delivered-To: bob@example.com\r\n"
                         "Received: from relay.example.org by mx.example.com; Tue, 15 Nov 2009 08:12:40 +0800\r\n";
std::string Single(const std::string& subject, const std::string& body = "Hello there.\r\nSee you.\r\n")
{
    return kTop + SimpleMessage(subject, body).substr(0);
}

// A message whose first header block (a trace line, a folded field) ends at a line that is no field, above
// the header block that holds the record's own trace line, as some spool files store it.
std::string StrayLineAbove(const std::string& subject)
{
    return "Received: from relay.example.net ([192.0.2.7])\r\n"
           "  by mx.example.com; Tue, 15 Nov 2009 08:12:38 +0800\r\n"
           "Received-SPF: softfail\r\n"
           " receiver=mx.example.com; client-ip=192.0.2.7\r\n"
           "quite Delivered-To: bob@example.com\r\n" +
           SimpleMessage(subject, "Hello there.\r\n\r\nSee you.\r\n");
}

const std::string kBoundary = "=_b0undary_42";
std::string Multipart(const std::string& subject, const std::string& parts, const std::string& tail = "")
{
    return kTop +
           SimpleMessage(subject, "This is a MIME message.\r\n" + parts,
                         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + kBoundary + "\"\r\n") +
           tail;
}
std::string TextPart(const std::string& text)
{
    return "--" + kBoundary + "\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + text;
}
std::string Base64Part(const std::string& name, size_t lines)
{
    std::string s = "--" + kBoundary + "\r\nContent-Type: application/octet-stream; name=\"" + name +
                    "\"\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" +
                    name + "\"\r\n\r\n";
    for (size_t i = 0; i < lines; ++i)
        s += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\r\n";
    return s;
}
const std::string kClose = "--" + kBoundary + "--\r\n";

// The opening trace line of a message: the last "Received: " line of its top header block.
size_t Opening(const std::string& msg)
{
    const size_t headerEnd = msg.find("\r\n\r\n");
    size_t at = msg.rfind("\r\nReceived: ", headerEnd);
    return at == std::string::npos ? 0 : at + 2;
}

std::string Padded(std::string s)
{
    s.resize((s.size() + 511) / 512 * 512 + 1024, '\0');
    return s;
}

// What a row expects of one message planted in the image.
struct Expect {
    size_t at = 0;        // the message's first byte in the image
    std::string bytes;    // the message as it must be saved
    EndRule rule = EndRule::kNone;
    bool truncated = false;
    size_t damaged = 0;   // damaged ranges reported, at least
};

struct Case {
    const char* name;
    std::function<std::pair<std::string, std::vector<Expect>>()> build;
    // Texts that must not open a record of their own (quoted or forwarded headers).
    std::vector<std::string> noRecordAt = {};
    size_t innerRecords = 0; // records of messages held inside another one (neither wanted nor wrong)
};

const tagMailItem* RecordAt(const ScanContext& ctx, uint64_t start)
{
    for (auto* r : ctx.Records().All())
        if (r->StartByte() == start)
            return r;
    return nullptr;
}

const std::string kSlackText = "2014-10-20 09:21:33 INFO backup of volume finished; the report is in the fol";

const Case kCases[] = {
    // ---- where a message begins
    {"text_cut_inside_a_line_at_a_sector_start",
     [] {
         std::string img(1024, '\0');
         img += std::string(512 - kSlackText.size(), 'x') + kSlackText;
         const std::string m = Single("after slack text");
         const size_t at = img.size();
         img += m;
         return std::pair(Padded(img), std::vector<Expect>{{at, m, EndRule::kBinaryByte}});
     }},
    {"binary_bytes_without_a_line_end_at_a_sector_start",
     [] {
         std::string img = Random(1536, 5);
         const std::string m = Single("after binary slack");
         img += m;
         return std::pair(Padded(img), std::vector<Expect>{{1536, m, EndRule::kBinaryByte}});
     }},
    {"binary_bytes_inside_a_sector",
     [] {
         std::string img = Random(1700, 9);
         const std::string m = Single("behind a record header");
         img += m;
         return std::pair(Padded(img), std::vector<Expect>{{1700, m, EndRule::kBinaryByte}});
     }},
    {"text_lines_directly_above",
     [] {
         std::string img(512, '\0');
         img += "the meeting moved to Thursday\r\nplease bring the printouts\r\n";
         const size_t at = img.size();
         const std::string m = Single("below text");
         img += m;
         return std::pair(Padded(img), std::vector<Expect>{{at, m, EndRule::kBinaryByte}});
     }},
    {"a_field_line_that_repeats_a_once_only_field_above",
     [] {
         std::string img(512, '\0');
         img += "Subject: a line of an older file\r\n";
         const size_t at = img.size();
         const std::string m = Single("the real subject");
         img += m;
         return std::pair(Padded(img), std::vector<Expect>{{at, m, EndRule::kBinaryByte}});
     }},
    {"a_field_line_above_that_the_block_may_hold",
     [] {
         // Nothing tells an X- line of another file from the message's own: the block takes it.
         std::string img(512, '\0');
         const size_t at = img.size();
         const std::string m = "X-Spool: 4411\r\n" + Single("an extra field above");
         img += m;
         return std::pair(Padded(img), std::vector<Expect>{{at, m, EndRule::kBinaryByte}});
     }},
    {"two_messages_back_to_back",
     [] {
         std::string img(512, '\0');
         const std::string a = Single("first"), b = Single("second");
         img += a + b;
         return std::pair(Padded(img),
                          std::vector<Expect>{{512, a, EndRule::kNextMessage}, {512 + a.size(), b, EndRule::kBinaryByte}});
     }},
    // ---- the store's own bounds
    {"foxmail_box_between_separators",
     [] {
         const std::string sep(kFoxmailSeparator, kFoxmailSeparatorSize);
         const std::string a = Single("boxed one"), b = Single("boxed two", "trailing text\r\n\r\n");
         std::string img = sep + a + sep + b + sep;
         return std::pair(Padded(img), std::vector<Expect>{{16, a, EndRule::kBoxSeparator},
                                                           {32 + a.size(), b, EndRule::kBoxSeparator}});
     }},
    {"mbox_envelopes",
     [] {
         const std::string a = Single("mbox one"), b = Single("mbox two");
         std::string img = "From alice@example.org Tue Nov 15 08:12:40 2009\r\n" + a + "\r\n" +
                           "From alice@example.org Tue Nov 15 08:13:40 2009\r\n" + b + "\r\n";
         const size_t at1 = img.find("Return-Path");
         const size_t at2 = img.find("Return-Path", at1 + 1);
         return std::pair(Padded(img),
                          std::vector<Expect>{{at1, a, EndRule::kMboxEnvelope}, {at2, b + "\r\n", EndRule::kBinaryByte}});
     }},
    // ---- a line that is no field above the record's trace line, in a store
    // A message of a .box file that begins with a header block of its own and a line that is no field (RFC
    // 5322 section 2.2: that line ends the block above), then the record's own header block. The store's
    // separator bounds the message above; its end is found from the record's own header block, also when
    // no separator follows (the last message of a file, or a separator overwritten).
    {"a_line_that_is_no_field_above_the_trace_line_between_box_separators",
     [] {
         const std::string sep(kFoxmailSeparator, kFoxmailSeparatorSize);
         const std::string m = StrayLineAbove("between separators");
         std::string img = sep + m + sep;
         return std::pair(Padded(img), std::vector<Expect>{{16, m, EndRule::kBoxSeparator}});
     }},
    {"a_line_that_is_no_field_above_the_trace_line_no_box_separator_behind",
     [] {
         const std::string sep(kFoxmailSeparator, kFoxmailSeparatorSize);
         const std::string m = StrayLineAbove("the last of the file");
         std::string img = sep + m;
         return std::pair(Padded(img), std::vector<Expect>{{16, m, EndRule::kBinaryByte}});
     }},
    {"a_line_that_is_no_field_above_the_trace_line_next_message_without_its_separator",
     [] {
         const std::string sep(kFoxmailSeparator, kFoxmailSeparatorSize);
         const std::string m = StrayLineAbove("its separator lost"), b = Single("the one after");
         std::string img = sep + m + b;
         return std::pair(Padded(img), std::vector<Expect>{{16, m, EndRule::kNextMessage},
                                                           {16 + m.size(), b, EndRule::kBinaryByte}});
     }},
    // ---- the ends the formats decide
    {"an_unclosed_multipart_followed_by_two_messages",
     [] {
         const std::string cut = Multipart("cut off", TextPart("the start of it\r\n") + Base64Part("a.bin", 3));
         const std::string a = Single("next one"), b = Single("and the one after");
         std::string img(512, '\0');
         img += cut + a + b;
         return std::pair(Padded(img), std::vector<Expect>{{512, cut, EndRule::kNextMessage, true},
                                                           {512 + cut.size(), a, EndRule::kNextMessage},
                                                           {512 + cut.size() + a.size(), b, EndRule::kBinaryByte}});
     }},
    {"an_inline_forward_with_a_message_id",
     [] {
         const std::string m = Single("fwd", "See below.\r\n\r\n---------- Forwarded message ----------\r\n"
                                             "From: Carol <carol@example.net>\r\nDate: Mon, 14 Nov 2009 10:00:00 +0000\r\n"
                                             "Subject: the original\r\nTo: Alice <alice@example.org>\r\n"
                                             "Message-ID: <orig@example.net>\r\n\r\nThe original text.\r\n");
         std::string img(512, '\0');
         img += m;
         return std::pair(Padded(img), std::vector<Expect>{{512, m, EndRule::kBinaryByte}});
     },
     {"From: Carol"}},
    {"an_inner_message_with_its_own_trace_lines_and_multipart",
     [] {
         const std::string inner = "Received: from a.example by b.example; Mon, 14 Nov 2009 10:00:00 +0000\r\n"
                                   "From: Carol <carol@example.net>\r\nTo: Alice <alice@example.org>\r\n"
                                   "Date: Mon, 14 Nov 2009 10:00:00 +0000\r\nSubject: inner\r\n"
                                   "Content-Type: multipart/alternative; boundary=\"in\"\r\n\r\n"
                                   "--in\r\nContent-Type: text/plain\r\n\r\ninner text\r\n--in--\r\n";
         const std::string m = Multipart("outer", TextPart("see the attached message\r\n") + "--" + kBoundary +
                                                      "\r\nContent-Type: message/rfc822\r\n\r\n" + inner + kClose);
         std::string img(512, '\0');
         img += m;
         return std::pair(Padded(img), std::vector<Expect>{{512, m, EndRule::kCloseDelimiter}});
     },
     {},
     1},
    {"a_close_delimiter_too_early",
     [] {
         const std::string m = Multipart("closed early", TextPart("one\r\n") + kClose + "\r\n" + Base64Part("b.bin", 2) + kClose);
         std::string img(512, '\0');
         img += m;
         return std::pair(Padded(img), std::vector<Expect>{{512, m, EndRule::kCloseDelimiter}});
     }},
    {"empty_lines_after_the_close_are_kept",
     [] {
         const std::string m = Multipart("closed", TextPart("one\r\n") + kClose + "\r\n");
         std::string img(512, '\0');
         img += m + "an epilogue line of another file\r\n";
         return std::pair(Padded(img), std::vector<Expect>{{512, m, EndRule::kCloseDelimiter}});
     }},
    // ---- damage inside a message
    {"a_zeroed_sector_inside_an_open_multipart",
     [] {
         std::string m = Multipart("zeroed", TextPart("text\r\n") + Base64Part("z.bin", 40) + kClose);
         std::string img(512, '\0');
         const size_t at = img.size();
         img += m;
         const size_t lost = (at + m.size() / 2) / 512 * 512;
         std::fill(img.begin() + static_cast<long>(lost), img.begin() + static_cast<long>(lost + 512), '\0');
         m = img.substr(at);
         return std::pair(Padded(img), std::vector<Expect>{{at, m, EndRule::kCloseDelimiter, false, 1}});
     }},
    {"a_control_byte_inside_the_text_part",
     [] {
         const std::string m = Multipart("bell", TextPart("ring \a the bell\r\n") + Base64Part("c.bin", 2) + kClose);
         std::string img(512, '\0');
         img += m;
         return std::pair(Padded(img), std::vector<Expect>{{512, m, EndRule::kCloseDelimiter, false, 1}});
     }},
    {"damage_with_no_delimiter_behind_it",
     [] {
         const std::string head = Multipart("never closes", TextPart("the text\r\n"));
         std::string img(512, '\0');
         img += head + std::string(2048, '\0') + "some other file's text\r\nand more of it\r\n";
         return std::pair(Padded(img), std::vector<Expect>{{512, head, EndRule::kBinaryByte, true}});
     }},
};

class BoundsTest : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override { InitEncodeTypes(); }
};

TEST_P(BoundsTest, EachMessageWholeWithItsEndRule)
{
    const auto [image, expects] = GetParam().build();
    MemorySource src(image);
    RecordingHost host;
    ScanContext ctx;
    RunScan(ctx, src, host);
    for (const Expect& e : expects) {
        const uint64_t opening = e.at + Opening(e.bytes);
        const tagMailItem* rec = RecordAt(ctx, opening);
        ASSERT_NE(rec, nullptr) << "no record at " << opening;
        std::string text;
        MessageExtent extent;
        ASSERT_TRUE(ReReadMessage(*rec, &src, nullptr, text, &extent));
        EXPECT_EQ(extent.offset, e.at);
        EXPECT_EQ(text.size(), e.bytes.size());
        EXPECT_TRUE(text == e.bytes) << "got:\n" << text;
        EXPECT_STREQ(EndRuleName(extent.endRule), EndRuleName(e.rule));
        EXPECT_EQ(extent.truncated, e.truncated);
        EXPECT_GE(extent.damagedRanges.size(), e.damaged);
        if (e.damaged == 0) {
            EXPECT_TRUE(extent.damagedRanges.empty());
        }
        // The runs rebuild the saved bytes from the source.
        std::string rebuilt;
        for (const auto& [off, len] : extent.runs)
            rebuilt += image.substr(off, len);
        EXPECT_TRUE(rebuilt == text);
        // The bounds are kept for the next re-read only where they are one run with no damage in it, and
        // that re-read gives the same message and extent.
        const bool keep = extent.runs.size() == 1 && extent.damagedRanges.empty();
        EXPECT_EQ(rec->KnownExtent().has_value(), keep);
        std::string again;
        MessageExtent second;
        ASSERT_TRUE(ReReadMessage(*rec, &src, nullptr, again, &second));
        EXPECT_TRUE(again == text);
        EXPECT_EQ(second.offset, extent.offset);
        EXPECT_EQ(second.length, extent.length);
        EXPECT_EQ(second.runs, extent.runs);
        EXPECT_EQ(second.damagedRanges, extent.damagedRanges);
        EXPECT_STREQ(EndRuleName(second.endRule), EndRuleName(extent.endRule));
        EXPECT_EQ(second.truncated, extent.truncated);
    }
    EXPECT_LE(ctx.Records().Size(), expects.size() + GetParam().innerRecords);
    EXPECT_GE(ctx.Records().Size(), expects.size());
    for (const std::string& quoted : GetParam().noRecordAt)
        EXPECT_EQ(RecordAt(ctx, image.find(quoted)), nullptr) << quoted;
}

INSTANTIATE_TEST_SUITE_P(Situations, BoundsTest, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A .dbx chain is one message, whatever follows its close delimiter inside the chain, whether the blocks
// lie in order or scattered over the disk.
struct ChainCase {
    const char* name;
    std::string tail; // what the message holds after its close delimiter
    bool scattered;
};

class ChainBoundsTest : public ::testing::TestWithParam<ChainCase> {
protected:
    void SetUp() override { InitEncodeTypes(); }
};

TEST_P(ChainBoundsTest, TheWholeChainIsTheMessage)
{
    const ChainCase& c = GetParam();
    const std::string m = Multipart("in blocks", TextPart(std::string(700, 'a') + "\r\n") + Base64Part("d.bin", 12) + kClose) + c.tail;
    const std::string blocks = DbxBlocks(m);
    std::string img(4096, '\0');
    if (!c.scattered) {
        img += blocks;
    } else {
        // Each 528-byte block at its own sector, in reverse order, with noise between.
        const size_t n = blocks.size() / 528;
        for (size_t k = n; k-- > 0;) {
            img += blocks.substr(k * 528, 528);
            img += Random(1024 - 528, static_cast<unsigned>(k));
        }
    }
    img = Padded(img);
    MemorySource src(img);
    RecordingHost host;
    ScanContext ctx;
    RunScan(ctx, src, host);
    ASSERT_EQ(ctx.Records().Size(), 1u);
    const tagMailItem* rec = ctx.Records().At(0);
    std::string text;
    MessageExtent extent;
    ASSERT_TRUE(ReReadMessage(*rec, &src, nullptr, text, &extent));
    EXPECT_TRUE(text == m) << text.size() << " vs " << m.size();
    EXPECT_EQ(extent.endRule, EndRule::kDbxChain);
    EXPECT_TRUE(extent.dbxChain);
    EXPECT_FALSE(extent.truncated);
    std::string rebuilt;
    for (const auto& [off, len] : extent.runs)
        rebuilt += img.substr(off, len);
    EXPECT_TRUE(rebuilt == text);
    ASSERT_FALSE(extent.blocks.empty());
    EXPECT_EQ(extent.blocks.front().first, extent.runs.front().first); // data positions, not header positions
}

const ChainCase kChainCases[] = {
    {"epilogue_in_order", "an epilogue line\r\n", false},
    {"footer_scattered", "\r\n_______________\r\nlist footer\r\n", true},
    {"trace_line_after_the_close", "Received: from x.example by y.example; Mon, 14 Nov 2009 10:00:00 +0000\r\n", false},
    {"trace_line_after_the_close_scattered", "Received: from x.example by y.example; Mon, 14 Nov 2009 10:00:00 +0000\r\n", true},
};

INSTANTIATE_TEST_SUITE_P(Chains, ChainBoundsTest, ::testing::ValuesIn(kChainCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A walk back over a megabyte of field-shaped lines stops at the header cap.
TEST(BoundsLimits, WalkBackStopsAtTheHeaderCap)
{
    InitEncodeTypes();
    std::string img(512, '\0');
    for (int i = 0; img.size() < 1024 * 1024; ++i)
        img += "X-Field-" + std::to_string(i) + ": value\r\n";
    const size_t at = img.size();
    const std::string m = SimpleMessage("capped");
    img += m;
    img = Padded(img);
    MemorySource src(img);
    RecordingHost host;
    ScanContext ctx;
    RunScan(ctx, src, host);
    const tagMailItem* rec = RecordAt(ctx, at);
    ASSERT_NE(rec, nullptr);
    std::string text;
    MessageExtent extent;
    ASSERT_TRUE(ReReadMessage(*rec, &src, nullptr, text, &extent));
    EXPECT_LE(at - extent.offset, kMaxHeaderBlock + 512); // one line past the cap, at most
    EXPECT_TRUE(text.size() >= m.size() && text.compare(text.size() - m.size(), m.size(), m) == 0);
}

} // namespace

namespace {

// A lone CR is text of its line (RFC 5322 allows none, but damaged and converted mail holds them): the
// record's text, the saved bytes and the line after it all keep what stands behind it.
TEST(BoundsLines, ALoneCrIsPartOfItsLine)
{
    InitEncodeTypes();
    const std::string m = SimpleMessage("lone cr", "first a\rb half\r\nsecond line\r\n");
    std::string img(512, '\0');
    img += m;
    img = Padded(img);
    MemorySource src(img);
    RecordingHost host;
    ScanContext ctx;
    RunScan(ctx, src, host);
    ASSERT_EQ(ctx.Records().Size(), 1u);
    const tagMailItem* rec = ctx.Records().At(0);
    const std::u16string body = BodyOf(*rec, img);
    EXPECT_NE(body.find(u"b half"), std::u16string::npos);
    EXPECT_NE(body.find(u"second line"), std::u16string::npos);
    std::string text;
    ASSERT_TRUE(ReReadMessage(*rec, &src, nullptr, text));
    EXPECT_TRUE(text == m);
}

} // namespace
