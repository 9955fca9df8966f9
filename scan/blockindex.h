// The index of .dbx block headers that a scan passes: where each header lies on the source and the
// three fields that link the blocks of a message (self offset, data length, next offset). The sweep fills
// it chunk by chunk; after the sweep the chains of blocks are rebuilt from it (scan/chainpass.h).
//
// Memory: 16 bytes per header, in pages of kIndexPageEntries, so the index never reallocates. A .dbx file
// holds one header per 528 bytes, about 2.03 million per GiB of mailbox data: 32.5 MB per GiB. The index
// stops growing at a cap that fits the machine (DefaultIndexCap) and says so (Capped()).
//
// Threads: used by one thread at a time (the scan thread).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "scan/lines.h"

namespace vellox {

struct DbxBlockEntry {
    uint64_t packed = 0; // byte position of the header on the source << 10 | data length (0..512)
    uint32_t self = 0;   // the block's offset in its file
    uint32_t next = 0;   // offset of the next block of the message in that file; 0 ends the chain

    [[nodiscard]] uint64_t Position() const { return packed >> 10; }
    [[nodiscard]] uint32_t DataLength() const { return static_cast<uint32_t>(packed & 0x3FF); }
    // Byte position on the source of the block's first data byte.
    [[nodiscard]] uint64_t DataPosition() const { return Position() + 16; }
};
static_assert(sizeof(DbxBlockEntry) == 16);

constexpr size_t kIndexPageEntries = 65536;
// Positions above this do not fit the packed entry (16 PiB); sources that large are not indexed beyond it.
constexpr uint64_t kMaxIndexedPosition = (uint64_t{1} << 54) - 1;

// An eighth of the physical memory's worth of entries, at most 2^32 - 2 (chains link entries by 32-bit
// numbers), at least one page.
size_t DefaultIndexCap();

// Whether any 4-byte-aligned position of `v` (relative to v.data) holds a block header.
bool HoldsDbxBlockHeader(const ByteView& v);

// Offset (a multiple of 4) of the first 32-bit word wholly in p[from, n) that reads 0x200 little endian,
// or n. `from` is a multiple of 4. Every block header holds this word at its bytes 4 to 7, so a search for
// headers looks only where it stands, 64 bytes at a time.
size_t FindRoomWord(const uint8_t* p, size_t from, size_t n);

class CDbxBlockIndex {
public:
    explicit CDbxBlockIndex(size_t maxEntries = DefaultIndexCap());

    // Indexes every block header in `v`, which holds the source's bytes from byte `base` (a multiple of 4)
    // on, that begins at or after the first position not yet looked at. Calls must come in source order;
    // views may overlap (a chunk and its margin) or follow each other directly: a header that runs past the
    // end of `v` is indexed by the next call.
    void Feed(const ByteView& v, uint64_t base);

    [[nodiscard]] size_t Size() const { return m_size; }
    [[nodiscard]] const DbxBlockEntry& At(size_t i) const
    {
        return m_pages[i / kIndexPageEntries][i % kIndexPageEntries];
    }
    // True when headers were left out because the cap was reached.
    [[nodiscard]] bool Capped() const { return m_capped; }
    [[nodiscard]] size_t MemoryBytes() const { return m_pages.size() * kIndexPageEntries * sizeof(DbxBlockEntry); }
    void Clear();

    // Adds one entry (for tests and for Feed); false when the cap is reached.
    bool Add(uint64_t position, uint32_t self, uint32_t dataLength, uint32_t next);

private:
    size_t m_max;
    size_t m_size = 0;
    bool m_capped = false;
    uint64_t m_nextPos = 0; // first source position not yet looked at
    uint64_t m_tailPos = 0; // source position of m_tail[0]
    size_t m_tailSize = 0;  // bytes of the last view from m_nextPos on (fewer than 16)
    uint8_t m_tail[16] = {};
    std::vector<std::unique_ptr<DbxBlockEntry[]>> m_pages;
};

} // namespace vellox
