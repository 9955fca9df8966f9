// The state of one scan: its source, its options, the records it found, its counters and its stop token.
// A scan run writes it and the front end that made it reads it; no state of a scan is process-wide, so
// several scans (tests, a parallel sweep's pages, a chain pass) never share any.
//
// Ownership: the context owns the record store, which holds a share of every record of its last run. A
// save job, the preview and the report take shares of the records they use (Records().Shares()), so that
// a new run on the same context, or the chain pass replacing records, never frees what they still read.
//
// Threads: the run writes the counters on its threads, any thread may read them and request a stop. The
// source string and the options are set before a run starts and only read while it runs. A save job has
// a stop token of its own, so that stopping one job never stops the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "scan/mailitem.h"

namespace vellox {

class IScanHost;
class ISectorSource;

constexpr uint32_t kPageChunks = 16; // chunks in a page of the parallel sweep: 16 MiB

struct ScanOptions {
    bool traceOnly = false;            // only a trace line opens a message (no sent mail, drafts)
    unsigned threads = 0;              // threads of the sweep; 0: one per core
    bool fsLocation = true;            // after the sweep, read the partitions and file systems
    uint32_t pageChunks = kPageChunks; // chunks per page of the parallel sweep
};

// Where the records of a scan are read again (the re-read, the saves, the preview): the scan's source,
// either open or by its source string, and how the scan read it. A plain value: a copy stays valid after
// the context it came from has gone or begun a new run.
struct MessageSource {
    MessageSource() = default;
    // An open source; the caller keeps it open while it is used.
    MessageSource(ISectorSource* source) : open(source) {} // NOLINT(google-explicit-constructor)

    ISectorSource* open = nullptr;
    std::string path;       // when `open` is null: the source string, opened read-only for the call or job
    bool traceOnly = false; // the scan opened messages only at trace lines, so the re-read ends them alike
};

// Where a scanner hands each record it made; the receiver keeps the share.
using RecordSink = std::function<void(MailItemPtr)>;

class ScanContext {
public:
    ScanContext() = default;
    explicit ScanContext(std::string source, ScanOptions options = {});
    ScanContext(const ScanContext&) = delete;
    ScanContext& operator=(const ScanContext&) = delete;

    [[nodiscard]] const std::string& Source() const { return m_source; }
    void SetSource(std::string source) { m_source = std::move(source); }
    [[nodiscard]] const ScanOptions& Options() const { return m_options; }
    ScanOptions& Options() { return m_options; }

    // The records of the last run, in the order found.
    CMailItemList& Records() { return m_records; }
    [[nodiscard]] const CMailItemList& Records() const { return m_records; }

    // The scan's stop token: every step of a run polls it. Cleared when a run ends.
    std::atomic<int>& StopToken() { return m_stop; }
    void RequestStop() { m_stop.store(1); }
    [[nodiscard]] bool StopRequested() const { return m_stop.load(std::memory_order_relaxed) != 0; }

    // Where the records' messages are read again: `open` when given, else this context's source string.
    [[nodiscard]] MessageSource ReadSource(ISectorSource* open = nullptr) const;

    // A new run begins: the counters start from zero over a source of `totalSectors`, and the previous
    // run's records are let go (after the host has dropped its references to them).
    void BeginRun(uint64_t totalSectors);
    // The run is over, stopped or not.
    void EndRun();

    // The run's record sink: every record goes to the store, is counted, and is shown by `host` (which may
    // be null). Used on the run's thread only.
    RecordSink Sink(IScanHost* host);

    // Where the sweep is: the first sector not yet swept, of a source of TotalSectors() sectors; both 0
    // between runs. Readable from any thread.
    std::atomic<uint64_t>& CurSector() { return m_curSector; }
    std::atomic<uint64_t>& TotalSectors() { return m_totalSectors; }

    // What the main window reads, under the names it knows them by. Readable from any thread.
    std::atomic<int>& g_nMailCount() { return m_mailCount; }   // records listed in this run
    std::atomic<int>& g_nChainAdded() { return m_chainAdded; } // of those, found only by the .dbx chain pass
    std::atomic<int>& g_bScanning() { return m_scanning; }     // 1 from the successful open to the run's end
    // Records were listed and not saved since: the run sets it, the front end that saves them clears it.
    std::atomic<int>& g_bUnsaved() { return m_unsaved; }
    [[nodiscard]] const std::string& g_strDataSource() const { return m_source; }
    CMailItemList& g_arrMailItem() { return m_records; }

private:
    std::string m_source;
    ScanOptions m_options;
    CMailItemList m_records;
    std::atomic<int> m_stop{0};
    std::atomic<uint64_t> m_curSector{0};
    std::atomic<uint64_t> m_totalSectors{0};
    std::atomic<int> m_mailCount{0};
    std::atomic<int> m_chainAdded{0};
    std::atomic<int> m_scanning{0};
    std::atomic<int> m_unsaved{0};
};

} // namespace vellox
