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
#include <chrono>
#include <cstring>
#include <memory>
#include <new>

namespace vellox {

std::string g_strDataSource;
std::atomic<int> g_bStopScan{0};
std::atomic<int> g_bScanning{0};
std::atomic<int> g_bUnsaved{0};
std::atomic<uint64_t> g_nCurSector{0};
std::atomic<uint64_t> g_nTotalSectors{0};
std::atomic<int> g_nMailCount{0};
std::atomic<int> g_bTraceOnly{0};
std::atomic<int> g_nChainAdded{0};
std::atomic<int> g_bNoFsLocation{0};

const char16_t kNoSubjectText[] = u"（无主题）";

std::u16string BuildStatusText()
{
    const std::string text = "找到 " + std::to_string(g_nMailCount.load()) + " 封邮件\r\n正在处理 " +
                             std::to_string(g_nCurSector.load()) + " 块，总共 " +
                             std::to_string(g_nTotalSectors.load()) + " 个块";
    return FromUtf8(text);
}

namespace {

// Where each record lies in the partitions and file systems, read once after the sweep. A record of a .dbx
// chain names the file of its first block, and spans files when its blocks lie in several.
void LocateRecords(ISectorSource& source, uint64_t sectors, IScanHost& host, ScanSummary& sum)
{
    const auto t0 = std::chrono::steady_clock::now();
    host.SetStatusText(FromUtf8("找到 " + std::to_string(g_nMailCount.load()) + " 封邮件\r\n正在读取文件系统…"));
    CFsIndex::Progress progress;
    progress.stop = &g_bStopScan;
    progress.filesSeen = [&host](uint64_t files) { host.FileSystemProgress(files); };
    host.FileSystemProgress(0);
    auto index = std::make_shared<CFsIndex>(CFsIndex::Build(source, sectors * kSectorSize, progress));
    for (tagMailItem* rec : g_arrMailItem.All()) {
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

ScanSummary RunScan(ISectorSource& source, IScanHost& host)
{
    ScanSummary sum;
    sum.opened = true;
    InitEncodeTypes();

    host.ResetFolderTree();
    ClearMailItems();
    const uint64_t total = source.GetSectorCount();
    sum.sectors = total;
    g_bUnsaved = 0;
    g_bScanning = 1;
    g_nCurSector = 0;
    g_nTotalSectors = total;
    g_nMailCount = 0;
    g_nChainAdded = 0;
    g_pCurMail = nullptr;
    host.ScanStarted(total);

    // Chunks are read ahead on a reader thread. Each chunk is scanned with a margin: the first bytes of the
    // next chunk, copied behind it and copied back afterwards, so that the scanner's changes to them (cut
    // block headers) carry over. The .dbx block index is built on the reader thread from each chunk as
    // read: before the scanner cuts block headers out of it, and on the other core rather than in the
    // scanner's way. Failed pieces are indexed as the zeros they read as.
    CDbxBlockIndex index;
    CStoreFinder stores; // Outlook data files, by their header at a sector start
    auto readerPtr = std::make_unique<CChunkReader>(
        source, total, kChunkSectors, kPieceSectors, kChunkMargin, g_bStopScan, 4,
        [&index, &stores](const uint8_t* data, size_t bytes, uint64_t offset) {
            index.Feed(ByteView{const_cast<uint8_t*>(data), bytes}, offset);
            stores.Feed(data, bytes, offset);
        });
    CChunkReader& reader = *readerPtr;
    if (!reader.Allocated())
        sum.error = "out of memory for the chunk buffers";

    CBlockScanner scanner(&host, &g_bStopScan);
    scanner.SetHeaderStarts(g_bTraceOnly.load() == 0);
    for (uint64_t c = 0; reader.Allocated() && !g_bStopScan.load(); ++c) {
        CChunkReader::Chunk* chunk = reader.Acquire(c);
        if (!chunk)
            break;
        const uint64_t p = chunk->firstSector;
        host.ChunkStarted(p);
        g_nCurSector = p;
        const size_t bytes = static_cast<size_t>(chunk->sectors * kSectorSize);
        CChunkReader::Chunk* next = reader.Acquire(c + 1);
        const size_t margin = next ? std::min<size_t>(kChunkMargin, next->sectors * kSectorSize) : 0;
        if (margin)
            std::memcpy(chunk->data + bytes, next->data, margin);
        host.SetStatusText(BuildStatusText());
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
    sum.stopped = g_bStopScan.load() != 0;

    // The last message of a source ends with the source.
    scanner.EndCurrentRecord();
    sum.candidates = scanner.Candidates();
    sum.dbxBlocks = index.Size();
    sum.dbxIndexCapped = index.Capped();

    // The messages of .dbx files, rebuilt from their block chains, replace the sweep's records of them.
    if (!sum.stopped && index.Size() > 0) {
        const auto t0 = std::chrono::steady_clock::now();
        ChainPassResult pass;
        auto found = RunDbxChainPass(source, index, &g_bStopScan, &host, &pass);
        sum.stopped = pass.stopped;
        if (!pass.stopped) {
            CBlockDataReader blockReader(source);
            const ChainMergeResult merged = MergeChainRecords(
                std::move(found), &host,
                [&](uint64_t pos) { return SweepRecordInScannedChain(index, pass.scanned, blockReader, pos); });
            sum.chainRecords = pass.records;
            sum.chainAdded = merged.added;
            sum.chainReplaced = merged.replaced + merged.dropped;
            g_nChainAdded = static_cast<int>(merged.added);
            host.SetStatusText(FromUtf8("找到 " + std::to_string(g_nMailCount.load()) + " 封邮件\r\n邮箱块链补回 " +
                                        std::to_string(merged.added) + " 封"));
        }
        index.Clear();
        sum.chainSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    }
    // Outlook data files keep their mail as properties, which the sweep cannot see: each is read after it.
    if (!sum.stopped && !stores.Headers().empty()) {
        StorePassResult pass = RunStorePass(source, stores.Headers(), stores.Dropped(), &host, &g_bStopScan);
        sum.stopped = sum.stopped || pass.stopped;
        sum.stores = std::move(pass.stores);
        sum.storesDropped = pass.dropped;
        sum.storeRecords = pass.records;
        sum.storeSeconds = pass.seconds;
    }
    // Nothing to place, nothing to read: a scan that found no message costs no file-system walk.
    if (!sum.stopped && !g_bNoFsLocation.load() && g_arrMailItem.Size() > 0)
        LocateRecords(source, total, host, sum);
    sum.records = g_arrMailItem.Size();
    g_nCurSector = 0;
    g_nTotalSectors = 0;
    g_bScanning = 0;
    g_bStopScan = 0;
    g_pCurMail = nullptr;
    host.SetStatusText(u"");
    host.ScanEnded();
    return sum;
}

int ScanThreadProc(IScanHost* host, ScanSummary* summary)
{
    IScanHost fallback;
    IScanHost& h = host ? *host : fallback;
    CDisk disk;
    if (!disk.Open(g_strDataSource)) {
        g_bStopScan = 0;
        h.ScanOpenFailed(disk.LastError());
        if (summary) {
            *summary = ScanSummary();
            summary->error = disk.LastError();
        }
        return 0;
    }
    ScanSummary s = RunScan(disk, h);
    s.imageFormat = disk.ImageFormat();
    if (summary)
        *summary = s;
    return 0;
}

} // namespace vellox
