// The scan as the main window runs it: the worker thread, the user's stop, and where the scan has come,
// in numbers (scan/scanprogress.h). The window makes the words; this holds no widget.
#pragma once

#include <QString>
#include <atomic>
#include <memory>
#include <thread>

#include "scan/scanprogress.h"
#include "scan/scanrun.h"

namespace vellox {
class CFsIndex;
class IScanHost;
} // namespace vellox

namespace vellox::ui {

class ScanController {
public:
    explicit ScanController(IScanHost* host) : m_host(host) {}
    ~ScanController(); // stops the scan and joins its thread

    // Starts ScanThreadProc on `source`, in this controller's context; false when a scan is still running.
    bool Start(const QString& source);
    // The scan the window shows: its source, options, records and counters. Its source and options change
    // only in Start, while no scan runs.
    ScanContext& Context() { return m_ctx; }
    // 停止, or 停止并退出 when closing: the scan ends at its next chunk and says where it stopped.
    void StopByUser();
    // The scan's thread has said it ended: joins it. Summary() may be read from then on.
    void Ended();
    [[nodiscard]] bool Running() const { return m_running; }
    [[nodiscard]] bool StoppedByUser() const { return m_stoppedByUser; }
    [[nodiscard]] const ScanSummary& Summary() const { return m_summary; }

    // Progress, on the user-interface thread.
    void Started(uint64_t totalSectors);
    ScanProgress At(uint64_t doneSectors);
    // The first sector of the chunk last reported: where a stopped scan stopped.
    [[nodiscard]] uint64_t LastPosition() const { return m_lastPos; }
    [[nodiscard]] uint64_t TotalSectors() const { return m_meter.TotalSectors(); }
    [[nodiscard]] double ElapsedSeconds() const;

private:
    IScanHost* m_host;
    ScanContext m_ctx;
    std::thread m_thread;
    std::atomic<bool> m_running{false};
    bool m_stoppedByUser = false;
    ScanSummary m_summary; // written by the scan thread; read only once it has been joined
    ScanProgressMeter m_meter;
    ScanProgressMeter::Clock::time_point m_start{};
    uint64_t m_lastPos = 0;
};

} // namespace vellox::ui
