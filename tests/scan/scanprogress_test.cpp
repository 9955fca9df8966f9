#include "scan/scanprogress.h"

#include <gtest/gtest.h>

using namespace vellox;

namespace {

struct ProgressRow {
    const char* name;
    uint64_t done, total;
    double bytesPerSecond, elapsed;
    double fraction, secondsLeft;
};

// 2048 sectors are 1 MiB.
const ProgressRow kRows[] = {
    {"start", 0, 2048, 0, 0, 0.0, -1},
    {"half at one MiB a second", 1024, 2048, 1048576, 0.5, 0.5, 0.5},
    {"done", 2048, 2048, 1048576, 1, 1.0, 0},
    {"a source that grew", 4096, 2048, 1048576, 2, 1.0, 0},
    {"no sectors", 0, 0, 0, 0, 1.0, -1},
    {"no speed yet", 10, 2048, 0, 3, 10.0 / 2048, -1},
};

class ProgressTest : public ::testing::TestWithParam<ProgressRow> {};

TEST_P(ProgressTest, NumbersForAPositionASpeedAndATime)
{
    const ProgressRow& r = GetParam();
    const ScanProgress p = MakeScanProgress(r.done, r.total, r.bytesPerSecond, r.elapsed);
    EXPECT_EQ(p.doneSectors, r.done);
    EXPECT_EQ(p.totalSectors, r.total);
    EXPECT_DOUBLE_EQ(p.fraction, r.fraction);
    EXPECT_DOUBLE_EQ(p.bytesPerSecond, r.bytesPerSecond);
    EXPECT_DOUBLE_EQ(p.elapsedSeconds, r.elapsed);
    EXPECT_DOUBLE_EQ(p.secondsLeft, r.secondsLeft);
}

INSTANTIATE_TEST_SUITE_P(Rows, ProgressTest, ::testing::ValuesIn(kRows), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
});

// The speed is the speed of the last few seconds: a disk that slows down shows its new speed and a longer
// time left, not the average since the start.
TEST(ProgressMeterTest, TheSpeedFollowsTheLastSeconds)
{
    using namespace std::chrono;
    ScanProgressMeter meter;
    const auto t0 = ScanProgressMeter::Clock::time_point{} + hours(1);
    meter.Start(1 << 30, t0);
    // 10 s at 2048 sectors (1 MiB) a second.
    ScanProgress p;
    for (int s = 1; s <= 10; ++s)
        p = meter.At(2048ull * s, t0 + seconds(s));
    EXPECT_NEAR(p.bytesPerSecond, 1048576.0, 1.0);
    EXPECT_DOUBLE_EQ(p.elapsedSeconds, 10.0);
    // Then 10 s at a tenth of that.
    for (int s = 1; s <= 10; ++s)
        p = meter.At(2048ull * 10 + 205ull * s, t0 + seconds(10 + s));
    EXPECT_NEAR(p.bytesPerSecond, 205.0 * 512, 1.0);
    EXPECT_NEAR(p.secondsLeft, static_cast<double>((1ull << 30) - p.doneSectors) * 512 / p.bytesPerSecond, 1e-6);
    EXPECT_DOUBLE_EQ(p.elapsedSeconds, 20.0);
}

} // namespace
