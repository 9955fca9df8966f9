// The chain pass: after the sweep, the indexed .dbx blocks are linked into chains by their self and next
// offsets, the data of each chain is joined and scanned as one text with a fresh block scanner, and the
// records found replace the sweep's records of the same messages.
//
// Why: a .dbx file stores a message as a chain of blocks that need not lie in order or next to each other
// (interleaved in an intact file, scattered over the disk once the file is deleted). Only the next offsets
// say which block follows which.
//
// Bounds: a chain never uses a block twice, a block belongs to one chain at most, and a chain holds at most
// kMaxChainBytes of data, so forged next offsets (loops, a million blocks pointing at one, endless chains)
// cost time and memory linear in the number of indexed blocks.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "scan/blockindex.h"
#include "scan/mailitem.h"

namespace vellox {

class ISectorSource;
class IScanHost;

// Longest chain followed, in bytes of data; the rest of a longer chain is scanned as a chain of its own.
constexpr uint64_t kMaxChainBytes = 96ull * 1024 * 1024;

struct DbxChains {
    struct Chain {
        uint32_t first = 0;  // position in `order` of the chain's first block
        uint32_t count = 0;  // blocks
        bool broken = false; // the last block's next offset is not 0, yet no unused block has that offset
    };
    std::vector<uint32_t> order; // index entries, chain after chain, each chain in its order
    std::vector<Chain> chains;   // ordered by the source position of their first block, heads first
};

// Links each indexed block to the block whose self offset is its next offset. When several blocks have
// that self offset (several mailbox files, old copies), the one at the same distance on the source as in
// the file wins (both lie in one intact file), then the nearest after the block, then the nearest before.
// A block that several blocks link to stays with the first chain that reaches it. Chains start at blocks
// that no link reaches; blocks left over (loops) start chains of their own. Empty when stopped.
DbxChains BuildDbxChains(const CDbxBlockIndex& index, const std::atomic<int>* stop,
                         uint64_t maxChainBytes = kMaxChainBytes);

// Reads byte ranges of a source through a few cached 16 KiB windows: the blocks of a chain mostly lie
// near each other, and are far smaller than a sector read worth a system call each.
class CBlockDataReader {
public:
    explicit CBlockDataReader(ISectorSource& source);
    ~CBlockDataReader();
    CBlockDataReader(const CBlockDataReader&) = delete;
    CBlockDataReader& operator=(const CBlockDataReader&) = delete;

    // Copies `len` bytes from source byte `pos` to `out`. False when the range is not inside the source or
    // a read failed (the bytes that could not be read come back as zeros).
    bool Read(uint64_t pos, size_t len, uint8_t* out);

private:
    struct Window;
    Window* Load(uint64_t start);

    ISectorSource& m_source;
    uint64_t m_sourceBytes = 0;
    uint64_t m_clock = 0;
    std::vector<std::unique_ptr<Window>> m_windows;
};

struct ChainPassResult {
    uint64_t indexedBlocks = 0;
    bool indexCapped = false;
    uint64_t chains = 0;
    uint64_t brokenChains = 0;
    uint64_t records = 0; // records found in chains
    bool stopped = false;
    // Per index entry: its chain may hold a message and was scanned. The chain pass then speaks for every
    // line in the block's data.
    std::vector<bool> scanned;
};

// Whether source byte `pos` lies in the data of an indexed block whose chain was scanned.
bool InScannedBlock(const CDbxBlockIndex& index, const std::vector<bool>& scanned, uint64_t pos);

// Whether a header block that begins at source byte `start` runs into the header of an indexed block of a
// scanned chain: no empty line and no byte that stored mail never holds lie between them. The sweep then
// joined bytes before a block (slack, another file) to the block's message.
bool RunsIntoScannedBlock(const CDbxBlockIndex& index, const std::vector<bool>& scanned, CBlockDataReader& reader,
                          uint64_t start);

// Whether the sweep's record that opens at `start` is spoken for by the chain pass: its opening line lies
// in a scanned block (or 16 bytes behind one, where the sweep cut the block's header), or its header
// block runs into one.
bool SweepRecordInScannedChain(const CDbxBlockIndex& index, const std::vector<bool>& scanned,
                               CBlockDataReader& reader, uint64_t start);

// Scans the joined data of every chain with a fresh block scanner, whose records go to this pass alone
// (they stay out of the front end and the record store until they are merged). Each record found gets its
// chain and the source position of its opening line. Records are returned in chain order. `traceOnly`:
// only a trace line opens a message, as in the sweep. The host hears only how far the pass has come.
std::vector<MailItemPtr> RunDbxChainPass(ISectorSource& source, const CDbxBlockIndex& index,
                                         const std::atomic<int>* stop, IScanHost* host,
                                         ChainPassResult* result = nullptr, bool traceOnly = false);

struct ChainMergeResult {
    size_t replaced = 0; // records of the sweep replaced by a chain record of the same message
    size_t added = 0;    // chain records of messages the sweep had no record of
    size_t dropped = 0;  // records of the sweep in a scanned chain that no chain record matched
};

// Merges the chain records into the record store `list`: a record of the sweep whose opening line is where a
// chain record's is (or 16 bytes behind it, where the sweep cut a block header out in front of the line)
// is deleted and the chain record takes its place; the others are added. A record of the sweep that no
// chain record matches, yet that a scanned chain speaks for (`inScannedChain`, given its start), joined
// bytes of different messages that merely lay next to each other, and is deleted too. The list ends up ordered by
// start. When anything changes, the host first drops every record (ResetFolderTree) and then receives the
// merged list again (AddMailToInbox), so no front end keeps a deleted record.
ChainMergeResult MergeChainRecords(CMailItemList& list, std::vector<MailItemPtr> chainRecords, IScanHost* host,
                                   const std::function<bool(uint64_t)>& inScannedChain = {});

} // namespace vellox
