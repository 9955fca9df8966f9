/*
 * Links the indexed .dbx blocks into chains, scans each chain's joined data as one text, and folds
 * the records found into the sweep's record list. BuildDbxChains gives each block at most one
 * successor by matching its next offset against other blocks' self offsets, then walks chains from
 * blocks no link reaches. RunDbxChainPass reads each chain through a CBlockDataReader window
 * cache, skips chains without a "date:" token, scans the rest, and maps the first record's text
 * position back to a source byte. The scanned flags it leaves in ChainPassResult feed
 * InScannedBlock, RunsIntoScannedBlock and SweepRecordInScannedChain, which MergeChainRecords can
 * use to drop sweep records.
 */
#include "scan/chainpass.h"
#include "scan/blockscanner.h"
#include "scan/formats.h"
#include "scan/scanhost.h"
#include "source/disk.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <numeric>

namespace vellox {

namespace {

// Marks a block without a successor in succ, and is what ChooseSuccessor returns when no block
// qualifies.
constexpr uint32_t kNone = 0xFFFFFFFFu;
// A header block that the scanner reads: kMaxHeaderSectors sectors.
constexpr uint64_t kMaxHeaderBytes = kMaxHeaderSectors * kSectorSize;

// A null stop pointer means the work can never be stopped; a relaxed load is enough because the
// flag is only polled.
bool Stopped(const std::atomic<int>* stop)
{
    return stop && stop->load(std::memory_order_relaxed) != 0;
}

// The successor of block i among the blocks [lo, hi) of the self-offset order (self offset << 32 | entry
// number, all with self offset equal to i's next offset, so in source order), or kNone.
uint32_t ChooseSuccessor(const CDbxBlockIndex& index, uint32_t i, const uint64_t* lo, const uint64_t* hi)
{
    const DbxBlockEntry& e = index.At(i);
    const uint64_t pos = e.Position();
    // Clears the entry number from the first key, leaving the self offset every key in [lo, hi)
    // shares, so that self | i compares with them: self offset 0x2000 and entry 7 give
    // 0x2000'00000007.
    const uint64_t self = *lo >> 32 << 32;
    auto entry = [](uint64_t key) { return static_cast<uint32_t>(key); };
    // Both blocks in one intact file: they lie as far apart on the source as in the file.
    const int64_t delta = static_cast<int64_t>(e.next) - static_cast<int64_t>(e.self);
    // A delta of zero (a block naming its own offset) skips this test, and a negative delta larger
    // than the position would point before the source start. A block at source byte 1,000,000 with
    // self 0x400 and next 0x800 looks for a block at 1,001,024.
    if (delta != 0 && (delta > 0 || pos >= static_cast<uint64_t>(-delta))) {
        const uint64_t want = pos + static_cast<uint64_t>(delta);
        // Searching by position works because within one self offset the keys are ordered by entry
        // number, and entry numbers follow source order.
        const uint64_t* it = std::lower_bound(
            lo, hi, want, [&](uint64_t key, uint64_t w) { return index.At(entry(key)).Position() < w; });
        // Only an exact position match counts, and i is never taken as its own successor.
        if (it != hi && index.At(entry(*it)).Position() == want && entry(*it) != i)
            return entry(*it);
    }
    // Entries are numbered in source order, so the nearest after is the first number above i.
    const uint64_t* after = std::upper_bound(lo, hi, self | i);
    if (after != hi)
        return entry(*after);
    // lower_bound stops at i's key, so before - 1 holds the highest entry number below i.
    const uint64_t* before = std::lower_bound(lo, hi, self | i);
    if (before != lo)
        return entry(*(before - 1));
    // Reached when the range holds no entry but i itself.
    return kNone;
}

// Whether the text holds "Date:" in any case: every record has a Date field, whatever line opens it.
bool MayHoldRecord(const ByteString& t)
{
    static constexpr char kWord[] = "date";
    const char* d = t.data();
    const size_t n = t.size();
    // Starts at 4 so the four bytes before any colon exist; a text of four bytes or fewer returns
    // false. Any case of "date" right before a colon passes, "Update:" included, so this only
    // spares the scanner chains that cannot hold a record.
    for (size_t i = 4; i < n;) {
        const void* hit = std::memchr(d + i, ':', n - i);
        if (!hit)
            return false;
        // The colon's index is never below the previous i, so i - 4 stays inside the text.
        i = static_cast<size_t>(static_cast<const char*>(hit) - d);
        bool same = true;
        for (size_t k = 0; k < 4 && same; ++k) {
            char c = d[i - 4 + k];
            // Folds ASCII capitals to lower case by adding 32; other bytes compare unchanged.
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
            same = c == kWord[k];
        }
        if (same)
            return true;
        // Resumes after the colon so the same hit is not found again.
        ++i;
    }
    return false;
}

} // namespace

// Works in two phases: every block first gets at most one successor in succ, then chains are
// walked from heads, so the order blocks are reached in decides which chain keeps a shared
// successor.
DbxChains BuildDbxChains(const CDbxBlockIndex& index, const std::atomic<int>* stop, uint64_t maxChainBytes)
{
    DbxChains out;
    const size_t n = index.Size();
    if (n == 0)
        return out;

    // succ[i] is the entry number chosen to follow block i, or kNone.
    std::vector<uint32_t> succ(n, kNone);
    {
        // Self offset << 32 | entry number, sorted: the blocks of one self offset in source order. Plain
        // integers sort far faster than entry numbers compared through the index.
        std::vector<uint64_t> bySelf(n);
        // The key packs the self offset above the entry number, so sorting groups blocks by self
        // offset and orders each group by entry number, that is by source position.
        for (size_t i = 0; i < n; ++i)
            bySelf[i] = uint64_t{index.At(i).self} << 32 | i;
        std::sort(bySelf.begin(), bySelf.end());
        for (size_t i = 0; i < n; ++i) {
            // Checks the stop flag once every 65,536 entries; out is still empty here.
            if ((i & 0xFFFF) == 0 && Stopped(stop))
                return out;
            const uint64_t next = index.At(i).next;
            // A next offset of 0 ends a message, so the block needs no successor.
            if (next == 0)
                continue;
            // Keys whose self offset equals next form [next << 32, (next + 1) << 32): for next
            // 0x1A40, every key from 0x1A40'00000000 up to, but not including, 0x1A41'00000000.
            auto lo = std::lower_bound(bySelf.begin(), bySelf.end(), next << 32);
            auto hi = std::lower_bound(lo, bySelf.end(), (next + 1) << 32);
            if (lo == hi)
                continue;
            // The range is not empty, so dereferencing lo is valid; the raw pointers hand
            // ChooseSuccessor a plain [lo, hi).
            succ[i] = ChooseSuccessor(index, static_cast<uint32_t>(i), &*lo, &*lo + (hi - lo));
        }
    }
    // A block that some successor link points at is not a chain head.
    std::vector<bool> linked(n, false);
    for (size_t i = 0; i < n; ++i)
        if (succ[i] != kNone)
            linked[succ[i]] = true;

    // Each block is appended to order once: walk stops at a used successor, which breaks loops and
    // leaves a shared successor with the first chain that reached it.
    std::vector<bool> used(n, false);
    out.order.reserve(n);
    // Appends the head and its successors to order and one Chain to chains; it ends cleanly at
    // next offset 0 and marks the chain broken when the successor is missing, already used, or the
    // data so far has reached maxChainBytes.
    auto walk = [&](uint32_t head) {
        DbxChains::Chain c;
        c.first = static_cast<uint32_t>(out.order.size());
        uint64_t bytes = 0;
        for (uint32_t cur = head;;) {
            used[cur] = true;
            out.order.push_back(cur);
            ++c.count;
            const DbxBlockEntry& e = index.At(cur);
            bytes += e.DataLength();
            if (e.next == 0)
                break;
            const uint32_t s = succ[cur];
            // The cap is tested after the block's bytes are counted, so a chain can pass
            // maxChainBytes by its last block; the successor left unused is still linked, so only
            // the leftover loop below starts a chain at it.
            if (s == kNone || used[s] || bytes >= maxChainBytes) {
                c.broken = true;
                break;
            }
            cur = s;
        }
        out.chains.push_back(c);
    };
    for (size_t i = 0; i < n; ++i) {
        // A stop here returns an empty result and drops the chains walked so far.
        if ((i & 0xFFFF) == 0 && Stopped(stop))
            return DbxChains();
        // Heads are walked in entry order, which is source order.
        if (!linked[i] && !used[i])
            walk(static_cast<uint32_t>(i));
    }
    // What no head reached: loops, and the rest of chains cut at the length cap.
    for (size_t i = 0; i < n; ++i)
        if (!used[i])
            walk(static_cast<uint32_t>(i));
    return out;
}

// ---------------------------------------------------------------------------------------------- reader

struct CBlockDataReader::Window {
    // UINT64_MAX is not a multiple of the window size, so a window not yet loaded never matches a
    // requested start.
    uint64_t start = UINT64_MAX; // source byte of data[0]
    // Valid bytes in data; fewer than a full window only at the source's end.
    size_t bytes = 0;
    // The value of m_clock at the last hit; Load evicts the window with the smallest.
    uint64_t lastUse = 0;
    bool ok = false;
    uint8_t data[16384];
};

namespace {
constexpr size_t kWindowBytes = 16384;
constexpr size_t kWindows = 16;
} // namespace

CBlockDataReader::CBlockDataReader(ISectorSource& source)
    : m_source(source), m_sourceBytes(source.GetSectorCount() * kSectorSize)
{
}

CBlockDataReader::~CBlockDataReader() = default;

// Returns the cached window for a window-aligned start, or fills one: while fewer than kWindows
// exist a new one is allocated, after that the least recently used one is overwritten.
CBlockDataReader::Window* CBlockDataReader::Load(uint64_t start)
{
    Window* victim = nullptr;
    for (auto& w : m_windows) {
        if (w->start == start) {
            w->lastUse = ++m_clock;
            return w.get();
        }
        if (!victim || w->lastUse < victim->lastUse)
            victim = w.get();
    }
    if (m_windows.size() < kWindows) {
        m_windows.push_back(std::make_unique<Window>());
        victim = m_windows.back().get();
    }
    victim->start = start;
    // Read keeps start below m_sourceBytes, so the subtraction cannot wrap.
    victim->bytes = static_cast<size_t>(std::min<uint64_t>(kWindowBytes, m_sourceBytes - start));
    victim->lastUse = ++m_clock;
    victim->ok = m_source.ReadSectors(victim->data, victim->bytes, start / kSectorSize);
    // Zeros stand in for the unreadable bytes, and ok stays false in the cache, so later reads of
    // this window report failure without trying the source again.
    if (!victim->ok)
        std::memset(victim->data, 0, victim->bytes);
    return victim;
}

bool CBlockDataReader::Read(uint64_t pos, size_t len, uint8_t* out)
{
    // Written as a subtraction so that pos + len cannot overflow; a zero len inside the source
    // returns true without loading a window.
    if (pos > m_sourceBytes || len > m_sourceBytes - pos)
        return false;
    bool ok = true;
    while (len > 0) {
        // Each step copies from one window: pos 16,380 and len 10 take 4 bytes from the window at
        // 0, then 6 from the window at 16,384.
        const uint64_t start = pos / kWindowBytes * kWindowBytes;
        Window* w = Load(start);
        const size_t off = static_cast<size_t>(pos - start);
        // off is below w->bytes because pos stays below the source end while len is positive.
        const size_t n = std::min(len, w->bytes - off);
        std::memcpy(out, w->data + off, n);
        // One failed window makes the whole read report failure, though every byte is still
        // copied.
        ok &= w->ok;
        out += n;
        pos += n;
        len -= n;
    }
    return ok;
}

// ------------------------------------------------------------------------------------------- the pass

std::vector<MailItemPtr> RunDbxChainPass(ISectorSource& source, const CDbxBlockIndex& index,
                                         const std::atomic<int>* stop, IScanHost* host, ChainPassResult* result,
                                         bool traceOnly)
{
    ChainPassResult r;
    r.indexedBlocks = index.Size();
    r.indexCapped = index.Capped();
    std::vector<MailItemPtr> out;
    const DbxChains chains = BuildDbxChains(index, stop);
    r.chains = chains.chains.size();
    // One flag per index entry, set for each chain that passes the "date:" filter.
    r.scanned.assign(index.Size(), false);
    CBlockDataReader reader(source);
    ByteString text, copy;
    std::vector<size_t> starts; // position in `text` of each block's data
    std::vector<MailItemPtr> found; // the records of the chain being scanned
    auto lastStatus = std::chrono::steady_clock::now();

    for (size_t ci = 0; ci < chains.chains.size(); ++ci) {
        if (Stopped(stop)) {
            r.stopped = true;
            break;
        }
        const DbxChains::Chain& c = chains.chains[ci];
        r.brokenChains += c.broken;
        // The clock is read only every 256 chains, and progress goes out at most every 250 ms.
        if (host && (ci & 255) == 0) {
            const auto now = std::chrono::steady_clock::now();
            if (now - lastStatus > std::chrono::milliseconds(250)) {
                lastStatus = now;
                host->PhaseProgress(ScanPhase::kChains, ci, chains.chains.size());
            }
        }
        const uint32_t* blocks = chains.order.data() + c.first;
        size_t total = 0;
        // starts holds prefix sums of the data lengths: lengths 500, 300 and 200 give starts 0,
        // 500, 800 and a total of 1,000.
        starts.resize(c.count);
        for (uint32_t k = 0; k < c.count; ++k) {
            starts[k] = total;
            total += index.At(blocks[k]).DataLength();
        }
        text.resize(total);
        for (uint32_t k = 0; k < c.count; ++k) {
            const DbxBlockEntry& e = index.At(blocks[k]);
            // Read returns false without writing for a range outside the source, so the block is
            // zeroed here; a failed read inside the source is zeroed too.
            if (!reader.Read(e.DataPosition(), e.DataLength(), reinterpret_cast<uint8_t*>(text.data() + starts[k])))
                std::memset(text.data() + starts[k], 0, e.DataLength()); // outside the source: no message there
        }
        // A chain that fails the filter is neither scanned nor marked, so sweep records in its
        // blocks are kept.
        if (!MayHoldRecord(text))
            continue;
        for (uint32_t k = 0; k < c.count; ++k)
            r.scanned[blocks[k]] = true;
        // The scanner cuts what looks like a block header out of the text in place; then it scans a copy,
        // so that positions in the text stay the chain's.
        ByteView view{reinterpret_cast<uint8_t*>(text.data()), text.size()};
        // The copy is made only when a header-like block is present; other chains are scanned in
        // text directly.
        if (HoldsDbxBlockHeader(view)) {
            copy = text;
            view.data = reinterpret_cast<uint8_t*>(copy.data());
        }
        found.clear();
        {
            // The scanner lives in this scope only, so each chain starts with fresh state and its
            // records reach found alone.
            CBlockScanner scanner([&found](MailItemPtr item) { found.push_back(std::move(item)); }, stop);
            scanner.SetHeaderStarts(!traceOnly);
            scanner.ScanBlock(view, view.size, 0);
            // Flushes a record still open at the end of the text into found.
            scanner.EndCurrentRecord();
        }
        if (found.empty())
            continue;
        auto list = std::make_shared<DbxBlockList>();
        list->reserve(c.count);
        for (uint32_t k = 0; k < c.count; ++k) {
            const DbxBlockEntry& e = index.At(blocks[k]);
            list->emplace_back(e.Position(), e.DataLength());
        }
        // A chain is one message: the first record found in it is that message; later ones are messages
        // forwarded or quoted inside it, which its saved file holds anyway.
        found.resize(1);
        for (auto& rec : found) {
            // The scanner saw the chain as a source of its own: its start is a position in the text.
            const uint64_t q = rec->StartByte();
            // A record starting at or past the end of the text has no block to map to and is left
            // out.
            if (q >= total)
                continue;
            // upper_bound finds the first block starting after q, so the one before holds q: with
            // starts 0, 500, 800, q = 650 gives k = 1 and a source byte 150 past block 1's data. A
            // zero-length block shares its start with the next, and upper_bound passes over it.
            const size_t k = static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), q) - starts.begin()) - 1;
            const uint64_t src = index.At(blocks[k]).DataPosition() + (q - starts[k]);
            rec->nStartSector = src / kSectorSize;
            rec->nStartOffset = static_cast<uint16_t>(src % kSectorSize);
            rec->pDbxChain = std::make_unique<tagDbxChainRef>(tagDbxChainRef{list, c.broken});
            out.push_back(std::move(rec));
        }
    }
    r.records = out.size();
    if (result)
        *result = r;
    return out;
}

bool InScannedBlock(const CDbxBlockIndex& index, const std::vector<bool>& scanned, uint64_t pos)
{
    // The last entry whose header begins at or before pos - 16.
    if (pos < kDbxHeaderSize)
        return false;
    // lo ends one past the last entry whose data starts at or before pos, which needs the index
    // ordered by position.
    size_t lo = 0, hi = index.Size();
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (index.At(mid).DataPosition() <= pos)
            lo = mid + 1;
        else
            hi = mid;
    }
    if (lo == 0)
        return false;
    const DbxBlockEntry& e = index.At(lo - 1);
    // Only that one entry is checked; a scanned vector shorter than the index, an empty one
    // included, counts the missing entries as not scanned.
    return lo - 1 < scanned.size() && scanned[lo - 1] && pos < e.DataPosition() + e.DataLength();
}

bool RunsIntoScannedBlock(const CDbxBlockIndex& index, const std::vector<bool>& scanned, CBlockDataReader& reader,
                          uint64_t start)
{
    // The first indexed header at or after start.
    size_t lo = 0, hi = index.Size();
    // lo ends at the first entry whose header starts at or after start.
    while (lo < hi) {
        const size_t mid = lo + (hi - lo) / 2;
        if (index.At(mid).Position() < start)
            lo = mid + 1;
        else
            hi = mid;
    }
    // False when no header follows start or when that block's chain was not scanned.
    if (lo == index.Size() || lo >= scanned.size() || !scanned[lo])
        return false;
    const uint64_t header = index.At(lo).Position();
    // header is at or after start, so the subtraction cannot wrap; a header farther away than one
    // header block is not reached.
    if (header - start > kMaxHeaderBytes)
        return false;
    // The bytes between start and the header: empty when start is the header itself, which then
    // counts as running into it.
    ByteString bytes(static_cast<size_t>(header - start), '\0');
    if (!reader.Read(start, bytes.size(), reinterpret_cast<uint8_t*>(bytes.data())))
        return false;
    const uint8_t* d = reinterpret_cast<const uint8_t*>(bytes.data());
    if (FindBinaryByte(d, 0, bytes.size()) < bytes.size())
        return false;
    // A blank line, as LF LF or LF CR LF, would end the header block before it reached the scanned
    // block.
    return bytes.find("\n\r\n") == ByteString::npos && bytes.find("\n\n") == ByteString::npos;
}

bool SweepRecordInScannedChain(const CDbxBlockIndex& index, const std::vector<bool>& scanned,
                               CBlockDataReader& reader, uint64_t start)
{
    // The tests run cheapest first; only the last reads the source.
    return InScannedBlock(index, scanned, start) ||
           (start >= kDbxHeaderSize && InScannedBlock(index, scanned, start - kDbxHeaderSize)) ||
           RunsIntoScannedBlock(index, scanned, reader, start);
}

ChainMergeResult MergeChainRecords(CMailItemList& list, std::vector<MailItemPtr> chainRecords, IScanHost* host,
                                   const std::function<bool(uint64_t)>& inScannedChain)
{
    ChainMergeResult m;
    // Without chain records the list and the host stay untouched.
    if (chainRecords.empty())
        return m;
    auto byStart = [](const MailItemPtr& a, const MailItemPtr& b) {
        return a->StartByte() < b->StartByte();
    };
    // find below needs the chain records sorted by start.
    std::stable_sort(chainRecords.begin(), chainRecords.end(), byStart);
    std::vector<bool> matched(chainRecords.size(), false);
    auto find = [&](uint64_t start) -> size_t {
        auto it = std::lower_bound(chainRecords.begin(), chainRecords.end(), start,
                                   [](const MailItemPtr& a, uint64_t s) { return a->StartByte() < s; });
        if (it != chainRecords.end() && (*it)->StartByte() == start)
            return static_cast<size_t>(it - chainRecords.begin());
        return SIZE_MAX;
    };

    // Takes every record out of the list; each one ends up in merged or dropped.
    std::vector<MailItemPtr> sweep = list.TakeFrom(0);
    std::vector<MailItemPtr> merged, dropped;
    merged.reserve(sweep.size() + chainRecords.size());
    for (auto& s : sweep) {
        const uint64_t at = s->StartByte();
        size_t k = find(at);
        // Several sweep records can match one chain record, and each counts as replaced.
        if (k == SIZE_MAX && at >= kDbxHeaderSize)
            k = find(at - kDbxHeaderSize);
        if (k != SIZE_MAX) {
            matched[k] = true;
            ++m.replaced;
            dropped.push_back(std::move(s));
        } else if (inScannedChain && inScannedChain(at)) {
            ++m.dropped;
            dropped.push_back(std::move(s));
        } else {
            merged.push_back(std::move(s));
        }
    }
    // Every chain record enters the list; only those no sweep record matched count as added.
    for (size_t k = 0; k < chainRecords.size(); ++k) {
        if (!matched[k])
            ++m.added;
        merged.push_back(std::move(chainRecords[k]));
    }
    // Stable, so at equal starts a kept sweep record stays ahead of a chain record.
    std::stable_sort(merged.begin(), merged.end(), byStart);
    // Raw pointers are gathered before ownership moves into the list, so the host can be handed
    // the records afterwards.
    std::vector<tagMailItem*> shown;
    shown.reserve(merged.size());
    for (const auto& p : merged)
        shown.push_back(p.get());
    // The front end drops every record it holds before any of them is deleted.
    if (host)
        host->ResetFolderTree();
    list.ReplaceAll(std::move(merged));
    // Dropped records are released only after the host was reset, so the host never holds one of
    // them.
    dropped.clear();
    if (host)
        for (tagMailItem* p : shown)
            host->AddMailToInbox(p);
    return m;
}

} // namespace vellox
