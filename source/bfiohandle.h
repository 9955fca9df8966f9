// libbfio handles over a byte range of a source, for libraries that read through libbfio (libpff).
//
// A plain file or a device is opened by its path as a libbfio file range, which reads with the system's
// own calls. Any other source (an E01, a VMDK, ...) gets a handle whose reads go through the source's own
// ISectorSource, so the container's library does the work and the store is never copied anywhere.
// Neither kind can be opened for writing.
//
// Ownership: the caller frees the handle with libbfio_handle_free. A source handle refers to `source`
// without owning it; the source must outlive the handle and must not be read by anyone else meanwhile.
#pragma once

#include <cstdint>
#include <string>

#include <libbfio.h>

namespace vellox {

class ISectorSource;

// A handle on bytes [offset, offset + size) of `source`. Reads past the range come back short; sectors
// that cannot be read read as zeros (the store's own checks then see the damage). Null on failure.
libbfio_handle_t* NewSourceRangeHandle(ISectorSource& source, uint64_t offset, uint64_t size, std::string* error);

// A libbfio file range on `path` (a plain file or a device), read-only. Null on failure.
libbfio_handle_t* NewFileRangeHandle(const std::string& path, uint64_t offset, uint64_t size, std::string* error);

} // namespace vellox
