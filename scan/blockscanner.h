// The block scanner: walks raw source bytes chunk by chunk, finds the lines of Internet messages by their
// content, and turns them into mail records.
//
// A "Received: " line opens a candidate; the header lines after it go to the header recogniser, which
// makes a record once From, To and Date were seen; the lines after that go to the record's part walk
// until its message ends.
// All-zero sectors are passed over 512 bytes at a time, and the 16-byte block headers of .dbx files are
// cut out ahead of the lines that run across them.
//
// The header state and the walk position carry over from one chunk to the next, so a message whose header
// straddles a chunk boundary is still found. Each chunk is handed over with a margin of the bytes that
// follow it, so that lines starting near its end can be read whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "mime/partwalker.h"
#include "scan/formats.h"
#include "scan/lines.h"
#include "scan/mailitem.h"
#include "scan/scancontext.h"

namespace vellox {

// The header block of a message candidate, read field by field as its lines pass. Folded values are
// unfolded (RFC 5322 section 2.2.3); the first value of each field counts.
struct tagMailHeader {
    ByteString subject;
    ByteString from;
    ByteString to;
    ByteString cc;
    ByteString date;
    ByteString priority;
    ByteString contentType;      // the whole value, parameters included
    ByteString transferEncoding;
    ByteString disposition;
    ByteString messageId;
    ByteString boundary;         // of a multipart message, from contentType
    ByteString charset;          // from contentType
    uint64_t nStartSector = 0;   // the opening (last) trace line of the block
    uint16_t nStartOffset = 0;
    uint64_t nFirstSector = 0;   // where the block began: its size is capped from there
    uint64_t nOpenedAt = 0;      // source byte where the candidate was opened (a later trace line keeps it)
    bool bInHeader = false;
    bool bByHeader = false;      // opened by a header block without a trace line
    bool bStrict = false;        // ... inside a single-part body: it must name itself a message
    bool bNewsgroups = false;
    bool bIdentity = false;      // a Message-ID or MIME-Version field
    AttachmentArray attachments; // X-Attachment entries
    ByteString* pOpen = nullptr; // the field a folded line continues; null when none
    ByteString xAttachment;      // an X-Attachment value being read

    void Reset() { *this = tagMailHeader(); }
    [[nodiscard]] bool HasAddressAndDate() const
    {
        return HeaderRuleMakesRecord(!from.empty(), !to.empty(), !date.empty(), bNewsgroups, bIdentity, bByHeader,
                                     bStrict);
    }
};

// Bytes of the following data handed over with each chunk (lines starting in a chunk are read whole
// into it, up to this length).
constexpr size_t kChunkMargin = 64 * 1024;
// A header block may reach this many sectors past its first sector. Signature headers (ARC sets, DKIM,
// Received-SPF, X- fields of several KiB each, stacked by every relay) and long recipient lists make real
// header blocks of 100 KiB and more; a candidate that runs longer than 256 KiB is dropped.
constexpr uint64_t kMaxHeaderSectors = 512;
// The plain-text part stops collecting past this size (bytes).
constexpr size_t kMaxTextPart = 262144;
// Records whose message is still open at once: a multipart message stays open over the messages it
// forwards, so a few may be.
constexpr size_t kMaxOpenRecords = 4;

class CBlockScanner {
public:
    // Where two scanners that began at different places are in the same state from here on, so that a
    // parallel sweep can hand a message stream over from one page's scanner to the next page's. A scanner
    // calls it at every step that begins a sector with nothing open, and each time it made a record that is
    // then the only one open; a true answer stops the scanner at once (Synced()).
    class ISync {
    public:
        virtual ~ISync() = default;
        // A step begins at source byte `pos`, a sector start, with no header being read and no record open.
        virtual bool Quiet(uint64_t pos) = 0;
        // A record was made by the line at source byte `line`, of a candidate opened at source byte
        // `opened`, and every older record has ended.
        virtual bool Made(uint64_t opened, uint64_t line) = 0;
    };

    // Every record made goes to `sink` as soon as the fields the mail list shows are final; its body and
    // attachments follow while its message is read on. A null sink drops the records (benchmarks, fuzzing).
    // `stop` (may be null) is polled at every step.
    CBlockScanner(RecordSink sink, const std::atomic<int>* stop);

    // Scans one chunk. `chunk` covers the chunk's bytes followed by up to kChunkMargin bytes of what comes
    // after it on the source; lines are started only in the first pageLen bytes. The chunk's bytes may be
    // changed (block headers cut out); the margin's changes must be kept by the caller for the next chunk,
    // which begins where this one's pageLen ends.
    void ScanBlock(ByteView chunk, size_t pageLen, uint64_t firstSector);

    // Whether a message may also begin at a sector start or right behind a .dbx block header (no line end
    // before it). On by default; the benchmark measures what it costs.
    void SetExtraLineStarts(bool on) { m_extraLineStarts = on; }
    // Whether a header block without a trace line (sent mail, drafts) opens a record. On by default.
    void SetHeaderStarts(bool on) { m_headerStarts = on; }

    void SetSync(ISync* sync) { m_sync = sync; }
    // The last ScanBlock stopped because the sync said so.
    [[nodiscard]] bool Synced() const { return m_synced; }

    // "Received: " lines seen so far.
    [[nodiscard]] uint64_t Candidates() const { return m_candidates; }
    [[nodiscard]] uint64_t RecordsMade() const { return m_records; }

    tagMailHeader& Header() { return m_header; }

    // Every open record stops collecting (a byte that no message holds, or the source ends): its part walk
    // ends, its text is decoded and its attachments are merged.
    void EndCurrentRecord();

    // Header recognition: one line of a candidate's header block, without its line end.
    void ParseHeaderLine(const char* line, size_t len);
    tagMailItem* BuildMailItem();

private:
    struct OpenRecord {
        MailItemPtr item;
        std::unique_ptr<CPartWalker> walker;
        bool marked = false;        // a candidate began inside this record's body, where it may end
        CPartWalker::Mark mark;     // what the walk held there
    };

    void NewCandidate(size_t q, uint64_t firstSector);
    void DropCandidate();
    size_t HandleLine(ByteView& v, size_t q, uint64_t firstSector);
    void CommitField();
    void MakeRecord();
    void FeedOpenRecords(const char* line, size_t len, size_t eol);
    void EndRecord(size_t index);
    // Binary bytes (`bytes` of them, as far as the caller knows) stand at the current position: a record
    // whose multipart is open waits for a delimiter behind them (its walk decides); every other ends.
    void HitBinary(size_t bytes);

    // Nothing carries over from before this point but the position.
    [[nodiscard]] bool Quiescent() const
    {
        return !m_header.bInHeader && m_open.empty() && !m_prevLineField && !PrevLineQuote();
    }
    // Whether the last line handled was a quoted line or a forward marker. Only a trace line or the first
    // line of a header block asks, so the test is made when asked, on the line's bytes (still in the
    // chunk being scanned: ScanBlock answers it before it returns).
    bool PrevLineQuote() const
    {
        if (m_prevLine) {
            m_prevLineQuote = IsQuoteOrForwardLine(m_prevLine, m_prevLineLen);
            m_prevLine = nullptr;
        }
        return m_prevLineQuote;
    }
    void SetPrevLine(const char* line, size_t len)
    {
        m_prevLine = len > 0 ? line : nullptr;
        m_prevLineLen = len;
        m_prevLineQuote = false;
    }

    // Whether every byte from a little before `pos` on is as the source holds it: a cut block header
    // moves bytes up to m_movedUpTo, and the scan looks back a few bytes. Two scanners that each cut
    // other headers before `pos` read the same bytes from here on only then.
    [[nodiscard]] bool Unmoved(uint64_t pos) const { return pos >= m_movedUpTo + kDbxHeaderSize; }

    RecordSink m_sink;
    const std::atomic<int>* m_stop;
    uint64_t m_movedUpTo = 0; // source byte after the last byte a block-header cut moved
    ISync* m_sync = nullptr;
    bool m_synced = false;
    uint64_t m_linePos = 0; // source byte of the line being handled
    tagMailHeader m_header;
    std::vector<OpenRecord> m_open; // newest last
    size_t m_carry = 0; // where the walk resumes in the next chunk
    bool m_extraLineStarts = true;
    bool m_headerStarts = true;
    bool m_prevLineField = false; // the last line handled was a header field or its continuation
    mutable bool m_prevLineQuote = false; // ... a quoted line or a forward marker: a header block behind it is text
    mutable const char* m_prevLine = nullptr; // that line, while the question is not asked yet
    size_t m_prevLineLen = 0;
    uint64_t m_candidates = 0;
    uint64_t m_records = 0;
};

} // namespace vellox
