// The image files examiners bring, read as one row of bytes: Expert Witness (.E01, .Ex01), AFF, VMDK,
// VHD/VHDX and raw images split into numbered pieces (.001, .002, ...). Each kind is opened by the
// library that knows it; this file only picks the kind, opens it read-only and hands reads on.
//
// Damage is expected in evidence: a read that touches a corrupt E01 chunk, a missing piece of a split
// image or a missing VMDK extent comes back zero-filled for those bytes and reports failure, so the scan
// goes on and the caller can count what it could not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace vellox {

enum class ImageKind { Raw, SplitRaw, Ewf, Aff, Vmdk, Vhd, Vhdx };

// The name a report shows: "raw", "split_raw", "ewf", "aff", "vmdk", "vhd", "vhdx".
const char* ImageKindName(ImageKind kind);

// Larger media sizes than this are refused as implausible: no disk holds a pebibyte, and a container
// that claims more is damaged or hostile. Bytes.
constexpr uint64_t kMaxMediaBytes = uint64_t(1) << 50;

// Pieces of one split image at most; more are refused rather than opened one by one.
constexpr uint32_t kMaxSplitPieces = 100000;

// One opened image. Sizes and offsets are in bytes. Used by one thread at a time.
class ImageBackend {
public:
    virtual ~ImageBackend() = default;
    [[nodiscard]] virtual uint64_t Size() const = 0;
    // Reads `len` bytes at `offset` (offset + len <= Size()). Bytes that could not be read are zero;
    // false when there were any.
    [[nodiscard]] virtual bool Read(uint64_t offset, uint8_t* buf, size_t len) = 0;
};

// What the first and last bytes and the name of a regular file say it is. `fd` is open read-only on
// `path`; `size` is its length in bytes. Raw is the answer for anything not recognised.
ImageKind SniffImage(const std::string& path, int fd, uint64_t size);

// Opens `path` as `kind` (never Raw: a plain file is read directly). Null with a one-line reason in
// `error` that names the format the file looked like.
std::unique_ptr<ImageBackend> OpenImage(const std::string& path, ImageKind kind, std::string* error);

// A plain file read through the image layer's raw back end, for comparing its cost with a direct read.
std::unique_ptr<ImageBackend> OpenRawThroughLayer(const std::string& path, std::string* error);

} // namespace vellox
