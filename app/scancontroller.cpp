/*
 * Runs one scan at a time on a worker thread inside m_ctx and turns the sector counts it reports
 * into progress through m_meter on the user-interface thread. The order is Start, then StopByUser
 * if the user stops, then Ended once the thread says it is done.
 */
#include "app/scancontroller.h"

namespace vellox::ui {

ScanController::~ScanController()
{
    m_ctx.RequestStop();
    if (m_thread.joinable())
        m_thread.join();
}

bool ScanController::Start(const QString& source)
{
    if (m_running)
        return false;
    if (m_thread.joinable())
        m_thread.join();
    m_ctx.SetSource(source.toStdString());
    m_ctx.Options().threads = 0; // every core
    m_running = true;
    m_stoppedByUser = false;
    m_lastPos = 0;
    // Resetting the token keeps a stop requested for the previous scan from ending this one.
    m_ctx.StopToken() = 0;
    // The thread writes m_summary through this pointer. It may be read only after Ended has joined
    // the thread.
    m_thread = std::thread([this] { ScanThreadProc(m_ctx, m_host, &m_summary); });
    return true;
}

void ScanController::StopByUser()
{
    // A stop counts as the user's only while a scan runs, but the request is passed on either way.
    if (m_running)
        m_stoppedByUser = true;
    m_ctx.RequestStop();
}

void ScanController::Ended()
{
    if (m_thread.joinable())
        m_thread.join();
    m_running = false;
}

void ScanController::Started(uint64_t totalSectors)
{
    m_start = ScanProgressMeter::Clock::now();
    m_meter.Start(totalSectors, m_start);
    m_lastPos = 0;
}

ScanProgress ScanController::At(uint64_t doneSectors)
{
    // The position is stored before the meter runs, so LastPosition reports the chunk last shown.
    m_lastPos = doneSectors;
    return m_meter.At(doneSectors, ScanProgressMeter::Clock::now());
}

double ScanController::ElapsedSeconds() const
{
    // A default time point means Started has not run yet, so the result is 0 rather than the time
    // since the clock's epoch.
    if (m_start == ScanProgressMeter::Clock::time_point{})
        return 0;
    return std::chrono::duration<double>(ScanProgressMeter::Clock::now() - m_start).count();
}

} // namespace vellox::ui
