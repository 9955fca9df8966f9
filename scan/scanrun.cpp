#include "scan/scanrun.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "scan/blockindex.h"
#include "scan/blockscanner.h"
#include "scan/chainpass.h"
#include "scan/chunkreader.h"
#include "scan/mailitem.h"
#include "scan/pstfind.h"
#include "scan/scanhost.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <thread>

namespace vellox {

const char16_t kNoSubjectText[] = u"（无主题）";

namespace {

// Where each record lies in the partitions and file systems, read once after the sweep. A record of a .dbx
// chain names the file of its first block, and spans files when its blocks lie in several.
void LocateRecords(ScanContext& ctx, ISectorSource& source, uint64_t sectors, IScanHost& host, ScanSummary& sum)
{
    const auto t0 = std::chrono::steady_clock::now();
    CFsIndex::Progress progress;
    progress.stop = &ctx.StopToken();
    progress.filesSeen = [&host](uint64_t files) { host.FileSystemProgress(files); };
    host.FileSystemProgress(0);
    auto index = std::make_shared<CFsIndex>(CFsIndex::Build(source, sectors * kSectorSize, progress));
    for (tagMailItem* rec : ctx.Records().All()) {
        std::vector<std::pair<uint64_t, uint64_t>> extents{{rec->StartByte(), 1}};
        if (rec->pDbxChain)
            for (const auto& [at, length] : *rec->pDbxChain->chain)
                extents.emplace_back(at, length);
        rec->SetLocation(index->LocateExtents(extents));
    }
    sum.stopped = sum.stopped || index->Stopped();
    sum.fsIndex = std::move(index);
    sum.fsSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

} // namespace

unsigned SweepThreads(unsigned requested)
{
    if (requested == 0)
        requested = std::thread::hardware_concurrency();
    return std::clamp(requested, 1u, 256u);
}

namespace {

// One thread: chunks are read ahead on a reader thread. Each chunk is scanned with a margin: the first
// bytes of the next chunk, copied behind it and copied back afterwards, so that the scanner's changes to
// them (cut block headers) carry over. The .dbx block index is built on the reader thread from each chunk
// as read: before the scanner cuts block headers out of it, and on the other core rather than in the
// scanner's way. Failed pieces are indexed as the zeros they read as.
void SweepOneThread(ScanContext& ctx, ISectorSource& source, IScanHost& host, CDbxBlockIndex& index,
                    CStoreFinder& stores, ScanSummary& sum)
{
    const uint64_t total = sum.sectors;
    std::atomic<int>& stop = ctx.StopToken();
    auto readerPtr = std::make_unique<CChunkReader>(
        source, total, kChunkSectors, kPieceSectors, kChunkMargin, stop, 4,
        [&index, &stores](const uint8_t* data, size_t bytes, uint64_t offset) {
            index.Feed(ByteView{const_cast<uint8_t*>(data), bytes}, offset);
            stores.Feed(data, bytes, offset);
        });
    CChunkReader& reader = *readerPtr;
    if (!reader.Allocated())
        sum.error = "out of memory for the chunk buffers";

    CBlockScanner scanner(ctx.Sink(&host), &stop);
    scanner.SetHeaderStarts(!ctx.Options().traceOnly);
    for (uint64_t c = 0; reader.Allocated() && !stop.load(); ++c) {
        CChunkReader::Chunk* chunk = reader.Acquire(c);
        if (!chunk)
            break;
        const uint64_t p = chunk->firstSector;
        ctx.CurSector() = p;
        host.ChunkStarted(p);
        const size_t bytes = static_cast<size_t>(chunk->sectors * kSectorSize);
        CChunkReader::Chunk* next = reader.Acquire(c + 1);
        const size_t margin = next ? std::min<size_t>(kChunkMargin, next->sectors * kSectorSize) : 0;
        if (margin)
            std::memcpy(chunk->data + bytes, next->data, margin);
        scanner.ScanBlock(ByteView{chunk->data, bytes + margin}, bytes, p);
        if (margin)
            std::memcpy(next->data, chunk->data + bytes, margin);
        sum.sectorsRead += chunk->sectors;
        reader.Release(c);
    }
    sum.failedPieces = reader.FailedPieces();
    // The reader may have read ahead of where a stop ended the scan; only what was scanned counts.
    for (FailedRead f : reader.FailedReads()) {
        if (f.firstSector >= sum.sectorsRead)
            break;
        f.sectors = std::min(f.sectors, sum.sectorsRead - f.firstSector);
        sum.failedReads.push_back(std::move(f));
    }
    readerPtr.reset(); // the reader thread is done with the index
    sum.stopped = stop.load() != 0;

    // The last message of a source ends with the source.
    scanner.EndCurrentRecord();
    sum.candidates = scanner.Candidates();
}

// Several threads. The source is cut into pages of whole chunks, and every page is swept by a scanner of
// its own that begins it with nothing open ("phase one"), on whichever thread is free. A page's scanner
// then goes on into the pages after it (its "hand-over") until it reaches a point where the next page's
// scanner was in the very same state: a sector start with nothing open, or a record just made from the
// same candidate by the same line with no older record open. From there on both scanners do the same, so
// the records of the first up to that point and the records of the second from that point on are what
// one scanner running from the first byte makes. A page's records before that point (a trace line
// inside another page's open multipart, the rest of a message begun in the page before) are dropped.
// Each scanner reads its own copy of the bytes, so the cut block headers of one never reach another.
class CParallelSweep {
public:
    CParallelSweep(ScanContext& ctx, ISectorSource& source, IScanHost& host, CDbxBlockIndex& index,
                   unsigned threads, uint32_t pageChunks, uint64_t totalSectors)
        : m_ctx(ctx), m_stop(ctx.StopToken()), m_source(source), m_host(host), m_index(index), m_threads(threads),
          m_totalSectors(totalSectors), m_chunks((totalSectors + kChunkSectors - 1) / kChunkSectors),
          m_pageChunks(std::max<uint32_t>(pageChunks, 1)),
          m_pages((m_chunks + m_pageChunks - 1) / m_pageChunks)
    {
        for (size_t k = 0; k < m_pages.size(); ++k) {
            m_pages[k].firstChunk = k * m_pageChunks;
            m_pages[k].endChunk = std::min<uint64_t>(m_chunks, (k + 1) * m_pageChunks);
        }
    }

    void Run(ScanSummary& sum, std::vector<StoreHeader>& storeHeaders, uint64_t& storesDropped);

private:
    // Where a page's own records take over from the scanner of a page before it.
    struct Handover {
        size_t record = 0;       // the page's first record that counts
        uint64_t candidates = 0; // candidates its scanner had seen by then
        bool operator==(const Handover&) const = default;
    };
    // Sector starts first, first + 512, ..., last, each passed with nothing open and the same hand-over.
    // A page of zeros or of text without mail is one run: the table grows with what the page holds, not
    // with its size, so a sweep of a large disk keeps a few entries per page.
    struct QuietRun {
        uint64_t first = 0;
        uint64_t last = 0;
        Handover at;
    };
    struct MadeAt {
        uint64_t opened = 0;
        uint64_t line = 0;
        Handover at;
    };
    enum class State { kIdle, kRunning, kScanned };
    class CRecorder;
    class CFollower;

    struct Page {
        uint64_t firstChunk = 0;
        uint64_t endChunk = 0;
        State state = State::kIdle;       // guarded by m_lock
        std::atomic<bool> scanned{false}; // its tables are final
        std::unique_ptr<CBlockScanner> scanner;
        std::unique_ptr<CBlockScanner::ISync> sync;
        std::vector<MailItemPtr> records; // made by its scanner, in order
        std::vector<QuietRun> quiet;       // phase one: sector starts passed with nothing open, ascending
        std::vector<MadeAt> made;          // phase one: records made with no older one open, by line
        std::vector<FailedRead> failed;    // phase one's reads of the page
        uint64_t failedPieces = 0;
        std::unique_ptr<CDbxBlockIndex> index;
        std::unique_ptr<CStoreFinder> stores;
        // The chunk the scanner goes on with: `next` holds chunk `nextChunk`, its first `nextHeld` sectors
        // read (and the margin's changes of the step before kept).
        std::unique_ptr<uint8_t[]> cur;
        std::unique_ptr<uint8_t[]> next;
        // The page's first chunk as phase one read it, before its scanner could cut anything out: the
        // scanner of the page before reads it again to hand over, most often no further, and a source
        // that is slow to read (a disk, a throttled image) is not read twice for it.
        std::unique_ptr<uint8_t[]> head;
        std::atomic<bool> headReady{false};
        uint64_t nextChunk = 0;
        uint64_t nextHeld = 0;
        uint64_t sweptTo = 0; // chunks up to this one were swept by its scanner
        bool stopped = false;
        bool released = false; // passed by the stream: buffers and hand-over tables freed (m_lock)
        // Hand-over (guarded by m_lock until fixDone).
        bool fixStarted = false;
        bool fixDone = false;
        size_t syncPage = SIZE_MAX; // the page whose records follow, or none (source end or stop)
        Handover syncAt;
        bool dropLast = false;      // its last record is the following page's record syncAt.record
        uint64_t candidatesEnd = 0;
    };

    [[nodiscard]] uint64_t ChunkSectors(uint64_t c) const
    {
        return std::min<uint64_t>(kChunkSectors, m_totalSectors - c * kChunkSectors);
    }
    [[nodiscard]] size_t PageOf(uint64_t bytePos) const
    {
        return static_cast<size_t>(bytePos / (uint64_t{kChunkSectors} * kSectorSize * m_pageChunks));
    }
    void Worker();
    void PhaseOne(size_t k);
    void HandOver(size_t k);
    void EnsureScanned(size_t j);
    void Release(size_t j);
    static void DropHead(Page& pg)
    {
        pg.headReady.store(false, std::memory_order_relaxed);
        pg.head.reset();
    }
    // Reads sectors [from, to) of chunk c into buf; failed pieces read as zeros. `owner` records the
    // failures and indexes the bytes (phase one of the chunk's page); other reads are repeats.
    void Read(uint8_t* buf, uint64_t c, uint64_t from, uint64_t to, Page* owner);
    // Scans chunk c (held in pg.next, or its margin only) with pg's scanner and holds chunk c + 1's margin.
    // `owner` is the page whose phase one reads chunk c; with `inPage`, chunk c + 1 is that page's too.
    void Step(Page& pg, uint64_t c, bool inPage, Page* owner);

    ScanContext& m_ctx;
    std::atomic<int>& m_stop;
    ISectorSource& m_source;
    IScanHost& m_host;
    CDbxBlockIndex& m_index;
    const unsigned m_threads;
    const uint64_t m_totalSectors;
    const uint64_t m_chunks;
    const uint64_t m_pageChunks;
    std::vector<Page> m_pages;
    const bool m_concurrentReads = m_source.ConcurrentReads();
    std::mutex m_readLock; // image libraries read through one handle
    std::mutex m_lock;
    std::condition_variable m_cv;
    size_t m_idleFrom = 0;   // pages before it are not idle
    size_t m_owner = 0;      // the page whose scanner holds the stream; the number of pages once it ended
    std::atomic<uint64_t> m_swept{0}; // sectors swept in phase one, for progress
    bool m_outOfMemory = false;
};

// Phase one: notes where the page's scanner could take over from another.
class CParallelSweep::CRecorder : public CBlockScanner::ISync {
public:
    CRecorder(Page& pg, uint64_t endByte) : m_pg(pg), m_end(endByte) {}
    bool Quiet(uint64_t pos) override
    {
        if (pos < m_end) {
            const Handover at{m_pg.records.size(), m_pg.scanner->Candidates()};
            if (!m_pg.quiet.empty() && m_pg.quiet.back().last + kSectorSize == pos && m_pg.quiet.back().at == at)
                m_pg.quiet.back().last = pos;
            else
                m_pg.quiet.push_back({pos, pos, at});
        }
        return false;
    }
    bool Made(uint64_t opened, uint64_t line) override
    {
        if (line < m_end)
            m_pg.made.push_back({opened, line, {m_pg.records.size() - 1, m_pg.scanner->Candidates()}});
        return false;
    }

private:
    Page& m_pg;
    uint64_t m_end;
};

// The hand-over: looks for the state of a later page's scanner at the same point.
class CParallelSweep::CFollower : public CBlockScanner::ISync {
public:
    CFollower(CParallelSweep& sweep, size_t self) : m_sweep(sweep), m_self(self) {}
    bool Quiet(uint64_t pos) override
    {
        Page* pg = Later(pos);
        if (!pg)
            return false;
        auto it = std::upper_bound(pg->quiet.begin(), pg->quiet.end(), pos,
                                   [](uint64_t p, const QuietRun& r) { return p < r.first; });
        if (it == pg->quiet.begin())
            return false;
        --it;
        if (pos > it->last || (pos - it->first) % kSectorSize != 0)
            return false;
        Found(pos, it->at, false);
        return true;
    }
    bool Made(uint64_t opened, uint64_t line) override
    {
        Page* pg = Later(line);
        if (!pg)
            return false;
        auto it = std::lower_bound(pg->made.begin(), pg->made.end(), line,
                                   [](const MadeAt& m, uint64_t l) { return m.line < l; });
        for (; it != pg->made.end() && it->line == line; ++it)
            if (it->opened == opened) {
                Found(line, it->at, true);
                return true;
            }
        return false;
    }

    size_t page = SIZE_MAX;
    Handover at;
    bool made = false;

private:
    Page* Later(uint64_t pos)
    {
        const size_t j = m_sweep.PageOf(pos);
        if (j <= m_self || j >= m_sweep.m_pages.size() || !m_sweep.m_pages[j].scanned.load(std::memory_order_acquire))
            return nullptr;
        return &m_sweep.m_pages[j];
    }
    void Found(uint64_t pos, Handover h, bool byRecord)
    {
        page = m_sweep.PageOf(pos);
        at = h;
        made = byRecord;
    }
    CParallelSweep& m_sweep;
    size_t m_self;
};

void CParallelSweep::Read(uint8_t* buf, uint64_t c, uint64_t from, uint64_t to, Page* owner)
{
    const uint64_t first = c * kChunkSectors;
    if (!owner) {
        // A repeat of a page's first chunk: the copy its phase one kept.
        const Page& pg = m_pages[PageOf(first * kSectorSize)];
        if (c == pg.firstChunk && pg.headReady.load(std::memory_order_acquire)) {
            std::memcpy(buf + from * kSectorSize, pg.head.get() + from * kSectorSize,
                        static_cast<size_t>((to - from) * kSectorSize));
            return;
        }
    }
    // Pieces lie where the one-thread reader puts them, so a failure zeroes the same sectors.
    for (uint64_t s = from; s < to;) {
        const uint64_t n = std::min<uint64_t>(kPieceSectors - s % kPieceSectors, to - s);
        uint8_t* at = buf + s * kSectorSize;
        bool ok;
        int code;
        {
            std::unique_lock<std::mutex> lock(m_readLock, std::defer_lock);
            if (!m_concurrentReads)
                lock.lock();
            errno = 0;
            ok = m_source.ReadSectors(at, n * kSectorSize, first + s);
            code = errno; // a short read leaves errno alone
        }
        if (!ok) {
            std::memset(at, 0, n * kSectorSize);
            if (owner) {
                ++owner->failedPieces;
                std::string error = code ? std::strerror(code) : "short read";
                FailedRead* last = owner->failed.empty() ? nullptr : &owner->failed.back();
                if (last && last->firstSector + last->sectors == first + s && last->error == error)
                    last->sectors += n;
                else
                    owner->failed.push_back({first + s, n, std::move(error)});
            }
        }
        // While the piece is still in this core's cache, before a scanner can cut block headers out of it.
        if (owner) {
            owner->index->Feed(ByteView{at, static_cast<size_t>(n * kSectorSize)}, (first + s) * kSectorSize);
            owner->stores->Feed(at, static_cast<size_t>(n * kSectorSize), (first + s) * kSectorSize);
        }
        s += n;
    }
}

void CParallelSweep::Step(Page& pg, uint64_t c, bool inPage, Page* owner)
{
    const uint64_t sectors = ChunkSectors(c);
    if (pg.nextChunk != c || pg.nextHeld < sectors) {
        // The rest of a chunk of which only the margin was read: read right before it is scanned, so that
        // the scanner finds it in this core's cache.
        const uint64_t from = pg.nextChunk == c ? pg.nextHeld : 0;
        Read(pg.next.get(), c, from, sectors, owner);
    }
    std::swap(pg.cur, pg.next);
    const size_t bytes = static_cast<size_t>(sectors * kSectorSize);
    size_t margin = 0;
    pg.nextChunk = c + 1;
    pg.nextHeld = 0;
    if (c + 1 < m_chunks) {
        const uint64_t following = ChunkSectors(c + 1);
        margin = std::min<size_t>(kChunkMargin, following * kSectorSize);
        // Only the margin now; the rest of the chunk when its turn comes.
        const uint64_t want = (margin + kSectorSize - 1) / kSectorSize;
        Read(pg.next.get(), c + 1, 0, want, inPage ? owner : nullptr);
        pg.nextHeld = want;
        // A block header that runs over the page's end is indexed by the page it begins in.
        if (!inPage && owner)
            owner->index->Feed(ByteView{pg.next.get(), kDbxHeaderSize - 4},
                               (c + 1) * kChunkSectors * uint64_t{kSectorSize});
        std::memcpy(pg.cur.get() + bytes, pg.next.get(), margin);
    }
    pg.scanner->ScanBlock(ByteView{pg.cur.get(), bytes + margin}, bytes, c * kChunkSectors);
    if (margin)
        std::memcpy(pg.next.get(), pg.cur.get() + bytes, margin);
}

void CParallelSweep::PhaseOne(size_t k)
{
    Page& pg = m_pages[k];
    const size_t slot = size_t{kChunkSectors} * kSectorSize + kChunkMargin;
    pg.cur.reset(new (std::nothrow) uint8_t[slot]());
    pg.next.reset(new (std::nothrow) uint8_t[slot]());
    pg.index = std::make_unique<CDbxBlockIndex>();
    pg.stores = std::make_unique<CStoreFinder>();
    if (!pg.cur || !pg.next) {
        std::lock_guard<std::mutex> lock(m_lock);
        m_outOfMemory = true;
        pg.stopped = true;
        pg.sweptTo = pg.firstChunk;
        return;
    }
    // The page's records stay with the page until the hand-overs say which of them are listed.
    pg.scanner = std::make_unique<CBlockScanner>([&pg](MailItemPtr item) { pg.records.push_back(std::move(item)); },
                                                 &m_stop);
    pg.scanner->SetHeaderStarts(!m_ctx.Options().traceOnly);
    pg.sync = std::make_unique<CRecorder>(pg, pg.endChunk * kChunkSectors * uint64_t{kSectorSize});
    pg.scanner->SetSync(pg.sync.get());
    Read(pg.next.get(), pg.firstChunk, 0, ChunkSectors(pg.firstChunk), &pg);
    if (pg.firstChunk > 0) {
        const size_t bytes = static_cast<size_t>(ChunkSectors(pg.firstChunk) * kSectorSize);
        pg.head.reset(new (std::nothrow) uint8_t[bytes]);
        if (pg.head) {
            std::memcpy(pg.head.get(), pg.next.get(), bytes);
            pg.headReady.store(true, std::memory_order_release);
        }
    }
    pg.nextChunk = pg.firstChunk;
    pg.nextHeld = ChunkSectors(pg.firstChunk);
    uint64_t c = pg.firstChunk;
    for (; c < pg.endChunk && !m_stop.load(); ++c) {
        Step(pg, c, c + 1 < pg.endChunk, &pg);
        if (m_stop.load())
            break; // the scanner may have left the chunk half done
        m_swept.fetch_add(ChunkSectors(c));
        m_cv.notify_all(); // progress
    }
    pg.sweptTo = c;
    pg.stopped = c < pg.endChunk;
    pg.scanner->SetSync(nullptr);
}

void CParallelSweep::EnsureScanned(size_t j)
{
    std::unique_lock<std::mutex> lock(m_lock);
    if (m_pages[j].state == State::kIdle) {
        m_pages[j].state = State::kRunning;
        lock.unlock();
        PhaseOne(j);
        lock.lock();
        m_pages[j].state = State::kScanned;
        m_pages[j].scanned.store(true, std::memory_order_release);
        m_cv.notify_all();
        return;
    }
    m_cv.wait(lock, [&] { return m_pages[j].state == State::kScanned; });
}

void CParallelSweep::HandOver(size_t k)
{
    Page& pg = m_pages[k];
    if (!pg.scanner || pg.stopped)
        return;
    CFollower follower(*this, k);
    pg.scanner->SetSync(&follower);
    uint64_t c = pg.endChunk;
    for (; c < m_chunks && !m_stop.load(); ++c) {
        const size_t j = PageOf(c * kChunkSectors * uint64_t{kSectorSize});
        EnsureScanned(j);
        if (j > k + 1 && c == m_pages[j].firstChunk) {
            // The page before was swept through without meeting its scanner: it is no one's.
            std::lock_guard<std::mutex> lock(m_lock);
            Release(j - 1);
        }
        Step(pg, c, true, nullptr);
        if (pg.scanner->Synced() || m_stop.load())
            break;
    }
    pg.scanner->SetSync(nullptr);
    if (pg.scanner->Synced()) {
        pg.syncPage = follower.page;
        pg.syncAt = follower.at;
        pg.dropLast = follower.made;
        pg.sweptTo = c;
    } else if (c >= m_chunks && !m_stop.load()) {
        // The last message of a source ends with the source.
        pg.scanner->EndCurrentRecord();
        pg.sweptTo = c;
    } else {
        pg.stopped = true;
        pg.sweptTo = c;
    }
    pg.candidatesEnd = pg.scanner->Candidates();
    pg.cur.reset();
    pg.next.reset();
}

void CParallelSweep::Release(size_t j)
{
    // The caller holds m_lock, and page j lies behind the stream: no scanner reads its tables or buffers.
    Page& pg = m_pages[j];
    if (pg.state != State::kScanned || pg.released)
        return;
    pg.released = true;
    DropHead(pg);
    pg.cur.reset();
    pg.next.reset();
    std::vector<QuietRun>().swap(pg.quiet);
    std::vector<MadeAt>().swap(pg.made);
}

void CParallelSweep::Worker()
{
    std::unique_lock<std::mutex> lock(m_lock);
    for (;;) {
        if (m_stop.load() || m_outOfMemory || m_owner >= m_pages.size())
            break;
        // The hand-over of the page whose scanner holds the stream comes first, so that records reach the
        // list in order as early as they can. Only that page's scanner hands over: a page the stream passes
        // by is no one's, and its scanner going on through the source as well would sweep it twice.
        Page& own = m_pages[m_owner];
        if (!own.fixStarted && own.state == State::kScanned &&
            (m_owner + 1 == m_pages.size() || m_pages[m_owner + 1].state == State::kScanned)) {
            const size_t fix = m_owner;
            own.fixStarted = true;
            lock.unlock();
            if (fix + 1 < m_pages.size())
                HandOver(fix);
            else if (own.scanner && !own.stopped)
                own.scanner->EndCurrentRecord(), own.candidatesEnd = own.scanner->Candidates();
            lock.lock();
            own.fixDone = true;
            const size_t next = own.syncPage == SIZE_MAX ? m_pages.size() : own.syncPage;
            for (size_t j = fix + 1; j < next; ++j)
                Release(j);
            // The hand-over into page `next` is done: no one reads its first chunk again.
            if (next < m_pages.size())
                DropHead(m_pages[next]);
            m_owner = next;
            m_cv.notify_all();
            continue;
        }
        // Phase one a few pages ahead of the stream at most, so that pages waiting for their hand-over hold
        // a bounded number of chunk buffers however the stream advances.
        m_idleFrom = std::max(m_idleFrom, m_owner);
        while (m_idleFrom < m_pages.size() && m_pages[m_idleFrom].state != State::kIdle)
            ++m_idleFrom;
        if (m_idleFrom < m_pages.size() && m_idleFrom < m_owner + m_threads + 2) {
            const size_t k = m_idleFrom;
            m_pages[k].state = State::kRunning;
            lock.unlock();
            PhaseOne(k);
            lock.lock();
            m_pages[k].state = State::kScanned;
            m_pages[k].scanned.store(true, std::memory_order_release);
            if (k < m_owner)
                Release(k);
            m_cv.notify_all();
            continue;
        }
        m_cv.wait(lock);
    }
    m_cv.notify_all();
}

void CParallelSweep::Run(ScanSummary& sum, std::vector<StoreHeader>& storeHeaders, uint64_t& storesDropped)
{
    std::vector<std::thread> workers;
    workers.reserve(m_threads);
    for (unsigned t = 0; t < m_threads; ++t)
        workers.emplace_back([this] { Worker(); });

    // Records reach the list, the host and the counters here, on the scan thread, in source order, as
    // each page's hand-over is done.
    const RecordSink list = m_ctx.Sink(&m_host);
    size_t k = 0;
    Handover from;
    bool ended = false;
    // Takes page k's records when its hand-over is done (the caller holds m_lock or the workers are gone).
    auto takeNext = [&]() {
        Page& pg = m_pages[k];
        if (!pg.fixDone || (pg.syncPage == SIZE_MAX && pg.stopped))
            return false;
        const size_t end = std::max(from.record, pg.records.size() - (pg.dropLast ? 1 : 0));
        for (size_t i = from.record; i < end; ++i)
            list(pg.records[i]);
        sum.candidates += pg.candidatesEnd - from.candidates;
        if (pg.syncPage == SIZE_MAX) {
            ended = true;
            sum.sectorsRead = m_totalSectors;
        } else {
            k = pg.syncPage;
            from = pg.syncAt;
        }
        return true;
    };
    {
        uint64_t shown = UINT64_MAX;
        std::unique_lock<std::mutex> lock(m_lock);
        while (!ended && k < m_pages.size()) {
            const uint64_t swept = std::min(m_swept.load(), m_totalSectors);
            if (swept != shown) {
                shown = swept;
                m_ctx.CurSector() = swept;
                m_host.ChunkStarted(swept);
            }
            if (takeNext())
                continue;
            if (m_stop.load() || m_outOfMemory)
                break;
            m_cv.wait_for(lock, std::chrono::milliseconds(200));
        }
    }
    for (auto& w : workers)
        w.join();
    while (!ended && k < m_pages.size() && takeNext()) {
    }
    if (m_outOfMemory)
        sum.error = "out of memory for the chunk buffers";
    if (!ended && k < m_pages.size()) {
        // Stopped: the scanner that had the stream keeps what it found up to where it stopped.
        Page& pg = m_pages[k];
        if (pg.scanner) {
            pg.scanner->EndCurrentRecord();
            for (size_t i = from.record; i < pg.records.size(); ++i)
                list(pg.records[i]);
            sum.candidates += pg.scanner->Candidates() - from.candidates;
            sum.sectorsRead = std::min(m_totalSectors, pg.sweptTo * kChunkSectors);
        } else {
            sum.sectorsRead = std::min(m_totalSectors, pg.firstChunk * kChunkSectors);
        }
    }
    sum.stopped = m_stop.load() != 0 || !ended;

    // Records that were not taken (made before another page's scanner handed over, or past a stop) end
    // with the page's share of them.
    for (Page& pg : m_pages) {
        pg.scanner.reset();
        pg.sync.reset();
        pg.records.clear();
    }
    // The index and the failed reads, page by page in source order, as far as the sweep got.
    for (Page& pg : m_pages) {
        if (pg.firstChunk * kChunkSectors >= sum.sectorsRead)
            break;
        if (pg.index)
            for (size_t i = 0; i < pg.index->Size(); ++i) {
                const DbxBlockEntry& e = pg.index->At(i);
                if (!m_index.Add(e.Position(), e.self, e.DataLength(), e.next))
                    break;
            }
        if (pg.stores) {
            for (const StoreHeader& h : pg.stores->Headers()) {
                if (storeHeaders.size() < kMaxStoresPerScan)
                    storeHeaders.push_back(h);
                else
                    ++storesDropped;
            }
            storesDropped += pg.stores->Dropped();
            pg.stores.reset();
        }
        sum.failedPieces += pg.failedPieces;
        for (FailedRead f : pg.failed) {
            if (f.firstSector >= sum.sectorsRead)
                break;
            f.sectors = std::min(f.sectors, sum.sectorsRead - f.firstSector);
            if (!sum.failedReads.empty() &&
                sum.failedReads.back().firstSector + sum.failedReads.back().sectors == f.firstSector &&
                sum.failedReads.back().error == f.error)
                sum.failedReads.back().sectors += f.sectors;
            else
                sum.failedReads.push_back(std::move(f));
        }
        pg.index.reset();
    }
}

} // namespace

ScanSummary RunScan(ScanContext& ctx, ISectorSource& source, IScanHost& host)
{
    ScanSummary sum;
    sum.opened = true;
    InitEncodeTypes();

    const ScanOptions& options = ctx.Options();
    std::atomic<int>& stop = ctx.StopToken();
    host.ResetFolderTree();
    const uint64_t total = source.GetSectorCount();
    sum.sectors = total;
    ctx.BeginRun(total);
    host.ScanStarted(total);

    CDbxBlockIndex index;
    const unsigned threads = SweepThreads(options.threads);
    const uint64_t chunks = (total + kChunkSectors - 1) / kChunkSectors;
    const uint32_t pageChunks = std::max<uint32_t>(options.pageChunks, 1);
    // Outlook data files, by their header at a sector start, in source order.
    std::vector<StoreHeader> storeHeaders;
    uint64_t storesDropped = 0;
    if (threads > 1 && chunks > pageChunks) {
        CParallelSweep(ctx, source, host, index, threads, pageChunks, total).Run(sum, storeHeaders, storesDropped);
    } else {
        CStoreFinder stores;
        SweepOneThread(ctx, source, host, index, stores, sum);
        storeHeaders = stores.Headers();
        storesDropped = stores.Dropped();
    }
    sum.dbxBlocks = index.Size();
    sum.dbxIndexCapped = index.Capped();

    // The messages of .dbx files, rebuilt from their block chains, replace the sweep's records of them.
    if (!sum.stopped && index.Size() > 0) {
        const auto t0 = std::chrono::steady_clock::now();
        ChainPassResult pass;
        auto found = RunDbxChainPass(source, index, &stop, &host, &pass, options.traceOnly);
        sum.stopped = pass.stopped;
        if (!pass.stopped) {
            CBlockDataReader blockReader(source);
            const ChainMergeResult merged = MergeChainRecords(
                ctx.Records(), std::move(found), &host,
                [&](uint64_t pos) { return SweepRecordInScannedChain(index, pass.scanned, blockReader, pos); });
            sum.chainRecords = pass.records;
            sum.chainAdded = merged.added;
            sum.chainReplaced = merged.replaced + merged.dropped;
            ctx.g_nMailCount() = static_cast<int>(ctx.Records().Size());
            ctx.g_nChainAdded() = static_cast<int>(merged.added);
        }
        index.Clear();
        sum.chainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // Outlook data files keep their mail as properties, which the sweep cannot see: each is read after it.
    if (!sum.stopped && !storeHeaders.empty()) {
        StorePassResult pass = RunStorePass(source, storeHeaders, storesDropped, &host, &stop, ctx.Sink(&host));
        sum.stopped = sum.stopped || pass.stopped;
        sum.stores = std::move(pass.stores);
        sum.storesDropped = pass.dropped;
        sum.storeRecords = pass.records;
        sum.storeSeconds = pass.seconds;
    }
    // Nothing to place, nothing to read: a scan that found no message costs no file-system walk.
    if (!sum.stopped && options.fsLocation && ctx.Records().Size() > 0)
        LocateRecords(ctx, source, total, host, sum);
    sum.records = ctx.Records().Size();
    ctx.EndRun();
    host.ScanEnded();
    return sum;
}

int ScanThreadProc(ScanContext& ctx, IScanHost* host, ScanSummary* summary)
{
    IScanHost fallback;
    IScanHost& h = host ? *host : fallback;
    CDisk disk;
    if (!disk.Open(ctx.Source())) {
        ctx.StopToken() = 0;
        h.ScanOpenFailed(disk.LastError());
        if (summary) {
            *summary = ScanSummary();
            summary->error = disk.LastError();
        }
        return 0;
    }
    ScanSummary s = RunScan(ctx, disk, h);
    s.imageFormat = disk.ImageFormat();
    if (summary)
        *summary = s;
    return 0;
}

} // namespace vellox
