#include "export/reread.h"
#include "mime/encodedword.h"
#include "mime/headerblock.h"
#include "mime/linereader.h"
#include "mime/maildate.h"
#include "mime/mimeparams.h"
#include "mime/partwalker.h"
#include "scan/chainpass.h"
#include "scan/formats.h"
#include "scan/lines.h"
#include "scan/mailitem.h"
#include "scan/scanrun.h"
#include "source/disk.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

namespace vellox {

namespace {

bool Stopped(const std::atomic<int>* stop)
{
    return stop && stop->load(std::memory_order_relaxed) != 0;
}

ByteView ViewOf(const ByteString& s)
{
    return ByteView{reinterpret_cast<uint8_t*>(const_cast<char*>(s.data())), s.size()};
}

const uint8_t* Bytes(const ByteString& s)
{
    return reinterpret_cast<const uint8_t*>(s.data());
}

// How far from the recorded position the opening trace line is looked for: a .dbx block header cut in
// front of it may have moved it by its own size.
constexpr size_t kOwnSlack = 32;
// Header lines walked back over above the opening trace line, at most.
constexpr size_t kMaxWalkBackLines = 1000;
// Longest line looked at when walking back; RFC 5322 allows 998 bytes.
constexpr size_t kMaxBackLine = 4096;

bool LineHasBinary(const uint8_t* d, const LineSpan& l)
{
    return FindBinaryByte(d, l.start, l.start + l.length) < l.start + l.length;
}

// An mbox envelope line: "From " and a sender, as mail stores on Unix begin each message.
bool IsMboxFromLine(const uint8_t* d, const LineSpan& l)
{
    return l.length > 5 && std::memcmp(d + l.start, "From ", 5) == 0;
}

std::string_view LineText(const ByteString& s, const LineSpan& l)
{
    return std::string_view(s.data() + l.start, l.length);
}

// Whether the header lines in [from, to) hold a From, To or Date value that differs from the record's.
// Only the first value of each counts, as in the record.
bool ContradictsRecord(const ByteString& j, size_t from, size_t to, const tagMailItem& rec)
{
    bool contradicts = false;
    bool seenFrom = false, seenTo = false, seenDate = false;
    ForEachHeaderField(Bytes(j), to, from, [&](std::string_view name, std::string_view value) {
        ByteString v(value);
        if (!seenFrom && FieldNameIs(name, "from")) {
            seenFrom = true;
            DecodeHeaderValue(v);
            contradicts |= v != rec.strFrom;
        } else if (!seenTo && FieldNameIs(name, "to")) {
            seenTo = true;
            DecodeHeaderValue(v);
            contradicts |= v != rec.strTo;
        } else if (!seenDate && FieldNameIs(name, "date")) {
            seenDate = true;
            NormalizeMailDate(v);
            contradicts |= v != rec.strDate;
        }
        return !contradicts;
    });
    return contradicts;
}

// Field names that begin messages, for telling where a header line starts inside random bytes.
bool IsTopFieldName(std::string_view name)
{
    static constexpr std::string_view kNames[] = {
        "return-path", "received", "delivered-to", "envelope-to", "message-id", "from", "to", "cc",
        "date", "subject", "mime-version", "content-type", "reply-to", "sender", "dkim-signature",
        "authentication-results", "arc-seal", "x-"};
    for (std::string_view n : kNames)
        if (n.back() == '-' ? StartsWithNoCase(name, n) : FieldNameIs(name, n))
            return true;
    return false;
}

// Where a header line begins in [from, to), the bytes of a line behind binary bytes; `fallback` when none
// does. Random bytes hold printable and 8-bit bytes too, so only a field whose name is one that begins
// messages counts: anything that merely looks like a field ("<:") is taken for noise.
size_t HeaderStartBehindNoise(const ByteString& j, size_t from, size_t to, size_t fallback)
{
    for (size_t t = from; t < to; ++t) {
        size_t colon = 0;
        if (IsHeaderFieldName(std::string_view(j.data() + t, to - t), &colon) &&
            IsTopFieldName(std::string_view(j.data() + t, colon)))
            return t;
    }
    return fallback;
}

// The first byte of the message whose opening trace line is at `own`: the header lines directly above it
// belong to it when what stands above them clearly ends something else. Otherwise the message is taken
// from its trace line, so that it never begins with a piece of whatever lay before it.
size_t WalkBackToStart(const JoinedWindow& w, size_t own, const tagMailItem& rec)
{
    const ByteString& j = w.bytes;
    const uint8_t* d = Bytes(j);
    size_t c = own;
    bool keep = false;
    for (size_t n = 0; n < kMaxWalkBackLines; ++n) {
        // The start of a .dbx block's data or of a sector: files begin there, so the header lines above
        // it end a message's header only when they are not header lines themselves.
        const bool fileStart = c == 0 || w.BeginsBlock(c) || w.SourceOffset(c) % kSectorSize == 0;
        if (c == 0) {
            keep = true;
            break;
        }
        const LineSpan above = ReadLineBefore(d, c, kMaxBackLine);
        if (above.eol == 0) {
            // No line end right before c: binary bytes (slack, another file) end there, or c is mid-line.
            keep = fileStart || IsBinaryByte(d[c - 1]);
            break;
        }
        if (above.Empty()) {
            keep = true;
            break;
        }
        // Binary bytes in the line above end whatever lay there (slack, a Foxmail separator); a header
        // line may begin right behind them without a line end of its own.
        size_t lastBinary = SIZE_MAX;
        for (size_t i = above.start + above.length; i > above.start; --i)
            if (IsBinaryByte(d[i - 1])) {
                lastBinary = i - 1;
                break;
            }
        if (lastBinary != SIZE_MAX) {
            c = HeaderStartBehindNoise(j, lastBinary + 1, above.start + above.length, c);
            keep = true;
            break;
        }
        if (above.length >= kMaxBackLine) {
            keep = fileStart;
            break;
        }
        const std::string_view text = LineText(j, above);
        if (IsHeaderFieldName(text) || text[0] == ' ' || text[0] == '\t') {
            c = above.start;
            continue;
        }
        keep = fileStart || IsMboxFromLine(d, above);
        break;
    }
    if (!keep || c == own)
        return own;
    // The block must begin with a field, not with the continuation of a field above it.
    if (d[c] == ' ' || d[c] == '\t')
        return own;
    if (ContradictsRecord(j, c, own, rec))
        return own;
    return c;
}

struct TopHeader {
    ByteString boundary;
    bool base64 = false;
    size_t bodyStart = 0;
};

// Content-Type and Content-Transfer-Encoding from the whole top header block, however they are written:
// with or without a space after the colon, parameters on folded lines, above or below the trace lines.
TopHeader ReadTopHeader(const ByteString& j, size_t begin, size_t limit)
{
    TopHeader h;
    bool typeSeen = false, encodingSeen = false;
    const HeaderBlockEnd e =
        ForEachHeaderField(Bytes(j), limit, begin, [&](std::string_view name, std::string_view value) {
            if (!typeSeen && FieldNameIs(name, "content-type")) {
                typeSeen = true;
                const MimeFieldValue ct = ParseMimeFieldValue(value);
                if (ct.token.rfind("multipart/", 0) == 0) {
                    h.boundary = ct.Get("boundary");
                    if (h.boundary.size() > kMaxBoundary)
                        h.boundary.clear();
                }
            } else if (!encodingSeen && FieldNameIs(name, "content-transfer-encoding")) {
                encodingSeen = true;
                const MimeFieldValue te = ParseMimeFieldValue(value);
                h.base64 = te.token == "base64";
            }
            return true;
        });
    h.bodyStart = e.bodyStart;
    return h;
}

// Where the message whose body begins at `body` ends, in j[0, limit).
size_t FindMessageEnd(const ByteString& j, size_t body, size_t limit, const TopHeader& h,
                      const std::atomic<int>* stop, bool& reachedEnd)
{
    const uint8_t* d = Bytes(j);
    const ByteView v = ViewOf(j);
    reachedEnd = false;
    bool base64Seen = false;
    size_t p = body;
    while (p < limit) {
        if (Stopped(stop))
            return p;
        const LineSpan l = ReadLine(d, limit, p);
        if (LineHasBinary(d, l))
            return l.start; // slack or another file's data: the message ended with the line before
        if (l.eol == 0) {
            // The data ends inside this line: the message may go on past the window.
            reachedEnd = true;
            return l.End();
        }
        // An mbox envelope line begins the next message, unless a multipart is open, whose forwarded
        // messages may carry theirs.
        if (h.boundary.empty() && IsMboxEnvelope(j.data() + l.start, l.length))
            return l.start;
        if (!h.boundary.empty()) {
            // Only the outermost close delimiter ends a multipart message; trace lines inside it belong to
            // forwarded messages and bounces. Empty lines after the close are still the message's.
            if (DelimiterAt(v, l.start, l.length, h.boundary) == Delimiter::kClose) {
                size_t e = l.End();
                for (;;) {
                    const LineSpan t = ReadLine(d, limit, e);
                    if (!t.Empty() || t.eol == 0)
                        break;
                    e = t.End();
                }
                return e;
            }
        } else if (h.base64) {
            // A single-part base64 body ends with its last base64 line and the empty lines behind it.
            if (IsBase64Line(j.data() + l.start, l.length))
                base64Seen = true;
            else if (!l.Empty() && base64Seen)
                return l.start;
            else if (!l.Empty() && IsTraceLineAt(v, l.start))
                return l.start;
        } else if (IsTraceLineAt(v, l.start)) {
            return l.start; // a new message begins
        }
        p = l.End();
    }
    reachedEnd = true;
    return limit;
}

// A message rebuilt from its .dbx block chain: the data of exactly its chain's blocks, in chain order, from
// some way above the block that holds the opening line (for the header lines above it) to the chain's end.
bool ReReadChain(const tagMailItem& rec, ISectorSource& source, const std::atomic<int>* stop, ByteString& text,
                 MessageExtent* extent)
{
    const tagDbxChainRef& ref = *rec.pDbxChain;
    const DbxBlockList& chain = *ref.chain;
    const uint64_t startByte = rec.StartByte();
    size_t own = SIZE_MAX;
    for (size_t k = 0; k < chain.size() && own == SIZE_MAX; ++k)
        if (startByte >= chain[k].first + kDbxHeaderSize && startByte < chain[k].first + kDbxHeaderSize + chain[k].second)
            own = k;
    if (own == SIZE_MAX)
        return true;
    size_t first = own;
    for (uint64_t back = 0; first > 0 && back < kLookBehind;)
        back += chain[--first].second;

    CBlockDataReader reader(source);
    JoinedWindow w;
    std::vector<size_t> segmentBlock; // the chain block of each segment
    bool broken = ref.broken;
    uint8_t block[kDbxHeaderSize + kDbxBlockRoom];
    size_t ownAt = SIZE_MAX;
    for (size_t k = first; k < chain.size(); ++k) {
        if (Stopped(stop))
            return true;
        const auto [pos, length] = chain[k];
        // The block must still be the one the scan found; a source that changed (or another source) ends
        // the chain there.
        DbxBlockHeader h;
        if (!reader.Read(pos, kDbxHeaderSize + length, block) ||
            !ReadDbxBlockHeader(ByteView{block, kDbxHeaderSize + length}, 0, &h) || h.dataLength != length) {
            broken = true;
            break;
        }
        if (k == own)
            ownAt = w.bytes.size() + static_cast<size_t>(startByte - pos - kDbxHeaderSize);
        if (length == 0)
            continue;
        w.segments.push_back({w.bytes.size(), pos + kDbxHeaderSize, length, true});
        segmentBlock.push_back(k);
        w.bytes.append(reinterpret_cast<const char*>(block + kDbxHeaderSize), length);
    }
    w.chainEnds.push_back(w.bytes.size());
    size_t b = 0, e = 0;
    bool reachedEnd = false;
    if (ownAt == SIZE_MAX || !FindMessageBounds(w, ownAt, rec, stop, b, e, reachedEnd))
        return true;
    text.assign(w.bytes, b, e - b);
    if (extent) {
        extent->offset = w.SourceOffset(b);
        extent->length = text.size();
        extent->dbxChain = true;
        extent->chainBroken = broken && e == w.bytes.size();
        auto segmentOf = [&](size_t pos) {
            return static_cast<size_t>(std::upper_bound(w.segments.begin(), w.segments.end(), pos,
                                                        [](size_t p, const JoinedWindow::Segment& s) { return p < s.at; }) -
                                       w.segments.begin()) - 1;
        };
        const size_t from = segmentBlock[segmentOf(b)];
        const size_t to = segmentBlock[segmentOf(e - 1)];
        extent->blocks.assign(chain.begin() + static_cast<long>(from), chain.begin() + static_cast<long>(to) + 1);
    }
    return true;
}

} // namespace

uint64_t JoinedWindow::SourceOffset(size_t pos) const
{
    auto it = std::upper_bound(segments.begin(), segments.end(), pos,
                               [](size_t p, const Segment& s) { return p < s.at; });
    if (it == segments.begin())
        return segments.empty() ? pos : segments.front().source;
    --it;
    return it->source + (pos - it->at);
}

size_t JoinedWindow::PositionOf(uint64_t offset) const
{
    for (const auto& s : segments) {
        if (offset < s.source)
            return s.at; // inside left-out bytes: the next kept byte
        if (offset < s.source + s.length)
            return s.at + static_cast<size_t>(offset - s.source);
    }
    return SIZE_MAX;
}

bool JoinedWindow::BeginsBlock(size_t pos) const
{
    auto it = std::lower_bound(segments.begin(), segments.end(), pos,
                               [](const Segment& s, size_t p) { return s.at < p; });
    return it != segments.end() && it->at == pos && it->block;
}

JoinedWindow JoinBlocks(const uint8_t* raw, size_t len, uint64_t sourceOffset, const std::atomic<int>* stop)
{
    JoinedWindow w;
    w.bytes.reserve(len);
    const ByteView v{const_cast<uint8_t*>(raw), len};
    auto keep = [&](size_t from, size_t to, bool block) {
        if (to <= from)
            return;
        w.segments.push_back({w.bytes.size(), sourceOffset + from, to - from, block});
        w.bytes.append(reinterpret_cast<const char*>(raw + from), to - from);
    };
    size_t run = 0; // start of the plain bytes not yet kept
    size_t i = 0;
    while (i + kDbxHeaderSize <= len) {
        if ((i & 0xFFFF) == 0 && Stopped(stop))
            break;
        DbxBlockHeader h;
        if (!ReadDbxBlockHeader(v, i, &h)) {
            i += 4;
            continue;
        }
        keep(run, i, false);
        const size_t data = i + kDbxHeaderSize;
        keep(data, std::min(len, data + h.dataLength), true);
        if (h.next == 0 && data + h.dataLength <= len)
            w.chainEnds.push_back(w.bytes.size());
        // The room behind the data is unused (or holds old bytes); the next block may follow it.
        i = std::min(len, data + kDbxBlockRoom);
        run = i;
    }
    keep(run, len, false);
    return w;
}

bool FindMessageBounds(const JoinedWindow& w, size_t own, const tagMailItem& rec, const std::atomic<int>* stop,
                       size_t& begin, size_t& end, bool& reachedEnd)
{
    const ByteString& j = w.bytes;
    const ByteView v = ViewOf(j);
    if (own >= j.size())
        return false;
    size_t at = SIZE_MAX;
    if (rec.bOpenedByHeader) {
        // Sent mail and drafts: the record's position is the first line of the header block.
        const LineSpan l = ReadLine(reinterpret_cast<const uint8_t*>(j.data()), j.size(), own, kMaxBackLine);
        if (IsHeaderFieldName(std::string_view(j.data() + own, l.length)))
            at = own;
    } else {
        // The recorded position, or the nearest trace line around it.
        for (size_t d = 0; d <= kOwnSlack && at == SIZE_MAX; ++d) {
            if (own + d < j.size() && MatchKeyword(v, own + d, kReceived))
                at = own + d;
            else if (d > 0 && d <= own && MatchKeyword(v, own - d, kReceived))
                at = own - d;
        }
    }
    if (at == SIZE_MAX)
        return false;

    begin = rec.bOpenedByHeader ? at : WalkBackToStart(w, at, rec);
    // A .dbx chain's end is the message's end.
    size_t limit = j.size();
    bool chainEnd = false;
    auto ce = std::upper_bound(w.chainEnds.begin(), w.chainEnds.end(), at);
    if (ce != w.chainEnds.end()) {
        limit = *ce;
        chainEnd = true;
    }
    const TopHeader h = ReadTopHeader(j, begin, limit);
    // A byte that no message holds inside the header ends the message there too, at the line end before it.
    const uint8_t* d = reinterpret_cast<const uint8_t*>(j.data());
    const size_t bad = FindBinaryByte(d, begin, h.bodyStart);
    if (bad < h.bodyStart) {
        size_t e = bad;
        while (e > begin && d[e - 1] != '\n')
            --e;
        end = e;
        reachedEnd = false;
        return end > begin;
    }
    end = FindMessageEnd(j, h.bodyStart, limit, h, stop, reachedEnd);
    if (chainEnd && end == limit)
        reachedEnd = false;
    return end > begin;
}

bool ReReadMessage(const tagMailItem& rec, ISectorSource* source, const std::atomic<int>* stop, ByteString& text,
                   MessageExtent* extent)
{
    text.clear();
    if (extent)
        *extent = MessageExtent();
    std::unique_ptr<CDisk> own;
    if (!source) {
        own = std::make_unique<CDisk>();
        if (!own->Open(g_strDataSource))
            return false;
        source = own.get();
    }
    if (rec.pDbxChain)
        return ReReadChain(rec, *source, stop, text, extent);
    uint64_t attachments = 0;
    {
        std::lock_guard<std::mutex> lock(rec.m_lock);
        auto add = [&](const AttachmentArray* a) {
            if (a)
                for (const auto& x : *a)
                    attachments = std::min(attachments + x.nSize, kMaxAttachmentSum);
        };
        add(rec.pAttachments.get());
        add(rec.pPendingAttachments.get());
    }
    const uint64_t startByte = rec.StartByte();
    const uint64_t first = (startByte > kLookBehind ? startByte - kLookBehind : 0) / kSectorSize;
    const uint64_t sectors = source->GetSectorCount();
    const uint64_t available = sectors > first ? (sectors - first) * kSectorSize : 0;
    const uint64_t lead = startByte - first * kSectorSize;
    uint64_t window = (lead + 2 * attachments + kBaseReadWindow + kSectorSize - 1) / kSectorSize * kSectorSize;

    for (;;) {
        const uint64_t len = std::min(window, available);
        if (len == 0)
            return true;
        std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[len]);
        if (!raw)
            return false;
        uint64_t o = 0;
        for (; o < len && !Stopped(stop); o += 65536) {
            const uint64_t n = std::min<uint64_t>(65536, len - o);
            // A failed read leaves zeros where the source could not read (the slice is zeroed first, and a
            // source zero-fills its damaged ranges) and keeps the bytes around them, so a message beside a
            // bad sector is still found whole. Zeros, which no message holds, end the search.
            std::memset(raw.get() + o, 0, n);
            (void)source->ReadSectors(raw.get() + o, n, first + o / kSectorSize);
        }
        const uint64_t got = std::min(o, len);
        const JoinedWindow w = JoinBlocks(raw.get(), got, first * kSectorSize, stop);
        raw.reset();
        const size_t pos = w.PositionOf(startByte);
        size_t b = 0, e = 0;
        bool reachedEnd = false;
        if (pos == SIZE_MAX || !FindMessageBounds(w, pos, rec, stop, b, e, reachedEnd))
            return true;
        // The message runs on past the window: its attachment sizes were wrong or missing. Read further.
        const bool more = got < available;
        if (reachedEnd && more && window < kMaxReadWindow && !Stopped(stop)) {
            window = std::min(window * 4, kMaxReadWindow);
            continue;
        }
        text.assign(w.bytes, b, e - b);
        if (extent) {
            extent->offset = w.SourceOffset(b);
            extent->length = text.size();
            extent->truncated = reachedEnd && more && !Stopped(stop);
        }
        return true;
    }
}

} // namespace vellox
