// Which sectors a scan could not read: runs of failed 64 KiB pieces, merged where they touch.
#include "mime/charset.h"
#include "scan/scanrun.h"
#include "support.h"

#include <gtest/gtest.h>

using namespace vellox;
using namespace vellox::test;

namespace {

// Each row names the sectors that refuse to read and the runs the scan should report, as first
// sector and count of 512-byte sectors.
struct FailedRow {
    const char* name;
    std::vector<uint64_t> badSectors;
    std::vector<std::pair<uint64_t, uint64_t>> runs; // (first sector, sectors)
};

// A piece is 128 sectors. Sector 300 lies in the piece 256..383. Sectors 10 and 200 fail pieces 0
// and 1, which touch and merge into {0,256}. Sectors 2047 and 2048 fail pieces 1920..2047 and
// 2048..2175. The image ends at sector 4100, so its last piece is {4096,4}.
const FailedRow kRows[] = {
    {"none", {}, {}},
    {"one_bad_sector_fails_its_piece", {300}, {{256, 128}}},
    {"touching_pieces_make_one_run", {10, 200}, {{0, 256}}},
    {"separate_pieces_stay_apart", {10, 600}, {{0, 128}, {512, 128}}},
    {"across_a_chunk_boundary", {2047, 2048}, {{1920, 256}}},
    {"last_short_piece", {4099}, {{4096, 4}}},
};

class FailedReadsTest : public ::testing::TestWithParam<FailedRow> {};

TEST_P(FailedReadsTest, RangesOfWhatCouldNotBeRead)
{
    InitEncodeTypes();
    MemorySource src(std::string(4100 * 512, '\0'));
    for (uint64_t s : GetParam().badSectors)
        src.failing.insert(s);
    RecordingHost host;
    ScanContext ctx;
    ScanSummary sum = RunScan(ctx, src, host);
    // Failed sectors still count as read: the total is 4100 in every row.
    EXPECT_EQ(sum.sectorsRead, 4100u);
    ASSERT_EQ(sum.failedReads.size(), GetParam().runs.size());
    for (size_t i = 0; i < sum.failedReads.size(); ++i) {
        EXPECT_EQ(sum.failedReads[i].firstSector, GetParam().runs[i].first);
        EXPECT_EQ(sum.failedReads[i].sectors, GetParam().runs[i].second);
        EXPECT_FALSE(sum.failedReads[i].error.empty());
    }
    // Each run covers ceil(sectors/128) pieces, so {0,256} gives 2 and {4096,4} gives 1.
    EXPECT_EQ(sum.failedPieces, [&] {
        uint64_t n = 0;
        for (const auto& r : GetParam().runs)
            n += (r.second + 127) / 128;
        return n;
    }());
}

INSTANTIATE_TEST_SUITE_P(Rows, FailedReadsTest, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
