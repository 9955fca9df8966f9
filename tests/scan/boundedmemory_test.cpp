// Sources made to exhaust memory: a long run of header-shaped lines, one multipart that never closes, a
// large disk of zeros. The sweep holds what its caps allow, with one thread and with several, however long
// the source runs. The sources are generated as they are read; nothing of their size is ever on disk.
#include "mime/partwalker.h"
#include "scan/blockscanner.h"
#include "scan/mailitem.h"
#include "scan/scancontext.h"
#include "scan/scanhost.h"
#include "scan/scanrun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <malloc.h>
#include <string>

using namespace vellox;

namespace {

// `head` once, then `period` over and over, to `bytes` bytes (a whole number of sectors).
class GeneratedSource : public ISectorSource {
public:
    GeneratedSource(std::string head, std::string period, uint64_t bytes)
        : m_head(std::move(head)), m_period(std::move(period)), m_bytes(bytes)
    {
    }
    [[nodiscard]] uint64_t GetSectorCount() const override { return m_bytes / 512; }
    [[nodiscard]] bool ReadSectors(void* buf, size_t bytes, uint64_t firstSector) override
    {
        auto* out = static_cast<char*>(buf);
        const uint64_t at = firstSector * 512;
        for (size_t i = 0; i < bytes;) {
            const uint64_t pos = at + i;
            if (pos < m_head.size()) {
                out[i++] = m_head[pos];
                continue;
            }
            if (m_period.empty()) {
                std::memset(out + i, 0, bytes - i);
                break;
            }
            // Whole copies of the period where they fit.
            const size_t phase = static_cast<size_t>((pos - m_head.size()) % m_period.size());
            const size_t n = std::min(bytes - i, m_period.size() - phase);
            std::memcpy(out + i, m_period.data() + phase, n);
            i += n;
        }
        return firstSector + bytes / 512 <= GetSectorCount();
    }

private:
    std::string m_head, m_period;
    uint64_t m_bytes;
};

// The heap in use at each chunk, the highest of them and the first.
class HeapHost : public IScanHost {
public:
    void ChunkStarted(uint64_t) override
    {
        const size_t used = mallinfo2().uordblks;
        if (!m_first)
            m_first = used;
        m_peak = std::max(m_peak, used);
    }
    [[nodiscard]] size_t Growth() const { return m_peak > m_first ? m_peak - m_first : 0; }

private:
    size_t m_first = 0;
    size_t m_peak = 0;
};

struct BadSourceRow {
    const char* name;
    std::string head;
    std::string period;
    uint64_t mib;
    size_t records; // what the sweep finds in it
};

const std::string kTop = "Received: from a by b; Tue, 15 Nov 2009 08:12:31 +0800\r\n"
                         "From: a@example.org\r\nTo: b@example.com\r\nDate: Tue, 15 Nov 2009 08:12:31 +0800\r\n";

const BadSourceRow kBadSources[] = {
    // A trace line and then field after field without the empty line that ends a header block.
    {"header_shaped_lines", "Received: from a by b; Tue, 15 Nov 2009\r\n", "X-Field: a value of some length\r\n", 256, 0},
    // Header blocks opened over and over, none of them a message.
    {"trace_lines", "", "Received: from a by b\r\nX-Field: value\r\n", 256, 0},
    // One multipart whose close never comes, each part an attachment with a name.
    {"endless_multipart",
     kTop + "Content-Type: multipart/mixed; boundary=\"b\"\r\n\r\n",
     "--b\r\nContent-Type: application/octet-stream; name=\"f.bin\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
     "QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWZnaGlqa2xtbm9wcXJzdHV2d3h5ejAxMjM0\r\n",
     256, 1},
    // One message whose text part never ends.
    {"endless_text", kTop + "\r\n", "a line of text that goes on and on, as long as the source does\r\n", 256, 1},
    // A large disk with nothing on it: the parallel sweep's hand-over tables must not grow with it.
    {"zeros", "", "", 2048, 0},
};

class BoundedMemory : public ::testing::TestWithParam<std::tuple<BadSourceRow, unsigned>> {};

} // namespace

TEST_P(BoundedMemory, TheSweepHoldsWhatItsCapsAllow)
{
    const auto& [row, threads] = GetParam();
    GeneratedSource src(row.head, row.period, row.mib << 20);
    HeapHost host;
    ScanOptions options;
    options.threads = threads;
    options.pageChunks = 4; // many pages, so many hand-overs
    options.fsLocation = false;
    ScanContext ctx("", options);
    const ScanSummary sum = RunScan(ctx, src, host);
    EXPECT_FALSE(sum.stopped);
    EXPECT_EQ(sum.sectorsRead, src.GetSectorCount());
    ASSERT_EQ(ctx.Records().Size(), row.records);
    if (row.records == 1) {
        const tagMailItem& m = *ctx.Records().At(0);
        const auto snap = m.TakeSnapshot();
        EXPECT_LE(snap.attachments.size(), kMaxWalkedAttachments);
        // The record keeps names and sizes, never the data or the text that ran on.
        EXPECT_LT(m.FootprintBytes(), size_t{1} << 20);
    }
    // Chunk buffers and a record or two; none of it grows with the source (the heap is not measured under
    // a sanitizer's allocator, which reports nothing here).
    EXPECT_LT(host.Growth(), size_t{32} << 20) << "heap grew by " << host.Growth() << " bytes";
}

INSTANTIATE_TEST_SUITE_P(Sources, BoundedMemory,
                         ::testing::Combine(::testing::ValuesIn(kBadSources), ::testing::Values(1u, 2u)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_" +
                                    std::to_string(std::get<1>(info.param)) + "_threads";
                         });
