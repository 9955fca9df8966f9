#include "source/fsindex.h"
#include "source/disk.h"

#include <tsk/libtsk.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <queue>
#include <unordered_set>

// The image layer's own allocation, which sets up the read cache and its lock; exported by the library
// for callers that provide their own back end.
extern "C" {
void* tsk_img_malloc(size_t len);
void tsk_img_free(void* ptr);
}

namespace vellox {

const char* FsStateName(FsState state)
{
    switch (state) {
    case FsState::kAllocated:
        return "allocated";
    case FsState::kDeleted:
        return "deleted";
    case FsState::kSlack:
        return "slack";
    case FsState::kUnallocated:
        return "unallocated";
    case FsState::kMetadata:
        return "metadata";
    }
    return "unallocated";
}

std::optional<uint64_t> WholeFileEnd(const FsLocation& where, uint64_t begin)
{
    if (where.state != FsState::kAllocated && where.state != FsState::kDeleted)
        return std::nullopt;
    if (where.fileFirstByte != begin || where.fileSize == 0 || where.fileContiguous < where.fileSize)
        return std::nullopt;
    return begin + where.fileSize;
}

namespace {

// Which of two overlapping runs owns a byte: a file's data resident in its MFT record sits inside the
// MFT's own run; a live file's blocks may still be named by a deleted file; metadata areas found by
// their block flags lie under the files that describe them more closely.
enum Priority : uint32_t {
    kPrioMetaBlocks = 1,
    kPrioDeleted = 2,
    kPrioMetaFile = 3,
    kPrioLive = 4,
    kPrioResident = 5,
};

// The source as an image of the library's own: a size and a read. The library never gets a file handle.
struct SourceImage {
    TSK_IMG_INFO info; // first: the library casts between the two
    ISectorSource* source;
};

ssize_t ReadSource(TSK_IMG_INFO* img, TSK_OFF_T off, char* buf, size_t len)
{
    auto* self = reinterpret_cast<SourceImage*>(img);
    if (off < 0 || static_cast<uint64_t>(off) >= static_cast<uint64_t>(img->size))
        return -1;
    len = static_cast<size_t>(std::min<uint64_t>(len, static_cast<uint64_t>(img->size) - off));
    // Sector reads only: read the covering sectors and copy out the bytes asked for.
    const uint64_t first = static_cast<uint64_t>(off) / kSectorSize;
    const uint64_t lead = static_cast<uint64_t>(off) % kSectorSize;
    const uint64_t span = (lead + len + kSectorSize - 1) / kSectorSize * kSectorSize;
    if (lead == 0 && span == len)
        return self->source->ReadSectors(buf, len, first) ? static_cast<ssize_t>(len) : -1;
    std::unique_ptr<char[]> tmp(new (std::nothrow) char[span]);
    if (!tmp)
        return -1;
    std::memset(tmp.get(), 0, span);
    if (!self->source->ReadSectors(tmp.get(), span, first))
        return -1;
    std::memcpy(buf, tmp.get() + lead, len);
    return static_cast<ssize_t>(len);
}

void CloseSource(TSK_IMG_INFO* img)
{
    tsk_img_free(img);
}

void StatSource(TSK_IMG_INFO*, FILE*) {}

struct ImgCloser {
    void operator()(TSK_IMG_INFO* p) const { tsk_img_close(p); }
};
struct VsCloser {
    void operator()(TSK_VS_INFO* p) const { tsk_vs_close(p); }
};
struct FsCloser {
    void operator()(TSK_FS_INFO* p) const { tsk_fs_close(p); }
};
struct FileCloser {
    void operator()(TSK_FS_FILE* p) const { tsk_fs_file_close(p); }
};

std::unique_ptr<TSK_IMG_INFO, ImgCloser> OpenSourceImage(ISectorSource& source, uint64_t sizeBytes)
{
    auto* self = static_cast<SourceImage*>(tsk_img_malloc(sizeof(SourceImage)));
    if (!self)
        return nullptr;
    self->source = &source;
    TSK_IMG_INFO& i = self->info;
    i.itype = TSK_IMG_TYPE_EXTERNAL;
    i.size = static_cast<TSK_OFF_T>(sizeBytes);
    i.num_img = 0;
    i.sector_size = kSectorSize;
    i.page_size = 2048;
    i.spare_size = 64;
    i.read = ReadSource;
    i.close = CloseSource;
    i.imgstat = StatSource;
    return std::unique_ptr<TSK_IMG_INFO, ImgCloser>(&i);
}

// The library's last error as one line.
std::string TskError(const char* what)
{
    std::string s = tsk_error_get() ? tsk_error_get() : "";
    tsk_error_reset();
    for (char& c : s)
        if (c == '\n' || c == '\r')
            c = ' ';
    while (!s.empty() && s.back() == ' ')
        s.pop_back();
    return s.empty() ? std::string(what) : std::string(what) + ": " + s;
}

// How deep the library's directory walk follows a tree (its own limit, not a setting).
constexpr size_t kTskDirDepth = 128;

struct Run {
    uint64_t start;
    uint64_t length;
    uint64_t fileOffset;
    uint32_t file;
    uint32_t priority;
};

} // namespace

struct FsIndexBuilder {
    FsIndexBuilder(CFsIndex& i, const CFsIndex::Progress& p) : index(i), progress(p) {}

    CFsIndex& index;
    const CFsIndex::Progress& progress;
    std::vector<Run> runs;
    uint64_t pathBytes = 0;
    bool full = false;

    // Per file system being walked.
    TSK_FS_INFO* fs = nullptr;
    FsPartition* part = nullptr;
    uint64_t fsEnd = 0; // one past the last byte the file system may use
    uint64_t badRuns = 0;
    uint64_t cutLists = 0;
    uint64_t unreadable = 0;     // files whose runs the library could not give
    std::string firstUnreadable; // the first of them, with the library's reason
    size_t maxDepth = 0; // of the directories the walk passed, in path components
    std::unordered_set<uint64_t> seen; // inodes indexed in this file system
    struct Resident {
        uint32_t file;
        uint64_t inode;
        std::string head; // first bytes of the data, to find it inside its MFT record
    };
    std::vector<Resident> resident;

    bool stopRequested() const { return progress.stop && progress.stop->load(std::memory_order_relaxed) != 0; }

    uint32_t addFile(CFsIndex::File f)
    {
        pathBytes += f.path.size();
        index.m_files.push_back(std::move(f));
        return static_cast<uint32_t>(index.m_files.size() - 1);
    }

    bool addRun(uint64_t start, uint64_t length, uint64_t fileOffset, uint32_t file, uint32_t prio)
    {
        if (length == 0)
            return true;
        // A run the file system cannot hold is damage (or forgery): it is left out and counted.
        if (start < static_cast<uint64_t>(fs->offset) || start > fsEnd || length > fsEnd - start) {
            ++badRuns;
            return true;
        }
        if (runs.size() >= kMaxFsSegments || pathBytes >= kMaxFsPathBytes) {
            full = true;
            return false;
        }
        runs.push_back({start, length, fileOffset, file, prio});
        ++index.m_runs;
        return true;
    }

    // The runs of one non-resident attribute; notes where the file's first byte lies and how many bytes
    // from there lie in one piece. Returns the bytes its runs place on the source.
    uint64_t addAttribute(const TSK_FS_ATTR* attr, uint32_t file, uint32_t prio)
    {
        uint64_t placed = 0;
        const uint64_t bs = fs->block_size;
        const uint64_t skip = attr->nrd.skiplen;
        uint64_t count = 0;
        uint64_t expect = 0; // next file offset for the contiguous stretch from the start
        uint64_t nextImg = UINT64_MAX;
        bool contiguous = true;
        CFsIndex::File& f = index.m_files[file];
        for (const TSK_FS_ATTR_RUN* r = attr->nrd.run; r; r = r->next) {
            if (++count > kMaxRunsPerAttribute) {
                ++cutLists;
                break;
            }
            if (r->len == 0)
                continue;
            const uint64_t fileOff = r->offset * bs;
            const uint64_t len = r->len * bs;
            if ((r->flags & (TSK_FS_ATTR_RUN_FLAG_FILLER | TSK_FS_ATTR_RUN_FLAG_SPARSE)) != 0 ||
                r->len > UINT64_MAX / bs || r->addr > UINT64_MAX / bs) {
                if ((r->flags & TSK_FS_ATTR_RUN_FLAG_SPARSE) && !(r->flags & TSK_FS_ATTR_RUN_FLAG_FILLER) &&
                    r->len <= UINT64_MAX / bs)
                    placed += len; // a hole holds zeros by definition: nothing of it is missing
                contiguous = false;
                continue;
            }
            const uint64_t img = static_cast<uint64_t>(fs->offset) + r->addr * bs;
            const uint64_t contentOff = fileOff >= skip ? fileOff - skip : 0;
            const uint64_t runStart = img + (fileOff >= skip ? 0 : skip - fileOff);
            const uint64_t runLen = len - (runStart - img);
            if (contiguous) {
                if (contentOff == expect && (expect == 0 || runStart == nextImg)) {
                    if (expect == 0)
                        f.firstByte = runStart;
                    expect += runLen;
                    nextImg = runStart + runLen;
                } else {
                    contiguous = false;
                }
            }
            if (!addRun(runStart, runLen, contentOff, file, prio))
                return placed;
            placed += runLen;
        }
        f.contiguous = f.firstByte == UINT64_MAX ? 0 : expect;
        return placed;
    }

    bool isMetadataFile(const TSK_FS_FILE* file, const char* path) const
    {
        const TSK_FS_META* m = file->meta;
        if (m->type == TSK_FS_META_TYPE_VIRT || TSK_FS_IS_DIR_META(m->type))
            return true;
        // NTFS keeps its structures in files of its own: the first 16 MFT entries and those in $Extend.
        if (TSK_FS_TYPE_ISNTFS(fs->ftype) && (m->addr < 16 || std::strncmp(path, "$Extend", 7) == 0))
            return true;
        // ext2/3/4 reserve the inodes below the first ordinary one (11) for the journal, resizing, ...
        if (TSK_FS_TYPE_ISEXT(fs->ftype) && m->addr < 11 && m->addr != fs->root_inum)
            return true;
        return false;
    }

    void addFileEntry(TSK_FS_FILE* file, const char* path)
    {
        const TSK_FS_META* m = file->meta;
        if (!m)
            return;
        const TSK_FS_NAME* n = file->name;
        const bool nameDeleted = n && (n->flags & TSK_FS_NAME_FLAG_UNALLOC);
        const bool metaDeleted = (m->flags & TSK_FS_META_FLAG_UNALLOC) != 0;
        // A deleted name whose inode is live again now belongs to the file that took the inode over; that
        // file's own name indexes it.
        if (nameDeleted && !metaDeleted)
            return;
        if (!seen.insert(m->addr).second)
            return;
        std::string fullPath = "/";
        fullPath += path ? path : "";
        if (n && n->name)
            fullPath += n->name;
        const bool meta = isMetadataFile(file, path ? path : "");
        CFsIndex::File f;
        f.path = fullPath;
        f.inode = m->addr;
        f.size = m->size > 0 ? static_cast<uint64_t>(m->size) : 0;
        f.partition = part->number;
        f.state = meta ? FsState::kMetadata : (metaDeleted || nameDeleted) ? FsState::kDeleted : FsState::kAllocated;
        const uint32_t id = addFile(std::move(f));
        const uint32_t prio = meta ? kPrioMetaFile : (metaDeleted || nameDeleted) ? kPrioDeleted : kPrioLive;

        if (meta) {
            // Every stream of a structure file is metadata (an NTFS directory's index, its bitmap, ...).
            const int count = tsk_fs_file_attr_getsize(file);
            for (int i = 0; i < count && !full; ++i) {
                const TSK_FS_ATTR* a = tsk_fs_file_attr_get_idx(file, i);
                if (a && (a->flags & TSK_FS_ATTR_NONRES))
                    addAttribute(a, id, prio);
            }
            tsk_error_reset();
            return;
        }
        const TSK_FS_ATTR* a = tsk_fs_file_attr_get(file);
        if (!a) {
            // A damaged run list (a loop, a chain into nowhere) makes the library refuse the file's data.
            if (m->size > 0) {
                if (unreadable++ == 0)
                    firstUnreadable = TskError(fullPath.c_str());
            }
            tsk_error_reset();
            return;
        }
        if (a->flags & TSK_FS_ATTR_NONRES) {
            // A run list that ends before the file's data does (a loop or a chain into nowhere, which the
            // library cuts) leaves the rest of the file unplaced.
            const uint64_t placed = addAttribute(a, id, prio);
            if (!full && a->size > 0 && placed < static_cast<uint64_t>(a->size) && unreadable++ == 0)
                firstUnreadable = fullPath + ": runs for " + std::to_string(placed) + " of " +
                                  std::to_string(a->size) + " bytes";
        } else if ((a->flags & TSK_FS_ATTR_RES) && TSK_FS_TYPE_ISNTFS(fs->ftype) && a->rd.buf && a->size > 0) {
            const size_t head = static_cast<size_t>(std::min<TSK_OFF_T>(a->size, 64));
            resident.push_back({id, m->addr, std::string(reinterpret_cast<const char*>(a->rd.buf), head)});
        }
    }

    static TSK_WALK_RET_ENUM OnFile(TSK_FS_FILE* file, const char* path, void* ptr)
    {
        auto* self = static_cast<FsIndexBuilder*>(ptr);
        if (self->stopRequested()) {
            self->index.m_stopped = true;
            return TSK_WALK_STOP;
        }
        if (file->name && file->name->name &&
            (std::strcmp(file->name->name, ".") == 0 || std::strcmp(file->name->name, "..") == 0))
            return TSK_WALK_CONT;
        if (path) {
            const size_t depth = static_cast<size_t>(std::count(path, path + std::strlen(path), '/'));
            self->maxDepth = std::max(self->maxDepth, depth);
        }
        self->addFileEntry(file, path);
        if (self->progress.filesSeen && (self->index.m_files.size() & 1023) == 0)
            self->progress.filesSeen(self->index.m_files.size());
        return self->full ? TSK_WALK_STOP : TSK_WALK_CONT;
    }

    static TSK_WALK_RET_ENUM OnInode(TSK_FS_FILE* file, void* ptr)
    {
        auto* self = static_cast<FsIndexBuilder*>(ptr);
        if (self->stopRequested()) {
            self->index.m_stopped = true;
            return TSK_WALK_STOP;
        }
        if (file->meta && !self->seen.count(file->meta->addr)) {
            self->addFileEntry(file, "");
            self->index.m_files.back().path.clear(); // reached by no name the walk could follow
        }
        return self->full ? TSK_WALK_STOP : TSK_WALK_CONT;
    }

    // Structures that no directory names: the root directory itself and ext's reserved inodes (the
    // journal above all).
    void addUnnamed(TSK_INUM_T inum, const char* name)
    {
        std::unique_ptr<TSK_FS_FILE, FileCloser> f(tsk_fs_file_open_meta(fs, nullptr, inum));
        if (!f || !f->meta || seen.count(inum)) {
            tsk_error_reset();
            return;
        }
        seen.insert(inum);
        CFsIndex::File rec;
        rec.path = name;
        rec.inode = inum;
        rec.size = f->meta->size > 0 ? static_cast<uint64_t>(f->meta->size) : 0;
        rec.partition = part->number;
        rec.state = FsState::kMetadata;
        const uint32_t id = addFile(std::move(rec));
        const int count = tsk_fs_file_attr_getsize(f.get());
        for (int i = 0; i < count && !full; ++i) {
            const TSK_FS_ATTR* a = tsk_fs_file_attr_get_idx(f.get(), i);
            if (a && (a->flags & TSK_FS_ATTR_NONRES))
                addAttribute(a, id, kPrioMetaFile);
        }
        tsk_error_reset();
    }

    struct MetaBlocks {
        FsIndexBuilder* self;
        uint32_t file;
        uint64_t start = 0, length = 0;
    };

    static TSK_WALK_RET_ENUM OnMetaBlock(const TSK_FS_BLOCK* block, void* ptr)
    {
        auto* mb = static_cast<MetaBlocks*>(ptr);
        FsIndexBuilder* self = mb->self;
        if (self->stopRequested() || self->full)
            return TSK_WALK_STOP;
        const uint64_t bs = self->fs->block_size;
        const uint64_t at = static_cast<uint64_t>(self->fs->offset) + block->addr * bs;
        if (mb->length && mb->start + mb->length == at) {
            mb->length += bs;
        } else {
            if (mb->length)
                self->addRun(mb->start, mb->length, 0, mb->file, kPrioMetaBlocks);
            mb->start = at;
            mb->length = bs;
        }
        return TSK_WALK_CONT;
    }

    // Metadata areas that are no file's data (inode tables, bitmaps, FAT tables, boot sectors), from the
    // library's block allocation flags; no block is read.
    void addMetaBlocks()
    {
        CFsIndex::File rec;
        rec.partition = part->number;
        rec.state = FsState::kMetadata;
        rec.hasInode = false;
        MetaBlocks mb{this, addFile(std::move(rec))};
        const auto flags = static_cast<TSK_FS_BLOCK_WALK_FLAG_ENUM>(
            TSK_FS_BLOCK_WALK_FLAG_ALLOC | TSK_FS_BLOCK_WALK_FLAG_UNALLOC | TSK_FS_BLOCK_WALK_FLAG_META |
            TSK_FS_BLOCK_WALK_FLAG_AONLY);
        if (tsk_fs_block_walk(fs, fs->first_block, fs->last_block, flags, OnMetaBlock, &mb) != 0 && part->error.empty())
            part->error = TskError("metadata blocks not all read");
        if (mb.length)
            addRun(mb.start, mb.length, 0, mb.file, kPrioMetaBlocks);
    }

    // A small NTFS file lies inside its MFT record. Its place there is found by its first bytes.
    void placeResidentFiles()
    {
        if (resident.empty())
            return;
        std::unique_ptr<TSK_FS_FILE, FileCloser> mft(tsk_fs_file_open_meta(fs, nullptr, 0));
        const TSK_FS_ATTR* data = mft ? tsk_fs_file_attr_get_type(mft.get(), TSK_FS_ATTR_TYPE_NTFS_DATA, 0, 0) : nullptr;
        uint8_t boot[512];
        if (!data || !(data->flags & TSK_FS_ATTR_NONRES) || tsk_fs_read(fs, 0, reinterpret_cast<char*>(boot), 512) != 512) {
            tsk_error_reset();
            return;
        }
        // Boot sector byte 0x40: clusters per MFT record, or, when negative, 2^-n bytes.
        const int8_t per = static_cast<int8_t>(boot[0x40]);
        const uint64_t recSize = per > 0 ? static_cast<uint64_t>(per) * fs->block_size
                                         : (per < 0 && per > -31 ? (1ull << -per) : 0);
        if (recSize == 0 || recSize > 65536)
            return;
        std::vector<char> rec(recSize);
        const uint64_t bs = fs->block_size;
        for (const Resident& r : resident) {
            const uint64_t want = r.inode * recSize;
            uint64_t img = UINT64_MAX;
            for (const TSK_FS_ATTR_RUN* run = data->nrd.run; run; run = run->next) {
                const uint64_t from = run->offset * bs, to = from + run->len * bs;
                if (want >= from && want + recSize <= to) {
                    img = static_cast<uint64_t>(fs->offset) + run->addr * bs + (want - from);
                    break;
                }
            }
            if (img == UINT64_MAX ||
                tsk_img_read(fs->img_info, static_cast<TSK_OFF_T>(img), rec.data(), recSize) != static_cast<ssize_t>(recSize))
                continue;
            const auto it = std::search(rec.begin(), rec.end(), r.head.begin(), r.head.end());
            if (it == rec.end())
                continue;
            CFsIndex::File& f = index.m_files[r.file];
            const uint64_t pos = img + static_cast<uint64_t>(it - rec.begin());
            const uint64_t len = std::min<uint64_t>(f.size, recSize - static_cast<uint64_t>(it - rec.begin()));
            f.state = FsState::kMetadata; // its bytes are part of the MFT
            f.firstByte = pos;
            f.contiguous = len;
            addRun(pos, len, 0, r.file, kPrioResident);
        }
        tsk_error_reset();
    }

    void walk(TSK_FS_INFO* opened, FsPartition& p)
    {
        fs = opened;
        part = &p;
        fsEnd = std::min<uint64_t>(p.start + p.length, static_cast<uint64_t>(fs->img_info->size));
        badRuns = cutLists = unreadable = 0;
        firstUnreadable.clear();
        seen.clear();
        resident.clear();
        p.fsType = tsk_fs_type_toname(fs->ftype) ? tsk_fs_type_toname(fs->ftype) : "";
        p.indexed = true;
        index.m_anyIndexed = true;
        addUnnamed(fs->root_inum, "/");
        const auto flags = static_cast<TSK_FS_DIR_WALK_FLAG_ENUM>(
            TSK_FS_DIR_WALK_FLAG_ALLOC | TSK_FS_DIR_WALK_FLAG_UNALLOC | TSK_FS_DIR_WALK_FLAG_RECURSE);
        maxDepth = 0;
        const bool walkFailed = tsk_fs_dir_walk(fs, fs->root_inum, flags, OnFile, this) != 0;
        if (walkFailed)
            p.error = TskError("the file walk stopped");
        tsk_error_reset();
        // The library follows directories only so deep, and says nothing when it stops there; a failed walk
        // leaves the rest unnamed as well. Files not reached by a name are then taken from the inodes, so
        // that their bytes are not taken for free space.
        if ((walkFailed || maxDepth + 2 >= kTskDirDepth) && !full && !stopRequested()) {
            const size_t before = index.m_files.size();
            const auto metaFlags = static_cast<TSK_FS_META_FLAG_ENUM>(TSK_FS_META_FLAG_ALLOC);
            if (tsk_fs_meta_walk(fs, fs->first_inum, fs->last_inum, metaFlags, OnInode, this) != 0 && p.error.empty())
                p.error = TskError("the inode walk stopped");
            tsk_error_reset();
            if (!walkFailed && index.m_files.size() > before)
                p.error = "the directory tree is deeper than " + std::to_string(kTskDirDepth) + " levels; " +
                          std::to_string(index.m_files.size() - before) + " files below are known by inode only";
        }
        if (TSK_FS_TYPE_ISEXT(fs->ftype))
            for (TSK_INUM_T i = fs->first_inum; i < 11 && !full; ++i)
                if (i != fs->root_inum)
                    addUnnamed(i, "");
        if (!full && !stopRequested())
            addMetaBlocks();
        if (!full && !stopRequested())
            placeResidentFiles();
        if (unreadable && p.error.empty())
            p.error = std::to_string(unreadable) + " files have run lists that could not be read (first: " +
                      firstUnreadable + ")";
        if (badRuns && p.error.empty())
            p.error = std::to_string(badRuns) + " data runs point outside the file system and were left out";
        if (cutLists && p.error.empty())
            p.error = std::to_string(cutLists) + " run lists were longer than " +
                      std::to_string(kMaxRunsPerAttribute) + " runs and were cut there";
        if (full && p.error.empty())
            p.error = "the location index is full; later files are not indexed";
        if (stopRequested()) {
            index.m_stopped = true;
            if (p.error.empty())
                p.error = "stopped before all files were indexed";
        }
        fs = nullptr;
        part = nullptr;
    }

    // Disjoint segments from overlapping runs: each byte goes to the run of highest priority that holds
    // it, then to the shortest. One sweep in start order with a heap of the runs open at the cursor.
    void resolve()
    {
        std::sort(runs.begin(), runs.end(), [](const Run& a, const Run& b) { return a.start < b.start; });
        auto worse = [this](uint32_t a, uint32_t b) {
            const Run &x = runs[a], &y = runs[b];
            if (x.priority != y.priority)
                return x.priority < y.priority;
            return x.length > y.length;
        };
        std::priority_queue<uint32_t, std::vector<uint32_t>, decltype(worse)> open(worse);
        auto& out = index.m_segments;
        size_t i = 0;
        uint64_t cur = 0;
        while (i < runs.size() || !open.empty()) {
            if (open.empty())
                cur = std::max(cur, runs[i].start);
            while (i < runs.size() && runs[i].start <= cur)
                open.push(static_cast<uint32_t>(i++));
            while (!open.empty() && runs[open.top()].start + runs[open.top()].length <= cur)
                open.pop();
            if (open.empty())
                continue;
            const Run& top = runs[open.top()];
            uint64_t next = top.start + top.length;
            if (i < runs.size())
                next = std::min(next, runs[i].start);
            const uint64_t fileOffset = top.fileOffset + (cur - top.start);
            if (!out.empty() && out.back().file == top.file && out.back().start + out.back().length == cur &&
                out.back().fileOffset + out.back().length == fileOffset)
                out.back().length += next - cur;
            else
                out.push_back({cur, next - cur, fileOffset, top.file, top.priority});
            cur = next;
        }
        runs.clear();
        runs.shrink_to_fit();
    }
};

CFsIndex CFsIndex::Build(ISectorSource& source, uint64_t sizeBytes, const Progress& progress)
{
    CFsIndex index;
    FsIndexBuilder b(index, progress);
    tsk_error_reset();
    auto img = OpenSourceImage(source, sizeBytes);
    if (!img) {
        index.m_reason = "out of memory for the file system reader";
        return index;
    }
    std::unique_ptr<TSK_VS_INFO, VsCloser> vs(tsk_vs_open(img.get(), 0, TSK_VS_TYPE_DETECT));
    tsk_error_reset();
    if (vs) {
        index.m_hasVolumeSystem = true;
        uint32_t number = 0;
        for (TSK_PNUM_T k = 0; k < vs->part_count; ++k) {
            const TSK_VS_PART_INFO* p = tsk_vs_part_get(vs.get(), k);
            if (!p || !(p->flags & TSK_VS_PART_FLAG_ALLOC))
                continue;
            FsPartition part;
            part.number = ++number;
            part.type = p->desc && *p->desc ? p->desc : std::string(tsk_vs_type_todesc(vs->vstype)) + " partition";
            part.start = p->start * vs->block_size;
            part.length = p->len * vs->block_size;
            index.m_partitions.push_back(std::move(part));
        }
        for (size_t k = 0, n = 0; k < vs->part_count && !b.full; ++k) {
            const TSK_VS_PART_INFO* p = tsk_vs_part_get(vs.get(), static_cast<TSK_PNUM_T>(k));
            if (!p || !(p->flags & TSK_VS_PART_FLAG_ALLOC))
                continue;
            FsPartition& part = index.m_partitions[n++];
            if (b.stopRequested()) {
                index.m_stopped = true;
                part.error = "stopped before its files were indexed";
                continue;
            }
            std::unique_ptr<TSK_FS_INFO, FsCloser> fs(tsk_fs_open_vol(p, TSK_FS_TYPE_DETECT));
            if (!fs) {
                part.error = TskError("no file system that can be read");
                continue;
            }
            b.walk(fs.get(), part);
        }
        if (index.m_partitions.empty())
            index.m_reason = "the partition table lists no partition";
        else if (!index.m_anyIndexed)
            index.m_reason = "no partition holds a file system that can be read";
    } else {
        std::unique_ptr<TSK_FS_INFO, FsCloser> fs(tsk_fs_open_img(img.get(), 0, TSK_FS_TYPE_DETECT));
        if (fs) {
            FsPartition part;
            part.number = 1;
            part.type = "whole source";
            part.length = sizeBytes;
            index.m_partitions.push_back(std::move(part));
            b.walk(fs.get(), index.m_partitions.back());
        } else {
            tsk_error_reset();
            index.m_reason = "no partition table or file system that can be read (a mailbox file, or an unknown "
                             "or damaged file system)";
        }
    }
    b.resolve();
    tsk_error_reset();
    return index;
}

CFsIndex CFsIndex::Build(ISectorSource& source, uint64_t sizeBytes)
{
    return Build(source, sizeBytes, Progress());
}

uint64_t CFsIndex::MemoryBytes() const
{
    uint64_t bytes = m_segments.capacity() * sizeof(Segment) + m_files.capacity() * sizeof(File);
    for (const File& f : m_files)
        bytes += f.path.capacity() > 15 ? f.path.capacity() : 0;
    return bytes;
}

const FsPartition* CFsIndex::partitionAt(uint64_t offset) const
{
    for (const FsPartition& p : m_partitions)
        if (offset >= p.start && offset - p.start < p.length)
            return &p;
    return nullptr;
}

std::optional<FsLocation> CFsIndex::Locate(uint64_t offset) const
{
    if (!Applies())
        return std::nullopt;
    FsLocation loc;
    const FsPartition* p = partitionAt(offset);
    if (p && !p->indexed)
        return std::nullopt;
    if (!p && !m_hasVolumeSystem)
        return std::nullopt; // past the file system's source: nothing is known there
    loc.partition = p ? p->number : 0;
    loc.state = FsState::kUnallocated;
    if (!p)
        return loc;
    auto it = std::upper_bound(m_segments.begin(), m_segments.end(), offset,
                               [](uint64_t o, const Segment& s) { return o < s.start; });
    if (it == m_segments.begin())
        return loc;
    --it;
    if (offset - it->start >= it->length)
        return loc;
    const File& f = m_files[it->file];
    loc.path = f.path;
    loc.hasInode = f.hasInode;
    loc.inode = f.inode;
    loc.offsetInFile = it->fileOffset + (offset - it->start);
    loc.fileSize = f.size;
    loc.fileFirstByte = f.firstByte;
    loc.fileContiguous = f.contiguous;
    if (f.state == FsState::kMetadata)
        loc.state = FsState::kMetadata;
    else if (loc.offsetInFile >= f.size)
        loc.state = FsState::kSlack;
    else
        loc.state = f.state;
    return loc;
}

std::optional<FsLocation> CFsIndex::LocateExtents(const std::vector<std::pair<uint64_t, uint64_t>>& extents) const
{
    if (extents.empty())
        return std::nullopt;
    auto first = Locate(extents.front().first);
    if (!first)
        return std::nullopt;
    auto same = [&](const std::optional<FsLocation>& o) {
        return o && o->partition == first->partition && o->state == first->state && o->path == first->path &&
               o->inode == first->inode;
    };
    for (const auto& [start, length] : extents) {
        if (length == 0)
            continue;
        if (!same(Locate(start)) || !same(Locate(start + length - 1))) {
            first->spansFiles = true;
            break;
        }
    }
    return first;
}

} // namespace vellox
