#include "export/reread.h"
#include "mime/charset.h"
#include "support.h"

#include <gtest/gtest.h>

using namespace vellox;
using namespace vellox::test;

namespace {

const std::string kMultipart =
    "Received: from a by b; 1 Feb 2009 08:02:05 -0800\r\n"
    "From: Carol <carol@example.org>\r\n"
    "To: dave@example.com\r\n"
    "Subject: with attachment\r\n"
    "Date: Sun, 1 Feb 2009 8:02:05 -0800\r\n"
    "Content-Type: multipart/mixed; boundary=\"=_part\"\r\n"
    "\r\n"
    "--=_part\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "Body text\r\n"
    "--=_part\r\n"
    "Content-Type: application/octet-stream\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-Disposition: attachment; filename=\"x.bin\"\r\n"
    "\r\n"
    "QUJD\r\n"
    "--=_part--\r\n";

// Scans the image, then re-reads every record; returns the texts.
std::vector<std::string> ScanAndReRead(const std::string& image)
{
    MemorySource src(image);
    RecordingHost host;
    ScanContext ctx;
    RunScan(ctx, src, host);
    std::vector<std::string> out;
    for (auto* r : ctx.Records().All()) {
        std::string text;
        EXPECT_TRUE(ReReadMessage(*r, &src, nullptr, text));
        out.push_back(text);
    }
    return out;
}

} // namespace

class ReReadTest : public ::testing::Test {
protected:
    void SetUp() override { InitEncodeTypes(); }
};

TEST_F(ReReadTest, MessagesComeBackByteForByte)
{
    const std::string one = SimpleMessage("first", "Line one\r\nLine two\r\n");
    const std::string two = SimpleMessage("second", "Other body\r\n");
    std::string image(64 * 1024, '\0');
    // The first message ends where the next one's trace line begins; the second is followed by zeros.
    Plant(image, 1000, "\r\n" + one + two);
    Plant(image, 20000 + 3, "\r\n" + kMultipart);
    auto texts = ScanAndReRead(image);
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(texts[0], one);
    EXPECT_EQ(texts[1], two);
    EXPECT_EQ(texts[2], kMultipart);
}

TEST_F(ReReadTest, BytesThatMailNeverHoldsEndTheMessageAndNothingIsChanged)
{
    // ESC stays (ISO-2022-JP shifts with it); a line with a control byte is not part of the message.
    const std::string msg = SimpleMessage("ctl", "\x1b$B$3$s\x1b(B\r\nlast line\r\n");
    std::string image(8192, '\0');
    Plant(image, 512, msg + "slack \x01\x07 bytes\r\nmore\r\n");
    auto texts = ScanAndReRead(image);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], msg);
}

TEST_F(ReReadTest, DbxBlocksAreJoinedEvenWhenNotContiguous)
{
    const std::string msg = SimpleMessage("stored in blocks", std::string(900, 'x') + "\r\nlast line\r\n");
    std::string stored = DbxBlocks(msg);
    // Put a foreign block between the message's first and second blocks (a .dbx that grew over years).
    std::string image(32768, '\0');
    Plant(image, 4096, stored.substr(0, 528));
    Plant(image, 4096 + 528, DbxBlocks(std::string(512, 'Z')));
    Plant(image, 4096 + 1056, stored.substr(528));
    auto texts = ScanAndReRead(image);
    ASSERT_EQ(texts.size(), 1u);
    // The re-read joins what lies in the window, so the foreign block's bytes come along; the block headers
    // never do.
    EXPECT_EQ(texts[0].find(std::string("\x00\x02\x00\x00", 4)), std::string::npos);
    EXPECT_EQ(texts[0].substr(0, 528 - 16), msg.substr(0, 512));
}

TEST_F(ReReadTest, ContiguousDbxMessageIsExact)
{
    const std::string msg = SimpleMessage("stored in blocks", std::string(900, 'x') + "\r\nlast line\r\n");
    std::string image(32768, '\0');
    Plant(image, 4096, DbxBlocks(msg));
    auto texts = ScanAndReRead(image);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], msg);
}

TEST_F(ReReadTest, MessageNearTheEndOfTheSource)
{
    const std::string msg = SimpleMessage("at the end", "final words\r\n");
    std::string image(4096, '\0');
    image += msg;
    image.resize((image.size() + 511) / 512 * 512, '\0');
    auto texts = ScanAndReRead(image);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], msg);
}

TEST_F(ReReadTest, LongMessageIsReadBeyondItsWindow)
{
    // A 5 MB attachment whose size the record cannot know in advance (a quoted-printable part).
    std::string msg =
        "Received: x\r\nFrom: a@b\r\nTo: c@d\r\nDate: 1 Jan 2010 00:00:00 +0000\r\nSubject: big\r\n"
        "Content-Type: multipart/mixed; boundary=\"zz\"\r\n\r\n--zz\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n"
        "--zz\r\nContent-Type: text/plain\r\nContent-Transfer-Encoding: quoted-printable\r\n"
        "Content-Disposition: attachment; filename=\"big.txt\"\r\n\r\n";
    for (int i = 0; i < 70000; ++i)
        msg += std::string(72, 'q') + "\r\n";
    msg += "--zz--\r\n";
    std::string image = std::string(1024, '\0') + msg + std::string(100000, '\0');
    image.resize((image.size() + 511) / 512 * 512, '\0');
    auto texts = ScanAndReRead(image);
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0].size(), msg.size());
    EXPECT_EQ(texts[0], msg);
}

TEST_F(ReReadTest, WindowSizing)
{
    tagMailItem m;
    m.nStartSector = 0;
    m.SetDate("c");
    MemorySource src(std::string(4 << 20, '\0'));
    std::string text;
    EXPECT_TRUE(ReReadMessage(m, &src, nullptr, text));
    EXPECT_TRUE(text.empty());
    uint64_t sectors = 0;
    for (auto [first, n] : src.reads)
        sectors += n;
    // A record at the source's start has nothing before it: its window is the base window alone.
    EXPECT_EQ(sectors, kBaseReadWindow / kSectorSize);

    // A forged attachment size is capped instead of asking for an impossible window.
    src.reads.clear();
    m.pAttachments = std::make_unique<AttachmentArray>();
    m.pAttachments->push_back({u"x", 1ull << 60});
    EXPECT_TRUE(ReReadMessage(m, &src, nullptr, text));
    EXPECT_TRUE(text.empty());
}

TEST_F(ReReadTest, StopBeforeTheCallGivesNothing)
{
    std::string image(8192, '\0');
    Plant(image, 512, SimpleMessage("x"));
    MemorySource src(image);
    RecordingHost host;
    ScanContext ctx;
    RunScan(ctx, src, host);
    ASSERT_EQ(ctx.Records().Size(), 1u);
    std::atomic<int> stop{1};
    std::string text = "old";
    EXPECT_TRUE(ReReadMessage(*ctx.Records().At(0), &src, &stop, text));
    EXPECT_TRUE(text.empty());
}

// A message found once is read again from exactly its bytes; what the bounds depend on forgets them.
TEST_F(ReReadTest, ASecondReReadReadsOnlyTheBytesTheFirstFound)
{
    std::string image(64 * 1024, '\0');
    std::string lines;
    for (int i = 0; i < 20; ++i)
        lines += "Line " + std::to_string(i) + " of a body that runs over a sector boundary\r\n";
    const std::string msg = SimpleMessage("known", lines);
    Plant(image, 20000 + 7, "\r\n" + msg);
    MemorySource src(image);
    RecordingHost host;
    ScanContext ctx;
    RunScan(ctx, src, host);
    ASSERT_EQ(ctx.Records().Size(), 1u);
    tagMailItem& rec = *ctx.Records().At(0);
    EXPECT_FALSE(rec.KnownExtent());

    std::string first;
    MessageExtent e1;
    ASSERT_TRUE(ReReadMessage(rec, &src, nullptr, first, &e1));
    ASSERT_EQ(first, msg);
    const auto known = rec.KnownExtent();
    ASSERT_TRUE(known);
    EXPECT_EQ(known->offset, 20009u);
    EXPECT_EQ(known->length, msg.size());

    // The second read asks for the message's sectors only, and gives the same bytes and extent.
    src.reads.clear();
    std::string second;
    MessageExtent e2;
    ASSERT_TRUE(ReReadMessage(rec, &src, nullptr, second, &e2));
    EXPECT_EQ(second, msg);
    EXPECT_EQ(e2.offset, e1.offset);
    EXPECT_EQ(e2.length, e1.length);
    EXPECT_EQ(e2.runs, e1.runs);
    EXPECT_EQ(e2.endRule, e1.endRule);
    EXPECT_EQ(e2.truncated, e1.truncated);
    uint64_t sectors = 0;
    for (auto [s, n] : src.reads) {
        EXPECT_GE(s, 20009u / 512);
        sectors += n;
    }
    EXPECT_EQ(sectors, (20009 % 512 + msg.size() + 511) / 512);

    // A read that fails there: the message is looked for as the first time, around the bad sector.
    ASSERT_GT(20009 % 512 + msg.size(), 1024u);
    src.failing.insert(20009 / 512 + 1);
    std::string third;
    ASSERT_TRUE(ReReadMessage(rec, &src, nullptr, third));
    EXPECT_LT(third.size(), msg.size()) << "the zeros the failed sector reads as end it";
    EXPECT_EQ(third, msg.substr(0, third.size()));
    src.failing.clear();
    // ... and what it found there is not kept: the next read finds the whole message again.
    std::string fourth;
    ASSERT_TRUE(ReReadMessage(rec, &src, nullptr, fourth));
    EXPECT_EQ(fourth, msg);

    // A location or more attachments can move the message's end: the kept bounds are forgotten.
    rec.SetLocation(std::nullopt);
    EXPECT_FALSE(rec.KnownExtent());
    ASSERT_TRUE(ReReadMessage(rec, &src, nullptr, first));
    EXPECT_TRUE(rec.KnownExtent());
    MergeAttachments(rec, {{u"a.bin", 10}});
    EXPECT_FALSE(rec.KnownExtent());
}

// Bounds are kept only when they cannot change: not for a record whose walk has not ended, not for a .dbx
// chain, nor after a stop. (Damaged messages: the bounds table.)
TEST_F(ReReadTest, BoundsThatMayChangeAreNotKept)
{
    std::string image(64 * 1024, '\0');
    Plant(image, 4096 + 3, "\r\n" + SimpleMessage("open"));
    MemorySource src(image);
    tagMailItem open;
    open.nStartSector = (4096 + 5) / 512;
    open.nStartOffset = (4096 + 5) % 512;
    std::string text;
    ASSERT_TRUE(ReReadMessage(open, &src, nullptr, text));
    EXPECT_EQ(text, SimpleMessage("open"));
    EXPECT_FALSE(open.KnownExtent()) << "its walk has not ended: its attachments may still come";

    open.bBodyDecoded = true;
    std::atomic<int> stop{1};
    ASSERT_TRUE(ReReadMessage(open, &src, &stop, text));
    EXPECT_FALSE(open.KnownExtent());

    // A .dbx chain is joined from its blocks each time.
    std::string dbx(64 * 1024, '\0');
    Plant(dbx, 0x1000, DbxBlocks(SimpleMessage("chained", std::string(900, 'x') + "\r\n")));
    MemorySource csrc(dbx);
    RecordingHost host;
    ScanContext cctx;
    RunScan(cctx, csrc, host);
    MessageExtent e;
    ASSERT_GE(cctx.Records().Size(), 1u);
    ASSERT_TRUE(ReReadMessage(*cctx.Records().At(0), &csrc, nullptr, text, &e));
    EXPECT_GT(e.runs.size(), 1u);
    EXPECT_FALSE(cctx.Records().At(0)->KnownExtent());
}
