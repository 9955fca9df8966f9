// The command-line front end's host: the progress of the scan and of the saving on stderr, and the
// requests to stop that Ctrl+C makes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <utility>

#include "export/savejob.h"
#include "scan/scancontext.h"
#include "scan/scanhost.h"
#include "scan/scanprogress.h"

namespace vellox {

enum class ProgressStyle {
    kNone,     // --quiet
    kTerminal, // one line that redraws itself
    kPlain,    // stderr is a file or a pipe: one plain line every few seconds
};

// Interrupts (SIGINT, SIGTERM) counted by the signal handler: the first stops the scan, the second (or the
// first once the scan is over) stops the saving and the reading for the report too.
extern std::atomic<int> g_nInterrupts;
extern std::atomic<int> g_nSavingStopped;

class CliHost : public IScanHost, public ISaveHost {
public:
    // `ctx` (may be null) is the scan whose messages the progress line counts.
    explicit CliHost(ProgressStyle style, ScanContext* ctx = nullptr) : m_style(style), m_ctx(ctx) {}

    void ScanStarted(uint64_t totalSectors) override;
    void ChunkStarted(uint64_t firstSector) override;
    void ScanOpenFailed(const std::string& reason) override { m_openError = reason; }
    void FileSystemProgress(uint64_t files) override;
    void PhaseProgress(ScanPhase phase, uint64_t done, uint64_t total) override;
    void ScanEnded() override;

    void SaveStarted(size_t count) override;
    void SaveProgress(size_t k, const std::u16string& name) override;
    void MessageContent(size_t index, const std::string& content, bool reread) override;
    void MessageRead(size_t index, const std::string& content, const MessageExtent& extent,
                     const std::array<uint8_t, 32>& sha256) override
    {
        if (onRead)
            onRead(index, content, extent, sha256);
    }
    // Called by MessageRead, when set (on the save's workers).
    std::function<void(size_t, const std::string&, const MessageExtent&, const std::array<uint8_t, 32>&)> onRead;
    bool StopRequested() override { return g_nSavingStopped.load() != 0; }
    void SaveEnded(const SaveJobResult& result) override;

    // Progress of a phase that is neither scanning nor saving (reading messages again for the report).
    void StepProgress(const char* what, size_t k, size_t total);
    void EndLine();

    [[nodiscard]] const std::string& OpenError() const { return m_openError; }

    // The re-read message bytes the save job handed over, by record index (taken by the caller).
    std::vector<std::pair<size_t, std::string>> TakeHeaders();

    // "[#####-----]  42.3%  12.5 MB/s  7 messages  0:12 elapsed  0:16 left" for a terminal; pure for tests.
    static std::string FormatScanLine(uint64_t done, uint64_t total, double mbPerSecond, int messages,
                                      double elapsedSeconds, bool forTerminal);

private:
    void Show(const std::string& text, bool force);

    ProgressStyle m_style;
    ScanContext* m_ctx;
    uint64_t m_total = 0;
    size_t m_saveTotal = 0;
    std::string m_openError;
    std::chrono::steady_clock::time_point m_lastShown{};
    ScanProgressMeter m_meter;
    bool m_lineOpen = false;
    std::vector<std::pair<size_t, std::string>> m_headers; // (record index, top of the message)
};

} // namespace vellox
