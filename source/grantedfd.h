// Descriptors opened for this process by someone with more rights than it has.
//
// The desktop program runs as a normal user. When the user picks a disk it cannot open, the system's disk
// service asks the user for permission and hands back a descriptor of the device. That descriptor is kept
// here, under the path the source string resolves to (/dev/sdb1), and every CDisk that opens that path
// afterwards (the scan, each preview, each save) reads through a duplicate of it instead of opening the
// device, which would fail again. Nothing here ever asks for rights itself.
//
// A descriptor is taken only when it is read-only and measures exactly the size the user was shown: a
// writable descriptor would break the promise never to write to the source, and a size that differs means
// the device is not the one that was picked (or changed since).
#pragma once

#include <cstdint>
#include <string>

namespace vellox {

enum class GrantResult {
    kGranted,
    kWritable,    // open for writing: refused
    kSizeDiffers, // not the size the user was shown: refused
    kUnusable,    // not a block device or a file, or cannot be examined
};

// Takes `fd` for `path` (the path CDisk::ResolvePath gives for the source string). `expectedBytes` is the
// size the user was shown, in bytes. When granted, the descriptor belongs to this module and replaces an
// earlier one for the same path. Otherwise `fd` is closed, and `error` says why in one line.
[[nodiscard]] GrantResult GrantDescriptor(const std::string& path, int fd, uint64_t expectedBytes,
                                          std::string& error);

// A new close-on-exec duplicate of the descriptor granted for `path`, owned by the caller; -1 when none is.
// A grant whose path has come to name another device or file since is dropped, and gives -1.
[[nodiscard]] int DuplicateGrantedDescriptor(const std::string& path);

// Closes every granted descriptor; CDisks that are open keep reading through their own duplicates.
void RevokeGrantedDescriptors();

} // namespace vellox
