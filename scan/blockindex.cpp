/*
 * Builds the index of .dbx block headers while source views pass, and works out its default cap.
 * Feed looks only where FindRoomWord finds the room word, checks each place with
 * ReadDbxBlockHeader and stores hits through Add into fixed pages. It records the first position
 * not yet checked and keeps the view's last unchecked bytes (fewer than 16), so a header split
 * across two directly adjacent views is stitched together and read on the next call.
 */
#include "scan/blockindex.h"
#include "scan/formats.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <unistd.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellox {

size_t DefaultIndexCap()
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long pageSize = ::sysconf(_SC_PAGESIZE);
    // When sysconf gives no figures, 1 GiB of memory is assumed.
    uint64_t bytes = (pages > 0 && pageSize > 0) ? static_cast<uint64_t>(pages) * static_cast<uint64_t>(pageSize)
                                                 : uint64_t{1} << 30;
    // An eighth of memory in 16-byte entries: 8 GiB gives 1 GiB / 16 = 67,108,864 entries.
    const uint64_t entries = bytes / 8 / sizeof(DbxBlockEntry);
    return static_cast<size_t>(std::clamp<uint64_t>(entries, kIndexPageEntries, 0xFFFFFFFEull));
}

CDbxBlockIndex::CDbxBlockIndex(size_t maxEntries) : m_max(std::min<size_t>(maxEntries, 0xFFFFFFFEull)) {}

void CDbxBlockIndex::Clear()
{
    m_pages.clear();
    m_size = 0;
    m_capped = false;
    m_nextPos = 0;
    m_tailSize = 0;
}

bool CDbxBlockIndex::Add(uint64_t position, uint32_t self, uint32_t dataLength, uint32_t next)
{
    // The packed entry holds the position in 54 bits and the length in 10, so larger values cannot
    // be stored.
    if (m_size >= m_max || position > kMaxIndexedPosition || dataLength > kDbxBlockRoom) {
        m_capped = true;
        return false;
    }
    const size_t page = m_size / kIndexPageEntries;
    if (page == m_pages.size()) {
        std::unique_ptr<DbxBlockEntry[]> p(new (std::nothrow) DbxBlockEntry[kIndexPageEntries]);
        if (!p) {
            m_capped = true;
            // Lowering the cap to the current size makes later calls fail at the first test
            // without trying to allocate again.
            m_max = m_size;
            return false;
        }
        m_pages.push_back(std::move(p));
    }
    DbxBlockEntry& e = m_pages[page][m_size % kIndexPageEntries];
    // Example: position 1056 with length 512 packs to 1056 * 1024 + 512 = 1,081,856.
    e.packed = position << 10 | dataLength;
    e.self = self;
    e.next = next;
    ++m_size;
    return true;
}

size_t FindRoomWord(const uint8_t* p, size_t from, size_t n)
{
    size_t i = from;
#if defined(__SSE2__)
    const __m128i room = _mm_set1_epi32(static_cast<int>(kDbxBlockRoom));
    // The vector pass only skips 64-byte blocks that hold no match; the scalar loop then finds the
    // exact aligned word.
    for (; i + 64 <= n; i += 64) {
        const __m128i a = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), room);
        const __m128i b = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 16)), room);
        const __m128i c = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 32)), room);
        const __m128i d = _mm_cmpeq_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 48)), room);
        if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) != 0)
            break;
    }
#endif
    for (; i + 4 <= n; i += 4)
        if (GetLe32(p + i) == kDbxBlockRoom)
            return i;
    return n;
}

bool HoldsDbxBlockHeader(const ByteView& v)
{
    // w is the room word's offset, and the header begins 4 bytes before it, so w starts at 4.
    for (size_t w = 4; w + kDbxHeaderSize - 4 <= v.size; w += 4) {
        w = FindRoomWord(v.data, w, v.size);
        if (w + kDbxHeaderSize - 4 > v.size)
            return false;
        if (ReadDbxBlockHeader(v, w - 4))
            return true;
    }
    return false;
}

void CDbxBlockIndex::Feed(const ByteView& v, uint64_t base)
{
    // A header that began in the bytes kept from the previous view and runs into this one.
    if (m_tailSize > 0 && base == m_tailPos + m_tailSize && base > m_nextPos) {
        uint8_t stitch[2 * kDbxHeaderSize];
        std::memcpy(stitch, m_tail, m_tailSize);
        const size_t more = std::min(v.size, kDbxHeaderSize);
        std::memcpy(stitch + m_tailSize, v.data, more);
        const ByteView sv{stitch, m_tailSize + more};
        // m_tailPos is a multiple of 4, so alignment in the stitch is alignment on the source.
        for (size_t h = static_cast<size_t>(m_nextPos - m_tailPos); h < m_tailSize; h += 4) {
            DbxBlockHeader hdr;
            if (ReadDbxBlockHeader(sv, h, &hdr) && !m_capped)
                Add(m_tailPos + h, hdr.self, hdr.dataLength, hdr.next);
        }
        // The whole tail has now been checked.
        m_nextPos = base;
    }
    m_tailSize = 0;
    if (base + v.size <= m_nextPos)
        return;
    size_t first = m_nextPos > base ? static_cast<size_t>(m_nextPos - base) : 0;
    // Rounded up to a multiple of 4 because headers start only on aligned source positions.
    first = (first + 3) & ~size_t{3};
    // Headers at h < end have all 16 bytes in the view.
    const size_t end = v.size >= kDbxHeaderSize ? v.size - kDbxHeaderSize + 1 : 0;
    // The room word of a header at h is at h + 4.
    const size_t wordEnd = std::min(v.size, end + 4);
    for (size_t w = first + 4; w < wordEnd; w += 4) {
        // Words that begin before wordEnd; their bytes reach up to 3 past it, still inside the view.
        w = FindRoomWord(v.data, w, std::min(v.size, wordEnd + 3));
        if (w >= wordEnd)
            break;
        DbxBlockHeader hdr;
        if (ReadDbxBlockHeader(v, w - 4, &hdr) && !m_capped)
            Add(base + w - 4, hdr.self, hdr.dataLength, hdr.next);
    }
    // Example: a 100-byte view gives end 85 and checked 88, so its last 12 bytes are kept as the
    // tail.
    const size_t checked = std::max(first, (end + 3) & ~size_t{3});
    m_nextPos = std::max<uint64_t>(m_nextPos, base + checked);
    // Keep the bytes from the first unchecked position on, for a view that follows this one directly.
    if (checked < v.size) {
        m_tailPos = base + checked;
        m_tailSize = v.size - checked;
        std::memcpy(m_tail, v.data + checked, m_tailSize);
    }
}

} // namespace vellox
