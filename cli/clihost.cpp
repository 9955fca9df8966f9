/*
 * Shows the progress of the command-line host's scan and save on stderr. Scan events feed a
 * ScanProgressMeter, and FormatScanLine turns the position, rate and message count into one line.
 * Show limits output to every 200 ms as a line redrawn in place on a terminal, every 5 s as a new
 * line otherwise, and nothing when quiet. EndLine clears an open terminal line when the scan and
 * the save end. Re-read message content is kept as its top 64 KiB and handed over through
 * TakeHeaders.
 */
#include "cli/clihost.h"
#include "scan/scanprogress.h"
#include "scan/scanrun.h"

#include <cstdio>

namespace vellox {

std::atomic<int> g_nInterrupts{0};
std::atomic<int> g_nSavingStopped{0};

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kTerminalRefresh = std::chrono::milliseconds(200);
constexpr auto kPlainRefresh = std::chrono::seconds(5);
constexpr int kBarWidth = 24;
// Only the top of a message is kept for its header fields.
constexpr size_t kHeaderBytes = 64 * 1024;

// Rounds to the nearest second and treats negatives as 0: 59.6 gives "1:00", and 3725 gives
// "1:02:05".
std::string Clock3(double seconds)
{
    if (seconds < 0)
        seconds = 0;
    const auto s = static_cast<unsigned long long>(seconds + 0.5);
    char buf[32];
    if (s >= 3600)
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", s / 3600, s / 60 % 60, s % 60);
    else
        std::snprintf(buf, sizeof buf, "%llu:%02llu", s / 60, s % 60);
    return buf;
}

} // namespace

std::string CliHost::FormatScanLine(uint64_t done, uint64_t total, double mbPerSecond, int messages,
                                    double elapsedSeconds, bool forTerminal)
{
    const ScanProgress p = MakeScanProgress(done, total, mbPerSecond * 1e6, elapsedSeconds);
    // A negative secondsLeft means there is no estimate yet.
    const std::string eta = p.secondsLeft >= 0 ? Clock3(p.secondsLeft) : std::string("--:--");
    char buf[200];
    std::snprintf(buf, sizeof buf, "%5.1f%%  %.1f MB/s  %d message%s  %s elapsed  %s left", 100.0 * p.fraction,
                  mbPerSecond, messages, messages == 1 ? "" : "s", Clock3(elapsedSeconds).c_str(), eta.c_str());
    if (!forTerminal)
        return std::string("scanning: ") + buf;
    // The bar is rounded: fraction 0.423 gives 10.15 + 0.5, or 10 '#' and 14 '-'.
    const int filled = static_cast<int>(p.fraction * kBarWidth + 0.5);
    return "[" + std::string(static_cast<size_t>(filled), '#') + std::string(static_cast<size_t>(kBarWidth - filled), '-') +
           "] " + buf;
}

void CliHost::Show(const std::string& text, bool force)
{
    if (m_style == ProgressStyle::kNone)
        return;
    const auto now = Clock::now();
    const auto every = m_style == ProgressStyle::kTerminal ? std::chrono::duration_cast<Clock::duration>(kTerminalRefresh)
                                                           : std::chrono::duration_cast<Clock::duration>(kPlainRefresh);
    // Unforced lines inside the interval are dropped; m_lastShown is shared by the scan, the save
    // and the phase lines.
    if (!force && now - m_lastShown < every)
        return;
    m_lastShown = now;
    if (m_style == ProgressStyle::kTerminal) {
        // "\r" returns to the start of the line and ESC[K clears the rest, so a shorter line
        // leaves nothing of the last one; m_lineOpen tells EndLine there is a line to clear.
        std::fprintf(stderr, "\r\033[K%s", text.c_str());
        m_lineOpen = true;
    } else {
        std::fprintf(stderr, "%s\n", text.c_str());
    }
    std::fflush(stderr);
}

void CliHost::EndLine()
{
    if (m_style == ProgressStyle::kTerminal && m_lineOpen) {
        std::fprintf(stderr, "\r\033[K");
        std::fflush(stderr);
        m_lineOpen = false;
    }
}

void CliHost::ScanStarted(uint64_t totalSectors)
{
    m_total = totalSectors;
    const auto start = Clock::now();
    // The first plain line comes after one interval, not at once.
    m_lastShown = m_style == ProgressStyle::kTerminal ? start - kTerminalRefresh : start;
    m_meter.Start(totalSectors, start);
}

void CliHost::ChunkStarted(uint64_t firstSector)
{
    if (m_style == ProgressStyle::kNone)
        return;
    const ScanProgress p = m_meter.At(firstSector, Clock::now());
    // With no scan context the message count is 0.
    const int found = m_ctx ? m_ctx->g_nMailCount().load() : 0;
    Show(FormatScanLine(firstSector, m_total, p.bytesPerSecond / 1e6, found, p.elapsedSeconds,
                        m_style == ProgressStyle::kTerminal),
         false);
}

void CliHost::ScanEnded()
{
    EndLine();
}

void CliHost::SaveStarted(size_t count)
{
    m_saveTotal = count;
    // As in ScanStarted, the first saving line on a terminal shows at once.
    if (m_style == ProgressStyle::kTerminal)
        m_lastShown = Clock::now() - kTerminalRefresh;
}

void CliHost::SaveProgress(size_t k, const std::u16string&)
{
    StepProgress("saving", k, m_saveTotal);
}

void CliHost::FileSystemProgress(uint64_t files)
{
    Show("reading the file systems: " + std::to_string(files) + " files", false);
}

void CliHost::PhaseProgress(ScanPhase phase, uint64_t done, uint64_t total)
{
    Show(std::string(phase == ScanPhase::kChains ? "rebuilding .dbx block chains: " : "reading Outlook data files: ") +
             std::to_string(done) + " of " + std::to_string(total),
         false);
}

void CliHost::StepProgress(const char* what, size_t k, size_t total)
{
    Show(std::string(what) + " " + std::to_string(k) + " of " + std::to_string(total), false);
}

void CliHost::MessageContent(size_t index, const std::string& content, bool reread)
{
    // Only re-read content is kept, cut to kHeaderBytes.
    if (reread)
        m_headers.emplace_back(index, content.substr(0, kHeaderBytes));
}

std::vector<std::pair<size_t, std::string>> CliHost::TakeHeaders()
{
    // The list is moved out, so the caller gets each batch of headers once.
    return std::move(m_headers);
}

void CliHost::SaveEnded(const SaveJobResult&)
{
    EndLine();
}

} // namespace vellox
