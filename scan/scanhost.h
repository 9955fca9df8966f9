// What a scan run and a save job tell their front end. The desktop program marshals each call to its
// user-interface thread; the command-line program prints progress; tests record the calls.
#pragma once

#include <cstdint>
#include <string>

namespace vellox {

struct tagMailItem;

enum class ScanPhase {
    kChains, // the .dbx block chains are rebuilt and scanned
    kStores, // Outlook data files are read
};

class IScanHost {
public:
    virtual ~IScanHost() = default;

    // Scan run. ResetFolderTree comes before the previous run's records are deleted: the front end must
    // drop every reference to them there.
    virtual void ResetFolderTree() {}
    virtual void ScanStarted(uint64_t totalSectors) {}
    // The sweep has come to `firstSector`. The front end makes its own words from the numbers
    // (scan/progress.h) and the counters of the scan's context.
    virtual void ChunkStarted(uint64_t firstSector) {}
    // A new record, final in every field the mail list shows; the scan's record store holds it.
    virtual void AddMailToInbox(tagMailItem* item) {}
    // After the sweep: `done` of `total` .dbx block chains rebuilt, or Outlook data files read.
    virtual void PhaseProgress(ScanPhase phase, uint64_t done, uint64_t total) {}
    // The source could not be opened; the previous run's records are left alone.
    virtual void ScanOpenFailed(const std::string& reason) {}
    // After the sweep, while the partitions and file systems are read to say where each message lies:
    // the number of files seen so far.
    virtual void FileSystemProgress(uint64_t files) {}
    virtual void ScanEnded() {}
};

} // namespace vellox
