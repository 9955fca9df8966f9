// How far a scan has come, as numbers: the share read, the speed over the last few seconds, the time it
// has taken and the time left. The front ends make their own words of them (the command line in MB of
// 10^6 bytes, the desktop in MiB), so the arithmetic lives once, here.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <utility>

namespace vellox {

struct ScanProgress {
    uint64_t doneSectors = 0;
    uint64_t totalSectors = 0;
    double fraction = 0;       // of the source read, 0..1; 1 for a source without sectors
    double bytesPerSecond = 0; // 0 while it cannot be told
    double elapsedSeconds = 0;
    double secondsLeft = -1;   // < 0 while it cannot be told (no speed yet)
};

// The numbers for a position, a speed and a time taken. `done` may pass `total` on a source that grew;
// the share is then whole and nothing is left.
[[nodiscard]] ScanProgress MakeScanProgress(uint64_t doneSectors, uint64_t totalSectors, double bytesPerSecond,
                                            double elapsedSeconds);

// The speed over the last stretch of the scan rather than since its start, so that it follows a disk that
// slows down (a damaged area, another program reading). Used by one thread.
class ScanProgressMeter {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kWindow{5};

    void Start(uint64_t totalSectors, Clock::time_point now);
    // The progress at `doneSectors`, read at `now`; the sample is kept for the speed.
    ScanProgress At(uint64_t doneSectors, Clock::time_point now);
    [[nodiscard]] uint64_t TotalSectors() const { return m_total; }

private:
    uint64_t m_total = 0;
    Clock::time_point m_start{};
    std::deque<std::pair<Clock::time_point, uint64_t>> m_samples; // (when, sector), oldest first
};

} // namespace vellox
