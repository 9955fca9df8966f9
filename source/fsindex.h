// Where a byte of the source lies: which partition, which file (allocated or deleted), and in what state.
//
// The partitions and file systems are read once through The Sleuth Kit (volume system, then every file
// system it can open), never through a walk of our own over their structures. Every file, allocated and
// deleted, gives its data runs straight from the library's run lists; the runs are resolved into one
// sorted list of disjoint segments on the source, each naming a file, and a byte is looked up by
// bisection. Whatever lies in no segment of an indexed file system is unallocated space.
//
// Sizes and offsets are bytes on the source unless named otherwise. The library only ever reads the
// source through the ISectorSource it is given (it gets no handle of its own, and none that writes).
//
// Memory: 32 bytes per segment, 56 bytes per file plus its path. The index stops at kMaxFsSegments
// segments or kMaxFsPathBytes bytes of paths (about 400 MB together) and says so; what was indexed by then
// is still used. Cost: one walk of every directory and, per file system, one pass over the block
// allocation flags of its metadata blocks (no data block is read).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vellox {

class ISectorSource;

constexpr uint64_t kMaxFsSegments = 8ull * 1024 * 1024;
constexpr uint64_t kMaxFsPathBytes = 128ull * 1024 * 1024;
// Runs of one attribute at most; a longer list is taken to be damaged and cut there.
constexpr uint64_t kMaxRunsPerAttribute = 1u << 20;

enum class FsState : uint8_t {
    kAllocated,   // inside a live file's data
    kDeleted,     // inside a deleted file's data whose blocks no live file took over
    kSlack,       // after a file's end, inside its last cluster
    kUnallocated, // in no file: free space of a file system, or space outside every partition
    kMetadata,    // file system structures: MFT, journal, inode tables, directories, FAT tables
};

// "allocated", "deleted", "slack", "unallocated", "metadata".
const char* FsStateName(FsState state);

struct FsPartition {
    uint32_t number = 0;     // 1-based, in the order of the volume system; 1 for a source without one
    std::string type;        // as the partition table describes it ("Linux (0x83)", "Basic data partition")
    uint64_t start = 0;      // bytes
    uint64_t length = 0;     // bytes
    std::string fsType;      // "ext4", "fat32", "ntfs", ...; "" when no file system could be opened
    bool indexed = false;    // its files were walked (completely unless `error` says otherwise)
    std::string error;       // one line: why its files are not (or not all) indexed; "" when all went well
};

struct FsLocation {
    uint32_t partition = 0; // FsPartition::number; 0 outside every partition
    FsState state = FsState::kUnallocated;
    std::string path;       // full path inside its file system ("/mail/a.eml", "$OrphanFiles/x"); "" for none
    bool hasInode = false;
    uint64_t inode = 0;
    uint64_t offsetInFile = 0; // bytes from the file's start; meaningful with a path or inode
    uint64_t fileSize = 0;     // bytes, as the file system says
    bool spansFiles = false;   // the bytes looked up lie in more than one file or state
    // Where the file's first byte lies, and how many of its bytes follow it without a gap: a message that
    // begins there and is a whole file ends with the file. UINT64_MAX / 0 when not known.
    uint64_t fileFirstByte = UINT64_MAX;
    uint64_t fileContiguous = 0;
};

// The end of a message that begins at `begin` and is a whole file: one past the file's last byte. Only
// for allocated and deleted files whose bytes lie in one piece from `begin` on.
std::optional<uint64_t> WholeFileEnd(const FsLocation& where, uint64_t begin);

class CFsIndex {
public:
    struct Progress {
        std::function<void(uint64_t files)> filesSeen; // called now and then while walking
        const std::atomic<int>* stop = nullptr;       // a set flag ends the walk; what was indexed is kept
    };

    // Reads the partitions and file systems of `source` (its whole size in bytes, `sizeBytes`).
    static CFsIndex Build(ISectorSource& source, uint64_t sizeBytes, const Progress& progress);
    static CFsIndex Build(ISectorSource& source, uint64_t sizeBytes);

    // Whether any byte can be attributed: a partition table or a file system was found.
    [[nodiscard]] bool Applies() const { return !m_partitions.empty() && m_anyIndexed; }
    // One line saying why records get no location (no partition table or file system, or none opened).
    [[nodiscard]] const std::string& Reason() const { return m_reason; }
    [[nodiscard]] const std::vector<FsPartition>& Partitions() const { return m_partitions; }
    [[nodiscard]] bool HasVolumeSystem() const { return m_hasVolumeSystem; }
    [[nodiscard]] uint64_t RunCount() const { return m_runs; }
    [[nodiscard]] uint64_t SegmentCount() const { return m_segments.size(); }
    [[nodiscard]] uint64_t FileCount() const { return m_files.size(); }
    [[nodiscard]] uint64_t MemoryBytes() const;
    [[nodiscard]] bool Stopped() const { return m_stopped; }

    // Where the byte at `offset` lies; nothing when it lies in a partition whose file system could not
    // be read, or when the index does not apply.
    [[nodiscard]] std::optional<FsLocation> Locate(uint64_t offset) const;
    // Where a message whose data lies in `extents` (source offset, length; in message order) lies: the
    // place of its first byte, with spansFiles set when the first and last byte of every extent do not
    // all lie in the same file and state. Nothing when its first byte cannot be attributed.
    [[nodiscard]] std::optional<FsLocation> LocateExtents(const std::vector<std::pair<uint64_t, uint64_t>>& extents) const;

    // Used while building; public for the builder in the .cpp only.
    struct File {
        std::string path;
        uint64_t inode = 0;
        uint64_t size = 0;
        uint64_t firstByte = UINT64_MAX;
        uint64_t contiguous = 0;
        uint32_t partition = 0;
        FsState state = FsState::kAllocated; // kAllocated, kDeleted or kMetadata
        bool hasInode = true;
    };
    struct Segment {
        uint64_t start = 0;
        uint64_t length = 0;
        uint64_t fileOffset = 0;
        uint32_t file = 0;     // index into m_files
        uint32_t priority = 0; // which of two overlapping runs a byte belongs to
    };

private:
    friend struct FsIndexBuilder;
    const FsPartition* partitionAt(uint64_t offset) const;

    std::vector<FsPartition> m_partitions;
    std::vector<File> m_files;
    std::vector<Segment> m_segments; // sorted by start, disjoint
    std::string m_reason;
    uint64_t m_runs = 0;
    bool m_hasVolumeSystem = false;
    bool m_anyIndexed = false;
    bool m_stopped = false;
};

} // namespace vellox
