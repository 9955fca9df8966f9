#include "mime/codepage.h"
#include "scan/scanrun.h"
#include "support.h"

#include <gtest/gtest.h>

#include <thread>

using namespace vellox;
using namespace vellox::test;

class ScanRunTest : public ::testing::Test {
protected:
    ScanContext ctx;
};

TEST_F(ScanRunTest, ChunkLayout)
{
    struct Case {
        uint64_t sectors;
        std::vector<uint64_t> chunks;
    } cases[] = {
        {0, {}},
        {1, {0}},
        {2049, {0, 2048}},
        {2048 * 3 + 130, {0, 2048, 4096, 6144}},
    };
    for (const auto& c : cases) {
        MemorySource src(std::string(c.sectors * 512, 'q'));
        RecordingHost host;
        ScanSummary s = RunScan(ctx, src, host);
        EXPECT_EQ(host.chunks, c.chunks) << c.sectors;
        EXPECT_EQ(s.sectorsRead, c.sectors);
        EXPECT_EQ(host.calls.front(), "reset");
        EXPECT_EQ(host.calls.back(), "end");
        // Every sector is read exactly once, in pieces of at most 128 sectors.
        std::vector<int> seen(c.sectors, 0);
        for (auto [first, n] : src.reads) {
            EXPECT_LE(n, 128u);
            for (uint64_t x = first; x < first + n && x < c.sectors; ++x)
                ++seen[x];
        }
        for (uint64_t x = 0; x < c.sectors; ++x)
            ASSERT_EQ(seen[x], 1) << "sector " << x << " of " << c.sectors;
    }
}

TEST_F(ScanRunTest, FailedPieceIsZeroFilledAndTheRestScanned)
{
    std::string image(4 * 2048 * 512, '\0');
    Plant(image, 10 * 512, "\r\n" + SimpleMessage("before"));
    Plant(image, 300 * 512 + 7, "\r\n" + SimpleMessage("inside the bad piece"));
    Plant(image, 600 * 512, "\r\n" + SimpleMessage("after"));
    MemorySource src(image);
    src.failing.insert(300);
    RecordingHost host;
    ScanSummary s = RunScan(ctx, src, host);
    EXPECT_EQ(s.failedPieces, 1u);
    auto recs = ctx.Records().All();
    ASSERT_EQ(recs.size(), 2u);
    EXPECT_EQ(ToUtf8(recs[0]->SubjectText()), "before");
    EXPECT_EQ(ToUtf8(recs[1]->SubjectText()), "after");
}

TEST_F(ScanRunTest, CountersFollowTheRunAndRestWhenItEnds)
{
    std::string image(2048 * 512 + 4096, '\0');
    for (int i = 0; i < 3; ++i)
        Plant(image, 1000 + i * 1500, "\r\n" + SimpleMessage("m" + std::to_string(i)));
    // What the counters say while each record is listed: the front ends make their progress from them.
    class CountingHost : public RecordingHost {
    public:
        explicit CountingHost(ScanContext& c) : m_ctx(c) {}
        void AddMailToInbox(tagMailItem* item) override
        {
            RecordingHost::AddMailToInbox(item);
            seen.push_back({m_ctx.g_nMailCount().load(), m_ctx.CurSector().load(), m_ctx.TotalSectors().load(),
                            m_ctx.g_bScanning().load(), m_ctx.g_bUnsaved().load(), m_ctx.Records().Size()});
        }
        struct Seen {
            int mails;
            uint64_t sector, total;
            int scanning, unsaved;
            size_t listed;
            bool operator==(const Seen&) const = default;
        };
        std::vector<Seen> seen;

    private:
        ScanContext& m_ctx;
    } host(ctx);
    MemorySource src(image);
    ctx.g_bUnsaved() = 0;
    RunScan(ctx, src, host);
    const std::vector<CountingHost::Seen> want = {
        {1, 0, 2056, 1, 1, 1},
        {2, 0, 2056, 1, 1, 2},
        {3, 0, 2056, 1, 1, 3},
    };
    EXPECT_EQ(host.seen, want);
    EXPECT_EQ(host.chunks, (std::vector<uint64_t>{0, 2048}));
    // At the end the run is over: the counts of what was found stay, the position does not.
    EXPECT_EQ(ctx.g_nMailCount().load(), 3);
    EXPECT_EQ(ctx.CurSector().load(), 0u);
    EXPECT_EQ(ctx.TotalSectors().load(), 0u);
    EXPECT_EQ(ctx.g_bScanning().load(), 0);
    EXPECT_EQ(ctx.g_bUnsaved().load(), 1);
    ASSERT_EQ(ctx.Records().Size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(ToUtf8(ctx.Records().At(i)->SubjectText()), "m" + std::to_string(i));
        EXPECT_EQ(host.added[i], ctx.Records().At(i));
    }
}

TEST_F(ScanRunTest, OpenFailureKeepsThePreviousRecords)
{
    std::string image(4096, '\0');
    Plant(image, 0, "\r\n" + SimpleMessage("kept"));
    MemorySource src(image);
    RecordingHost first;
    RunScan(ctx, src, first);
    ASSERT_EQ(ctx.Records().Size(), 1u);
    ctx.SetSource("/nonexistent/vellox-source.img");
    ctx.RequestStop(); // a stop pressed before the open failed is not left behind for the next run
    RecordingHost host;
    ScanSummary s;
    ScanThreadProc(ctx, &host, &s);
    EXPECT_FALSE(s.opened);
    EXPECT_NE(s.error.find("No such file"), std::string::npos);
    EXPECT_EQ(host.calls, std::vector<std::string>{"open failed"});
    ASSERT_EQ(ctx.Records().Size(), 1u);
    EXPECT_EQ(ToUtf8(ctx.Records().At(0)->SubjectText()), "kept");
    EXPECT_FALSE(ctx.StopRequested());
}

namespace {
// A source that blocks in its reads until released, so a stop request can arrive mid-run.
class SlowSource : public MemorySource {
public:
    using MemorySource::MemorySource;
    bool ReadSectors(void* buf, size_t bytes, uint64_t first) override
    {
        if (first >= 2048)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return MemorySource::ReadSectors(buf, bytes, first);
    }
};
} // namespace

TEST_F(ScanRunTest, StopEndsTheRunAndKeepsWhatWasFound)
{
    // The stop request arrives while the first record is being listed, as a user's would.
    class StoppingHost : public RecordingHost {
    public:
        void AddMailToInbox(tagMailItem* item) override
        {
            RecordingHost::AddMailToInbox(item);
            stop->store(1);
        }
        std::atomic<int>* stop = nullptr;
    };
    std::string image(64 * 2048 * 512, '\0');
    Plant(image, 100, "\r\n" + SimpleMessage("early"));
    Plant(image, 40 * 2048 * 512, "\r\n" + SimpleMessage("late"));
    SlowSource src(image);
    StoppingHost host;
    host.stop = &ctx.StopToken();
    // One thread: the chunk reader's read-ahead is what is checked (the pages of a parallel sweep are
    // read as they are swept; its stop is checked in parallel_test.cpp).
    ctx.Options().threads = 1;
    ScanSummary s = RunScan(ctx, src, host);
    EXPECT_TRUE(s.stopped);
    EXPECT_LT(s.sectorsRead, 64u * 2048);
    // The reader stops too: it never runs far ahead of the scanner.
    uint64_t lastRead = 0;
    for (auto [first, n] : src.reads)
        lastRead = std::max(lastRead, first + n);
    EXPECT_LE(lastRead, 6u * 2048);
    ASSERT_EQ(ctx.Records().Size(), 1u);
    EXPECT_EQ(ToUtf8(ctx.Records().At(0)->SubjectText()), "early");
    EXPECT_EQ(ctx.StopToken().load(), 0);
    EXPECT_EQ(ctx.g_bScanning().load(), 0);
    EXPECT_EQ(host.calls.back(), "end");
}

// Two scans at once, each with its own context: neither sees the other's records, counters or stop.
TEST_F(ScanRunTest, TwoContextsScanSideBySideApart)
{
    auto imageOf = [](const std::string& tag, int messages) {
        std::string image(40 * 2048 * 512, '\0');
        for (int i = 0; i < messages; ++i)
            Plant(image, static_cast<size_t>(i) * 3 * 2048 * 512 + 700, "\r\n" + SimpleMessage(tag + std::to_string(i)));
        return image;
    };
    class StopAtSecond : public RecordingHost {
    public:
        void AddMailToInbox(tagMailItem* item) override
        {
            RecordingHost::AddMailToInbox(item);
            if (added.size() == 2 && stop)
                stop->store(1);
        }
        std::atomic<int>* stop = nullptr;
    };
    ScanContext a("", ScanOptions{false, 2, true, 4});
    ScanContext b("", ScanOptions{false, 1, true, kPageChunks});
    MemorySource srcA(imageOf("a", 12)), srcB(imageOf("b", 9));
    StopAtSecond hostA; // stops its own scan only
    RecordingHost hostB;
    hostA.stop = &a.StopToken();
    ScanSummary sa, sb;
    std::thread ta([&] { sa = RunScan(a, srcA, hostA); });
    std::thread tb([&] { sb = RunScan(b, srcB, hostB); });
    ta.join();
    tb.join();
    EXPECT_TRUE(sa.stopped);
    EXPECT_FALSE(sb.stopped);
    EXPECT_EQ(sb.sectorsRead, 40u * 2048);
    ASSERT_GE(a.Records().Size(), 2u);
    ASSERT_EQ(b.Records().Size(), 9u);
    for (size_t i = 0; i < a.Records().Size(); ++i)
        EXPECT_EQ(ToUtf8(a.Records().At(i)->SubjectText()), "a" + std::to_string(i));
    for (size_t i = 0; i < 9; ++i)
        EXPECT_EQ(ToUtf8(b.Records().At(i)->SubjectText()), "b" + std::to_string(i));
    EXPECT_EQ(a.g_nMailCount().load(), static_cast<int>(a.Records().Size()));
    EXPECT_EQ(b.g_nMailCount().load(), 9);
    EXPECT_EQ(hostA.added.size(), a.Records().Size());
    EXPECT_EQ(hostB.added.size(), 9u);
}
