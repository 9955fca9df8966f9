/*
 * Gives libbfio, and through it libpff, a read-only view of one byte range of a data source.
 * NewSourceRangeHandle wraps a SourceRange in a libbfio handle. Every callback (open, read, seek,
 * size, close, clone, free) casts the handle's io pointer back to that SourceRange. Reads are
 * served from a 64 KiB window of whole sectors that LoadWindow refills whenever a byte falls
 * outside it. NewFileRangeHandle instead lets libbfio read a path itself. OpenRange and WriteRange
 * refuse writes.
 */
#include "source/bfiohandle.h"
#include "source/disk.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

namespace vellox {

namespace {

// The state behind one source handle. Reads are served from one cached window of whole sectors: the
// store's pages are small (512 bytes or 4 KiB) and often read next to each other.
struct SourceRange {
    ISectorSource* source = nullptr;
    uint64_t offset = 0; // bytes: where the range begins on the source
    uint64_t size = 0;   // bytes in the range
    uint64_t pos = 0;    // current position inside the range
    // OpenRange sets this and CloseRange clears it; ReadRange refuses to read while it is false.
    bool open = false;
    std::vector<uint8_t> window;   // cached bytes of the source
    // ReadRange tests these two fields to tell whether a byte is already cached; with windowBytes
    // at 0, every byte misses and a load follows.
    uint64_t windowStart = 0;      // their source offset (a multiple of 512)
    size_t windowBytes = 0;        // valid bytes in `window`
};

// This is 128 sectors, so LoadWindow never asks the source for more bytes than the buffer holds.
constexpr size_t kWindowBytes = 64 * 1024;

// The io pointer libbfio passes to each callback is the SourceRange given at initialization, cast
// back here.
SourceRange* Range(intptr_t* io)
{
    return reinterpret_cast<SourceRange*>(io);
}

int FreeRange(intptr_t** io, libbfio_error_t** /*error*/)
{
    if (io && *io) {
        delete Range(*io);
        *io = nullptr;
    }
    return 1;
}

// Copies only the source and the range bounds, so the clone starts closed at position 0 with an
// empty window of its own. A null source gives a null clone, and a destination that is already set
// is refused.
int CloneRange(intptr_t** dst, intptr_t* src, libbfio_error_t** /*error*/)
{
    if (!dst || *dst)
        return -1;
    if (!src) {
        *dst = nullptr;
        return 1;
    }
    auto* copy = new (std::nothrow) SourceRange;
    if (!copy)
        return -1;
    const SourceRange* s = Range(src);
    copy->source = s->source;
    copy->offset = s->offset;
    copy->size = s->size;
    *dst = reinterpret_cast<intptr_t*>(copy);
    return 1;
}

int OpenRange(intptr_t* io, int accessFlags, libbfio_error_t** /*error*/)
{
    // The source is evidence: a request to write is refused, whatever asks for it.
    if (!io || (accessFlags & LIBBFIO_ACCESS_FLAG_WRITE) != 0 || (accessFlags & LIBBFIO_ACCESS_FLAG_READ) == 0)
        return -1;
    Range(io)->open = true;
    Range(io)->pos = 0;
    return 1;
}

int CloseRange(intptr_t* io, libbfio_error_t** /*error*/)
{
    if (!io)
        return -1;
    Range(io)->open = false;
    Range(io)->window.clear();
    Range(io)->windowBytes = 0;
    return 0;
}

// Fills the window with the sectors around source byte `at`.
bool LoadWindow(SourceRange& r, uint64_t at)
{
    // The buffer is sized on the first load after construction or after a CloseRange, which
    // empties it.
    if (r.window.size() != kWindowBytes)
        r.window.assign(kWindowBytes, 0);
    // The window starts at the sector that holds `at` and ends at the range end or 64 KiB later.
    // Example: offset 1000, size 300, at 1000 gives start 512, end 1300 and 2 sectors. So 1024
    // bytes are read, but windowBytes is 788, which keeps bytes past the range out of reach.
    const uint64_t start = at / kSectorSize * kSectorSize;
    const uint64_t end = std::min<uint64_t>(r.offset + r.size, start + kWindowBytes);
    const uint64_t sectors = (end - start + kSectorSize - 1) / kSectorSize;
    const size_t bytes = static_cast<size_t>(sectors * kSectorSize);
    if (!r.source->ReadSectors(r.window.data(), bytes, start / kSectorSize)) {
        // An unreadable stretch reads as zeros, as it does for the sweep; read it sector by sector so that
        // one bad sector does not blank its neighbours.
        for (uint64_t s = 0; s < sectors; ++s)
            if (!r.source->ReadSectors(r.window.data() + s * kSectorSize, kSectorSize, start / kSectorSize + s))
                std::memset(r.window.data() + s * kSectorSize, 0, kSectorSize);
    }
    r.windowStart = start;
    r.windowBytes = static_cast<size_t>(end - start);
    // It always returns true, because unreadable sectors have become zeros; ReadRange ignores the
    // result.
    return true;
}

ssize_t ReadRange(intptr_t* io, uint8_t* buffer, size_t size, libbfio_error_t** /*error*/)
{
    if (!io || !buffer)
        return -1;
    SourceRange& r = *Range(io);
    if (!r.open)
        return -1;
    size_t done = 0;
    // Copies in as many window loads as needed and stops at the range end, so a read past the end
    // comes back short and a read at or beyond the end returns 0.
    while (done < size && r.pos < r.size) {
        const uint64_t at = r.offset + r.pos;
        if (at < r.windowStart || at >= r.windowStart + r.windowBytes)
            LoadWindow(r, at);
        const size_t inWindow = static_cast<size_t>(r.windowStart + r.windowBytes - at);
        const size_t n = static_cast<size_t>(std::min<uint64_t>({size - done, inWindow, r.size - r.pos}));
        // Ends the loop rather than spinning should the window hold nothing at `at`.
        if (n == 0)
            break;
        std::memcpy(buffer + done, r.window.data() + (at - r.windowStart), n);
        done += n;
        r.pos += n;
    }
    return static_cast<ssize_t>(done);
}

ssize_t WriteRange(intptr_t*, const uint8_t*, size_t, libbfio_error_t**)
{
    return -1;
}

off64_t SeekRange(intptr_t* io, off64_t offset, int whence, libbfio_error_t** /*error*/)
{
    if (!io)
        return -1;
    SourceRange& r = *Range(io);
    // Positions count from the start of the range, not the source. A seek past the end is
    // accepted, and reads from there return 0 bytes.
    off64_t base = 0;
    if (whence == SEEK_CUR)
        base = static_cast<off64_t>(r.pos);
    else if (whence == SEEK_END)
        base = static_cast<off64_t>(r.size);
    else if (whence != SEEK_SET)
        return -1;
    // Refuses a result below zero. Example: SEEK_CUR with -600 at position 512.
    if (offset < 0 && -offset > base)
        return -1;
    r.pos = static_cast<uint64_t>(base + offset);
    return static_cast<off64_t>(r.pos);
}

int ExistsRange(intptr_t* io, libbfio_error_t**)
{
    return io ? 1 : 0;
}

int IsOpenRange(intptr_t* io, libbfio_error_t**)
{
    return io && Range(io)->open ? 1 : 0;
}

int SizeRange(intptr_t* io, size64_t* size, libbfio_error_t**)
{
    if (!io || !size)
        return -1;
    *size = Range(io)->size;
    return 1;
}

std::string BfioError(libbfio_error_t* err, const char* what)
{
    char text[512] = {};
    if (err) {
        // The error is freed once its text is copied; with no error, or an empty text, only `what`
        // is returned.
        libbfio_error_sprint(err, text, sizeof text);
        libbfio_error_free(&err);
    }
    return std::string(what) + (text[0] ? std::string(": ") + text : std::string());
}

} // namespace

libbfio_handle_t* NewSourceRangeHandle(ISectorSource& source, uint64_t offset, uint64_t size, std::string* error)
{
    auto* range = new (std::nothrow) SourceRange;
    if (!range) {
        if (error)
            *error = "out of memory";
        return nullptr;
    }
    range->source = &source;
    range->offset = offset;
    range->size = size;
    // With IO_HANDLE_MANAGED the handle takes the range and frees it through FreeRange, and
    // CLONE_BY_FUNCTION makes libbfio clone it through CloneRange.
    libbfio_handle_t* handle = nullptr;
    libbfio_error_t* err = nullptr;
    if (libbfio_handle_initialize(&handle, reinterpret_cast<intptr_t*>(range), FreeRange, CloneRange, OpenRange,
                                  CloseRange, ReadRange, WriteRange, SeekRange, ExistsRange, IsOpenRange, SizeRange,
                                  LIBBFIO_FLAG_IO_HANDLE_MANAGED | LIBBFIO_FLAG_IO_HANDLE_CLONE_BY_FUNCTION,
                                  &err) != 1) {
        // The handle was not made, so the range is still owned here.
        delete range;
        if (error)
            *error = BfioError(err, "cannot make a read handle on the source");
        return nullptr;
    }
    return handle;
}

libbfio_handle_t* NewFileRangeHandle(const std::string& path, uint64_t offset, uint64_t size, std::string* error)
{
    libbfio_handle_t* handle = nullptr;
    libbfio_error_t* err = nullptr;
    if (libbfio_file_range_initialize(&handle, &err) != 1) {
        if (error)
            *error = BfioError(err, "cannot make a file range handle");
        return nullptr;
    }
    if (libbfio_file_range_set_name(handle, path.c_str(), path.size(), &err) != 1 ||
        libbfio_file_range_set(handle, static_cast<off64_t>(offset), size, &err) != 1) {
        if (error)
            *error = BfioError(err, "cannot set the file range");
        // The half-set handle is freed so that only a fully set one is ever returned.
        libbfio_handle_free(&handle, nullptr);
        return nullptr;
    }
    return handle;
}

} // namespace vellox
