// Finding Outlook data files (.pst, .ost) on a source by their header, at sector starts, while the sweep
// reads. A store keeps its mail as properties in B-trees, mostly scrambled, so its messages never show as
// text: the header is the only thing the sweep can see of it.
//
// The header (the store layout's HEADER structure): "!BDN" at 0, a CRC-32 of the 471 bytes from offset 8
// at 4, the client magic at 8 ("SM" a PST, "SO" an OST, "AB" a personal address book), the data version at
// 10 (14 or 15: 32-bit layout; 21, 23 or 36: 64-bit layout, 36 with 4 KiB pages), and the size of the
// file (ibFileEof of the ROOT structure) at 0xA8 (32-bit) or 0xB8 (64-bit). The CRC is checked before the
// header is believed, so a chance "!BDN" in other data costs one CRC over 471 bytes and nothing more.
//
// Threads: a finder is fed by one thread (the chunk reader) and read once that thread is done.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vellox {

constexpr char kStoreMagic[4] = {'!', 'B', 'D', 'N'};
constexpr size_t kStoreHeaderCrcOffset = 4;
constexpr size_t kStoreHeaderCrcStart = 8;
constexpr size_t kStoreHeaderCrcLength = 471;
constexpr size_t kStoreHeaderVersionOffset = 10;
constexpr size_t kStoreHeaderSizeOffset32 = 0xA8;   // ROOT.ibFileEof, 4 bytes
constexpr size_t kStoreHeaderSizeOffset64 = 0xB8;   // ROOT.ibFileEof, 8 bytes
// Bytes of a sector the header check reads; every field above lies inside the first sector.
constexpr size_t kStoreHeaderBytes = 512;

// Stores read per scan at most. Each costs a child process; a source that holds more headers than this
// (copies of one file, or forged headers) has the rest counted and reported, not read.
constexpr size_t kMaxStoresPerScan = 256;

enum class StoreKind { Pst, Ost, Pab };

struct StoreHeader {
    uint64_t offset = 0;       // byte offset of the header (the store's first byte) on the source
    StoreKind kind = StoreKind::Pst;
    uint16_t version = 0;      // data version (wVer)
    bool wide = false;         // 64-bit layout
    uint64_t declaredSize = 0; // bytes, as the header says; may be larger than what the source holds
};

// "pst", "ost" or "pab".
const char* StoreKindName(StoreKind kind);

// CRC-32 as the store layout computes it: the reflected polynomial 0xEDB88320, started at 0 and not
// inverted at the end.
uint32_t StoreCrc32(const uint8_t* data, size_t len, uint32_t crc = 0);

// The header at `p` (at least kStoreHeaderBytes bytes), or nothing when the magic, client magic, version
// or CRC do not hold. `offset` is where `p` lies on the source.
[[nodiscard]] std::optional<StoreHeader> ParseStoreHeader(const uint8_t* p, size_t len, uint64_t offset);

class CStoreFinder {
public:
    // Looks at every sector start of `data` (`bytes` bytes, a whole number of sectors) that lies at byte
    // `offset` of the source (a multiple of 512). Calls come in source order.
    void Feed(const uint8_t* data, size_t bytes, uint64_t offset);

    [[nodiscard]] const std::vector<StoreHeader>& Headers() const { return m_headers; }
    // Valid headers beyond kMaxStoresPerScan, not kept.
    [[nodiscard]] uint64_t Dropped() const { return m_dropped; }
    // "!BDN" at a sector start whose header failed its checks.
    [[nodiscard]] uint64_t Rejected() const { return m_rejected; }

private:
    std::vector<StoreHeader> m_headers;
    uint64_t m_dropped = 0;
    uint64_t m_rejected = 0;
};

} // namespace vellox
