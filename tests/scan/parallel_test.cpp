// The parallel sweep: every thread count gives what one thread gives (records, their order, every field,
// the re-read bytes, the counters, the failed reads, the chain pass), with pages of one chunk so that
// small images have many page edges, and messages planted across those edges.
#include "mime/codepage.h"
#include "export/reread.h"
#include "scan/scanrun.h"
#include "support.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <sstream>

using namespace vellox;
using namespace vellox::test;

namespace {

constexpr size_t kPage = size_t{kChunkSectors} * 512; // a page of one chunk

struct Outcome {
    ScanSummary sum;
    std::string dump;                  // every record, field by field, with its re-read bytes
    std::vector<std::string> subjects; // in list order
    std::vector<std::pair<uint64_t, std::string>> messages; // (first byte, re-read bytes)
};

// `reread`: the records whose first byte is one of these are read again (their bytes in `messages`).
Outcome Scan(const std::string& image, unsigned threads, uint32_t pageChunks, ISectorSource* source = nullptr,
             const std::set<uint64_t>& reread = {})
{
    MemorySource mem(image);
    ISectorSource& src = source ? *source : mem;
    RecordingHost host;
    ScanOptions opt;
    opt.threads = threads;
    opt.pageChunks = pageChunks;
    ScanContext ctx("", opt);
    Outcome o;
    o.sum = RunScan(ctx, src, host);
    std::ostringstream d;
    d << "candidates " << o.sum.candidates << " read " << o.sum.sectorsRead << " failed " << o.sum.failedPieces
      << " blocks " << o.sum.dbxBlocks << " chain " << o.sum.chainRecords << '/' << o.sum.chainAdded << '/'
      << o.sum.chainReplaced << " stopped " << o.sum.stopped << '\n';
    for (const FailedRead& f : o.sum.failedReads)
        d << "failed " << f.firstSector << '+' << f.sectors << ' ' << f.error << '\n';
    const auto records = ctx.Records().All();
    MemorySource again(image);
    for (const tagMailItem* r : records) {
        const tagMailItem::Snapshot snap = r->TakeSnapshot();
        d << r->StartByte() << " [" << ToUtf8(r->SubjectText()) << "] [" << ToUtf8(r->FromText()) << "] [" << ToUtf8(r->ToText()) << "] [" << r->Cc()
          << "] [" << r->Date() << "] [" << r->MessageId() << "] " << r->bOpenedByHeader << r->bPartsCapped
          << r->bBodyFromHtml << snap.bBodyDecoded;
        for (const tagAttachment& a : snap.attachments)
            d << " att " << ToUtf8(a.strDisplayName) << '=' << a.nSize;
        if (r->pDbxChain)
            d << " chain " << r->pDbxChain->chain->size() << ' ' << r->pDbxChain->broken;
        // The saved bytes follow from these fields and the source; the rows read the planted ones again.
        ByteString text;
        if (reread.count(r->StartByte())) {
            EXPECT_TRUE(ReReadMessage(*r, &again, nullptr, text));
        }
        d << '\n';
        o.subjects.push_back(ToUtf8(r->SubjectText()));
        o.messages.emplace_back(r->StartByte(), text);
    }
    o.dump = d.str();
    return o;
}

std::string Base64Lines(size_t lines)
{
    std::string s;
    for (size_t i = 0; i < lines; ++i)
        s += "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\r\n";
    return s;
}

const std::string kBoundary = "=_edge_7";

std::string Multipart(const std::string& subject, const std::string& parts)
{
    return SimpleMessage(subject, "This is a MIME message.\r\n" + parts,
                         "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"" + kBoundary + "\"\r\n");
}

// Messages back to back from `from` to `to`, numbered from `n`.
size_t BackToBack(std::string& img, size_t from, size_t to, int n)
{
    size_t at = from;
    for (;; ++n) {
        const std::string m = SimpleMessage("dense " + std::to_string(n), "Line one of " + std::to_string(n) +
                                                                               ".\r\nLine two.\r\n");
        if (at + m.size() > to)
            return at;
        Plant(img, at, m);
        at += m.size();
    }
}

struct Row {
    const char* name;
    // The image and the messages that must come back whole: (first byte, bytes).
    std::function<std::pair<std::string, std::vector<std::pair<size_t, std::string>>>()> build;
};

const Row kRows[] = {
    {"first_header_line_is_the_last_line_of_a_page",
     [] {
         std::string img(4 * kPage, '\0');
         const std::string m = SimpleMessage("straddles the edge", std::string(3000, 'b') + "\r\nend\r\n");
         const size_t firstLine = m.find("\r\n") + 2;
         const size_t at = kPage - firstLine; // the trace line ends the page; From: opens the next
         Plant(img, at - 2, "\r\n");
         Plant(img, at, m);
         const std::string after = SimpleMessage("next page");
         Plant(img, kPage + 8192, "\r\n" + after);
         return std::pair(img, std::vector<std::pair<size_t, std::string>>{{at, m}, {kPage + 8194, after}});
     }},
    {"inner_trace_lines_of_an_open_multipart_open_the_next_page",
     [] {
         std::string img(4 * kPage, '\0');
         const std::string inner = "Received: from inner.example.net by relay.example.org; Mon, 14 Nov 2009 "
                                   "10:00:00 +0800\r\n" +
                                   SimpleMessage("forwarded inside", "inner body\r\n");
         auto head = [](const std::string& fill) {
             return Multipart("outer multipart", "--" + kBoundary + "\r\nContent-Type: text/plain\r\n\r\nsee attached\r\n" +
                                                     fill + "--" + kBoundary +
                                                     "\r\nContent-Type: message/rfc822\r\n\r\n");
         };
         const size_t bare = head("").size();
         const std::string h = head(std::string(6000 - bare - 2, 'f') + "\r\n");
         const size_t at = kPage - h.size(); // the inner message's first trace line begins the second page
         const std::string m = h + inner + "\r\n--" + kBoundary + "--\r\n";
         Plant(img, at - 2, "\r\n" + m);
         const std::string after = SimpleMessage("after the multipart");
         Plant(img, 2 * kPage + 4096, "\r\n" + after);
         return std::pair(img, std::vector<std::pair<size_t, std::string>>{{at, m}, {2 * kPage + 4098, after}});
     }},
    {"dbx_chain_whose_blocks_lie_in_different_pages",
     [] {
         std::string img(4 * kPage, '\0');
         std::string body;
         for (int i = 0; body.size() < 4000; ++i)
             body += "chain line " + std::to_string(i) + " of a message stored in mailbox blocks\r\n";
         const std::string m = SimpleMessage("in blocks", body);
         // The third block's header begins 8 bytes before the page's end and ends in the next page.
         const size_t at = kPage - 8 - 2 * 528;
         Plant(img, at, DbxBlocks(m, 0x4000));
         const std::string second = SimpleMessage("second chain", body);
         Plant(img, 2 * kPage - 3 * 528, DbxBlocks(second, 0x9000));
         return std::pair(img, std::vector<std::pair<size_t, std::string>>{{at + 16, m}, {2 * kPage - 3 * 528 + 16, second}});
     }},
    {"message_longer_than_a_page",
     [] {
         std::string img(5 * kPage, '\0');
         const std::string m =
             Multipart("longer than a page",
                       "--" + kBoundary + "\r\nContent-Type: text/plain\r\n\r\nthe archive\r\n--" + kBoundary +
                           "\r\nContent-Type: application/octet-stream; name=\"big.bin\"\r\nContent-Transfer-Encoding: "
                           "base64\r\n\r\n" +
                           Base64Lines(30000) + "--" + kBoundary + "--\r\n");
         Plant(img, 100000, m);
         const std::string after = SimpleMessage("behind the long one");
         Plant(img, 100000 + m.size() + 512, "\r\n" + after);
         return std::pair(img, std::vector<std::pair<size_t, std::string>>{{100000, m}, {100000 + m.size() + 514, after}});
     }},
    {"messages_back_to_back_over_every_edge",
     [] {
         std::string img(4 * kPage, '\0');
         std::vector<std::pair<size_t, std::string>> want;
         size_t at = 0;
         for (int n = 0;; ++n) {
             std::string body;
             for (int l = 0; l < 30; ++l)
                 body += "Line " + std::to_string(l) + " of message " + std::to_string(n) + ", as mail has it.\r\n";
             const std::string m = SimpleMessage("dense " + std::to_string(n), body);
             if (at + m.size() > 3 * kPage + kPage / 2)
                 break;
             Plant(img, at, m);
             if (n % 41 == 0 || (at < kPage && at + m.size() > kPage) || (at < 2 * kPage && at + m.size() > 2 * kPage))
                 want.emplace_back(at, m);
             at += m.size();
         }
         return std::pair(img, want);
     }},
};

class ParallelSweep : public ::testing::TestWithParam<Row> {};

TEST_P(ParallelSweep, EveryThreadCountGivesWhatOneThreadGives)
{
    const Row& row = GetParam();
    const auto [image, want] = row.build();
    std::set<uint64_t> planted;
    for (const auto& w : want)
        planted.insert(w.first);
    const Outcome one = Scan(image, 1, kPageChunks, nullptr, planted);
    EXPECT_FALSE(one.sum.stopped);
    EXPECT_EQ(one.sum.sectorsRead, image.size() / 512);
    for (const auto& [at, bytes] : want) {
        bool found = false;
        for (const auto& [start, text] : one.messages)
            found |= start == at && text == bytes;
        EXPECT_TRUE(found) << row.name << ": the message at " << at << " comes back whole";
    }
    for (unsigned threads : {2u, 8u}) {
        const Outcome many = Scan(image, threads, 1);
        EXPECT_EQ(many.dump, one.dump) << row.name << " with " << threads << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Edges, ParallelSweep, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// Failed reads in several pages are reported as one thread reports them, and the rest is scanned.
TEST(ParallelSweepReads, FailedPiecesInSeveralPages)
{
    std::string img(4 * kPage, '\0');
    BackToBack(img, 0, 4 * kPage - 4096, 0);
    for (unsigned threads : {1u, 2u, 8u}) {
        MemorySource src(img);
        for (uint64_t s : {5ull, 2047ull, 2048ull, 2049ull, 4096ull + 300, 6000ull})
            src.failing.insert(s);
        const Outcome o = Scan(img, threads, threads == 1 ? kPageChunks : 1, &src);
        ASSERT_EQ(o.sum.failedReads.size(), 4u) << threads;
        EXPECT_EQ(o.sum.failedReads[0].firstSector, 0u);
        EXPECT_EQ(o.sum.failedReads[0].sectors, 128u);
        EXPECT_EQ(o.sum.failedReads[1].firstSector, 1920u); // 1920..2175: two pieces across the page edge
        EXPECT_EQ(o.sum.failedReads[1].sectors, 256u);
        EXPECT_EQ(o.sum.failedReads[2].firstSector, 4352u);
        EXPECT_EQ(o.sum.failedPieces, 5u);
        EXPECT_EQ(o.sum.sectorsRead, img.size() / 512);
        EXPECT_GT(o.subjects.size(), 100u);
    }
}

// A source that counts the reads that begin after a stop was asked for.
class CountingSource : public MemorySource {
public:
    using MemorySource::MemorySource;
    bool ReadSectors(void* buf, size_t bytes, uint64_t first) override
    {
        if (stop && stop->load())
            ++readsAfterStop;
        return MemorySource::ReadSectors(buf, bytes, first);
    }
    const std::atomic<int>* stop = nullptr; // the scan's stop token
    std::atomic<int> readsAfterStop{0};
};

// The user stops the scan once a number of records are listed.
class StoppingHost : public RecordingHost {
public:
    explicit StoppingHost(size_t after) : m_after(after) {}
    void AddMailToInbox(tagMailItem* item) override
    {
        RecordingHost::AddMailToInbox(item);
        if (added.size() == m_after && stop)
            stop->store(1);
    }
    std::atomic<int>* stop = nullptr; // the scan's stop token

private:
    size_t m_after;
};

// A stop keeps the records found up to it, each the same as in a whole scan, and says the scan stopped.
TEST(ParallelSweepStop, KeepsWhatWasFoundAndSaysStopped)
{
    std::string img(8 * kPage, '\0');
    BackToBack(img, 0, 8 * kPage - 4096, 0);
    const Outcome whole = Scan(img, 1, kPageChunks);
    ASSERT_GT(whole.subjects.size(), 1000u);
    for (unsigned threads : {2u, 8u}) {
        ScanContext ctx("", ScanOptions{false, threads, true, 1});
        CountingSource src(img);
        src.stop = &ctx.StopToken();
        StoppingHost host(300);
        host.stop = &ctx.StopToken();
        const ScanSummary sum = RunScan(ctx, src, host);
        EXPECT_TRUE(sum.stopped) << threads;
        EXPECT_LE(sum.sectorsRead, img.size() / 512); // the sweep may have been done before the list
        EXPECT_EQ(ctx.StopToken().load(), 0) << "the run clears its stop at the end";
        // Each thread ends the chunk it is reading (16 pieces and a margin) and begins nothing after it; a
        // page's hand-over may still be reading into the next page when the stop comes, so the bound allows
        // a few chunks per thread. It is far below the 2,048 reads of the whole image: the stop is heeded.
        EXPECT_LE(src.readsAfterStop.load(), static_cast<int>(threads) * 18 * 4) << threads;
        const auto records = ctx.Records().All();
        ASSERT_GE(records.size(), 300u) << threads;
        ASSERT_LE(records.size(), whole.subjects.size());
        // The records kept are the first ones of the whole scan, in the same order.
        for (size_t i = 0; i < records.size(); ++i) {
            ASSERT_EQ(ToUtf8(records[i]->SubjectText()), whole.subjects[i]) << threads << " record " << i;
            ASSERT_EQ(records[i]->StartByte(), whole.messages[i].first);
        }
        // Everything before the point the scan reached is there.
        size_t before = 0;
        for (const auto& [start, text] : whole.messages)
            before += start + 4096 < sum.sectorsRead * 512 ? 1 : 0;
        EXPECT_GE(records.size(), before) << threads;
    }
}

} // namespace
