/*
 * Runs one scan's lifecycle: BeginRun clears the records and counters, the sink from Sink stores,
 * counts and shows each record, and EndRun zeroes progress and clears the stop token.
 */
#include "scan/scancontext.h"
#include "scan/scanhost.h"

namespace vellox {

ScanContext::ScanContext(std::string source, ScanOptions options)
    : m_source(std::move(source)), m_options(options)
{
}

MessageSource ScanContext::ReadSource(ISectorSource* open) const
{
    MessageSource from(open);
    if (!open)
        from.path = m_source;
    from.traceOnly = m_options.traceOnly;
    return from;
}

void ScanContext::BeginRun(uint64_t totalSectors)
{
    m_records.Clear();
    m_unsaved = 0;
    m_scanning = 1;
    m_curSector = 0;
    m_totalSectors = totalSectors;
    m_mailCount = 0;
    m_chainAdded = 0;
}

void ScanContext::EndRun()
{
    m_curSector = 0;
    m_totalSectors = 0;
    m_scanning = 0;
    // Cleared here so that a stop request does not carry over into the next run.
    m_stop = 0;
}

RecordSink ScanContext::Sink(IScanHost* host)
{
    return [this, host](MailItemPtr item) {
        // Take the pointer before the move, since `item` is empty once the store holds the share.
        tagMailItem* shown = item.get();
        m_records.Add(std::move(item));
        m_mailCount.fetch_add(1);
        m_unsaved = 1;
        if (host)
            host->AddMailToInbox(shown);
    };
}

} // namespace vellox
