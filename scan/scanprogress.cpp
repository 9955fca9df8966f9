/*
 * Turns a sector position, a speed and a time taken into a ScanProgress, and measures the speed
 * over a sliding window of timed samples. Start resets the samples to one at zero sectors; each At
 * appends one, drops the old ones and passes the speed since the oldest kept sample to
 * MakeScanProgress.
 */
#include "scan/scanprogress.h"

#include <algorithm>

namespace vellox {

namespace {
constexpr double kSectorBytes = 512.0;
} // namespace

ScanProgress MakeScanProgress(uint64_t doneSectors, uint64_t totalSectors, double bytesPerSecond,
                              double elapsedSeconds)
{
    ScanProgress p;
    p.doneSectors = doneSectors;
    p.totalSectors = totalSectors;
    // Done is clamped to total, so 150 of 100 sectors gives 1.0.
    p.fraction = totalSectors ? static_cast<double>(std::min(doneSectors, totalSectors)) /
                                    static_cast<double>(totalSectors)
                              : 1.0;
    p.bytesPerSecond = bytesPerSecond > 0 ? bytesPerSecond : 0;
    p.elapsedSeconds = elapsedSeconds > 0 ? elapsedSeconds : 0;
    // Without a speed, secondsLeft keeps its default of -1.
    if (p.bytesPerSecond > 0) {
        const uint64_t left = totalSectors > doneSectors ? totalSectors - doneSectors : 0;
        // For example, 1000 sectors left at 256000 bytes per second gives 1000 * 512 / 256000 = 2
        // seconds.
        p.secondsLeft = static_cast<double>(left) * kSectorBytes / p.bytesPerSecond;
    }
    return p;
}

void ScanProgressMeter::Start(uint64_t totalSectors, Clock::time_point now)
{
    m_total = totalSectors;
    m_start = now;
    m_samples.clear();
    m_samples.emplace_back(now, 0);
}

ScanProgress ScanProgressMeter::At(uint64_t doneSectors, Clock::time_point now)
{
    // An At without a Start begins the samples at `now`, keeping the current total.
    if (m_samples.empty())
        Start(m_total, now);
    m_samples.emplace_back(now, doneSectors);
    // Keep one sample older than the window, so that the speed always spans at least the window.
    while (m_samples.size() > 2 && now - m_samples[1].first >= kWindow)
        m_samples.pop_front();
    const double span = std::chrono::duration<double>(now - m_samples.front().first).count();
    const uint64_t from = m_samples.front().second;
    // A position below the oldest sample counts as no bytes read.
    const double bytes = doneSectors > from ? static_cast<double>(doneSectors - from) * kSectorBytes : 0.0;
    const double elapsed = std::chrono::duration<double>(now - m_start).count();
    // A first call at the start time spans zero seconds and reports no speed.
    return MakeScanProgress(doneSectors, m_total, span > 0 ? bytes / span : 0.0, elapsed);
}

} // namespace vellox
