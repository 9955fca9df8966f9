/*
 * Reads a source ahead of the scanner on one thread into a ring of slots in a single buffer:
 * ReadAll fills chunk c into slot c % m_slots, Acquire waits until a chunk is produced, and
 * Release lets its slot be reused. m_produced, m_released, m_readerDone and m_abort are shared
 * under m_lock and signalled through m_cv. Chunks must be acquired in index order and released
 * when done, or the reader stalls.
 */
#include "scan/chunkreader.h"
#include "source/disk.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>

namespace vellox {

// At least 3 slots; the chunk count rounds up, so 1,000 sectors in chunks of 256 give 4 chunks,
// the last of 232 sectors.
CChunkReader::CChunkReader(ISectorSource& source, uint64_t totalSectors, uint32_t chunkSectors, uint32_t pieceSectors,
                           size_t marginBytes, const std::atomic<int>& stop, size_t slots, ChunkObserver onRead)
    : m_source(source), m_total(totalSectors), m_chunkSectors(chunkSectors), m_pieceSectors(pieceSectors),
      m_slotBytes(size_t{chunkSectors} * kSectorSize + marginBytes), m_slots(std::max<size_t>(slots, 3)),
      m_stop(stop), m_chunks((totalSectors + chunkSectors - 1) / chunkSectors), m_onRead(std::move(onRead))
{
    // The buffer is zero-initialized and its allocation does not throw; when it fails no thread
    // starts and Acquire returns null.
    m_buffer.reset(new (std::nothrow) uint8_t[m_slotBytes * m_slots]());
    m_slotChunk.resize(m_slots);
    if (m_buffer)
        m_thread = std::thread([this] { ReadAll(); });
}

CChunkReader::~CChunkReader()
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Wakes a reader waiting for a slot; a reader in the middle of a chunk finishes it first,
        // stopping early only through m_stop.
        m_abort = true;
    }
    m_cv.notify_all();
    if (m_thread.joinable())
        m_thread.join();
}

void CChunkReader::ReadAll()
{
    for (uint64_t c = 0; c < m_chunks; ++c) {
        {
            // The slot is free once the scanner released the chunk that used it before.
            std::unique_lock<std::mutex> lock(m_lock);
            // The reader stays at most m_slots - 1 chunks ahead of the releases: with 4 slots and
            // nothing released, chunks 0 to 2 are read and chunk 3 waits for Release(0).
            m_cv.wait(lock, [&] { return m_abort || c < m_released + m_slots - 1; });
            if (m_abort)
                break;
        }
        if (m_stop.load())
            break;
        Chunk& ch = m_slotChunk[c % m_slots];
        ch.data = m_buffer.get() + (c % m_slots) * m_slotBytes;
        ch.firstSector = c * m_chunkSectors;
        ch.sectors = std::min<uint64_t>(m_chunkSectors, m_total - ch.firstSector);
        for (uint64_t s = 0; s < ch.sectors && !m_stop.load(); s += m_pieceSectors) {
            const uint64_t n = std::min<uint64_t>(m_pieceSectors, ch.sectors - s);
            uint8_t* at = ch.data + s * kSectorSize;
            errno = 0;
            if (!m_source.ReadSectors(at, n * kSectorSize, ch.firstSector + s)) {
                // A short read leaves errno alone, so 0 here means the source ended early.
                const int code = errno;
                std::memset(at, 0, n * kSectorSize);
                m_failedPieces.fetch_add(1);
                // The piece is zero-filled, and the observer below still receives it.
                NoteFailedRead(ch.firstSector + s, n, code ? std::strerror(code) : "short read");
            }
            // While the piece is still in this core's cache.
            if (m_onRead)
                m_onRead(at, static_cast<size_t>(n * kSectorSize), (ch.firstSector + s) * kSectorSize);
        }
        {
            std::lock_guard<std::mutex> lock(m_lock);
            // Published under the lock so a waiting Acquire sees the whole chunk.
            m_produced = c + 1;
        }
        m_cv.notify_all();
    }
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // Wakes any Acquire waiting for a chunk that will never be read; it then returns null.
        m_readerDone = true;
    }
    m_cv.notify_all();
}

void CChunkReader::NoteFailedRead(uint64_t first, uint64_t sectors, std::string error)
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Pieces fail in source order, so only the last run can be extended.
    if (!m_failedReads.empty()) {
        FailedRead& last = m_failedReads.back();
        if (last.firstSector + last.sectors == first && last.error == error) {
            last.sectors += sectors;
            return;
        }
    }
    m_failedReads.push_back({first, sectors, std::move(error)});
}

std::vector<FailedRead> CChunkReader::FailedReads() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_failedReads;
}

CChunkReader::Chunk* CChunkReader::Acquire(uint64_t index)
{
    if (!m_buffer || index >= m_chunks)
        return nullptr;
    std::unique_lock<std::mutex> lock(m_lock);
    m_cv.wait(lock, [&] { return m_produced > index || m_readerDone; });
    if (m_produced <= index)
        return nullptr;
    // The chunk stays valid until Release lets the reader fill its slot again.
    return &m_slotChunk[index % m_slots];
}

void CChunkReader::Release(uint64_t index)
{
    {
        std::lock_guard<std::mutex> lock(m_lock);
        // max keeps the count from moving back on a repeated or earlier index.
        m_released = std::max(m_released, index + 1);
    }
    m_cv.notify_all();
}

} // namespace vellox
