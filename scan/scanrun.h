// The scan run: reads one data source from its first sector to its last, chunk by chunk, and hands every
// chunk to the block scanner. It runs on a worker thread and reports to an IScanHost.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "scan/chunkreader.h"
#include "scan/pststore.h"
#include "scan/scancontext.h"
#include "source/disk.h"
#include "source/fsindex.h"

namespace vellox {

class IScanHost;

constexpr uint32_t kChunkSectors = 2048; // 1 MiB
constexpr uint32_t kPieceSectors = 128;  // 64 KiB per read

// The threads a sweep uses: `requested`, or one per core when 0; at least 1.
unsigned SweepThreads(unsigned requested);

extern const char16_t kNoSubjectText[];

struct ScanSummary {
    bool opened = false;
    std::string error;        // why the source did not open
    uint64_t sectors = 0;     // sector count of the source
    uint64_t sectorsRead = 0; // sectors handed to the scanner, from sector 0 on without a gap
    uint64_t failedPieces = 0;
    std::vector<FailedRead> failedReads; // within the sectors read, in source order
    uint64_t candidates = 0;  // "Received: " lines
    uint64_t records = 0;     // in the found-mail list at the end
    uint64_t dbxBlocks = 0;   // .dbx block headers indexed
    bool dbxIndexCapped = false; // the index was full: blocks beyond the cap were not chained
    uint64_t chainRecords = 0;   // records found in .dbx block chains
    uint64_t chainAdded = 0;     // of those, messages the sweep had no record of
    uint64_t chainReplaced = 0;  // records of the sweep replaced by a chain's record
    double chainSeconds = 0;     // time of the chain pass
    bool stopped = false;
    std::vector<StoreReadResult> stores; // Outlook data files found and read, in source order
    uint64_t storesDropped = 0;          // store headers beyond the per-scan limit, not read
    uint64_t storeRecords = 0;           // records read from the stores
    double storeSeconds = 0;             // time of the store pass
    std::string imageFormat; // how the source was read: CDisk::ImageFormat() ("raw", "ewf", "device", ...)
    // Where the messages lie: the partitions and file systems read after the sweep (null when skipped,
    // stopped, or when no message was found), and how long reading them took.
    std::shared_ptr<const CFsIndex> fsIndex;
    double fsSeconds = 0;
};

// The chunk loop over an open source, with the options of `ctx`, into its record store and counters; its
// stop token ends the run early. Clears the context's previous records first (after ResetFolderTree).
// With more than one thread and more than one page, the pages are swept on every thread at once, and
// the records, their order, the block index and the counters come out as the single thread makes them.
ScanSummary RunScan(ScanContext& ctx, ISectorSource& source, IScanHost& host);

// Opens the context's source and runs the scan on it; the thread body of a scan. Returns 0. When the
// source cannot be opened, the context's previous records are left alone.
int ScanThreadProc(ScanContext& ctx, IScanHost* host, ScanSummary* summary = nullptr);

} // namespace vellox
