#include "export/reread.h"
#include "mime/encodedword.h"
#include "mime/headerblock.h"
#include "mime/linereader.h"
#include "mime/maildate.h"
#include "mime/mimeparams.h"
#include "mime/partwalker.h"
#include "scan/blockindex.h"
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

// Binary bytes this close together count as one damaged range. Kept small: a range must never run on over
// the text behind the damage (a delimiter, the message's end); random bytes then simply give several.
constexpr size_t kDamageGap = 16;
// Empty lines looked past behind a close delimiter for a delimiter of the same boundary.
constexpr size_t kMaxEmptyAfterClose = 8;

std::string_view LineText(const ByteString& s, const LineSpan& l)
{
    return std::string_view(s.data() + l.start, l.length);
}

// Behind a formal end (a close delimiter, the last base64 line), the empty lines are kept: mail programs
// end a message with one or more, and measured on real mail planted in slack, keeping them returns more
// messages whole than keeping one. Text there is more often another file's and is not kept.
constexpr size_t kEmptyLinesKept = 8;

// The end of the empty lines kept behind `pos`. Inside a .box file the separator bounds the message, so
// whatever stands between the formal end and the separator is the message's.
size_t EmptyLinesAfter(const uint8_t* d, size_t pos, size_t limit)
{
    const size_t bad = FindBinaryByte(d, pos, std::min(limit, pos + 4096));
    const ByteView v{const_cast<uint8_t*>(d), limit};
    if (bad < limit && bad < pos + 4096 && IsFoxmailSeparatorAt(v, bad) && (bad == pos || d[bad - 1] == '\n'))
        return bad;
    for (size_t k = 0; k < kEmptyLinesKept && pos < limit; ++k) {
        const LineSpan t = ReadLine(d, limit, pos);
        if (!t.Empty() || t.eol == 0)
            break;
        pos = t.End();
    }
    return pos;
}

// Whether the header block at `pos` makes a record, by the sweep's rule: a block opened by a trace line
// needs From, To and Date; one without a trace line needs every line up to its empty line to be a field,
// From, Date and To or Newsgroups, and inside a single-part body (`strict`) a Message-ID or MIME-Version.
bool HeaderMakesRecord(const ByteString& j, size_t pos, size_t limit, bool byHeader, bool strict)
{
    MessageHeaderFacts f;
    const HeaderBlockEnd e = ForEachHeaderField(Bytes(j), limit, pos, [&](std::string_view name, std::string_view value) {
        f.Add(name, value);
        return true;
    });
    if (byHeader && !e.emptyLine)
        return false;
    return f.MakesRecord(byHeader, strict);
}

// The first byte of a message: a .box separator or an mbox envelope line above its header block bounds it,
// even when damaged header lines (no field shape) stand between; else the first line of the header block.
size_t StoreStartAbove(const ByteString& j, size_t top)
{
    const uint8_t* d = Bytes(j);
    const ByteView v = ViewOf(j);
    size_t c = top;
    while (c > 0 && top - c < kMaxHeaderBlock) {
        if (c >= kFoxmailSeparatorSize && IsFoxmailSeparatorAt(v, c - kFoxmailSeparatorSize))
            return c;
        if (d[c - 1] != '\n')
            return top;
        const LineSpan above = ReadLineBefore(d, c, kMaxHeaderBlock);
        if (above.Empty())
            return top;
        if (IsMboxEnvelope(j.data() + above.start, above.length))
            return c;
        // The separator's own "S" CR LF ends the line above the message.
        if (above.start + above.length >= kFoxmailSeparatorSize - 2 &&
            IsFoxmailSeparatorAt(v, above.start + above.length + above.eol - kFoxmailSeparatorSize))
            return c;
        if (FindBinaryByte(d, above.start, above.start + above.length) < above.start + above.length)
            return top;
        c = above.start;
    }
    return top;
}

// The runs of binary bytes in [from, to) of `d`, as (position, length): inside a store's own bounds (a .box
// message, a .dbx chain) they are damage the message keeps, and the record says where.
// The last binary byte of the damaged run that begins with the binary byte at `x`, in d[x, to).
size_t DamageRunLast(const uint8_t* d, size_t x, size_t to)
{
    size_t last = x;
    for (;;) {
        const size_t stop = std::min(to, last + kDamageGap + 1);
        const size_t b = FindBinaryByte(d, last + 1, stop);
        if (b >= stop)
            return last;
        last = b;
    }
}

std::vector<std::pair<size_t, size_t>> BinaryRuns(const uint8_t* d, size_t from, size_t to)
{
    std::vector<std::pair<size_t, size_t>> runs;
    for (size_t x = FindBinaryByte(d, from, to); x < to; x = FindBinaryByte(d, x, to)) {
        const size_t last = DamageRunLast(d, x, to);
        runs.emplace_back(x, last + 1 - x);
        x = last + 1;
    }
    return runs;
}

// The next Foxmail separator at or after `from`, or SIZE_MAX.
size_t FindFoxmailSeparator(const ByteString& j, size_t from, size_t limit)
{
    const std::string_view sep(kFoxmailSeparator, kFoxmailSeparatorSize);
    const size_t at = std::string_view(j.data(), limit).find(sep, from);
    return at == std::string_view::npos ? SIZE_MAX : at;
}

// The end of a message of an mbox: the next envelope line behind an empty line (that empty line belongs
// to the mbox), or binary bytes where the file ended. False when neither lies in the window.
bool MboxMessageEnd(const ByteString& j, size_t begin, size_t limit, MessageBounds& out)
{
    const uint8_t* d = Bytes(j);
    size_t p = begin;
    size_t prevStart = SIZE_MAX;
    bool prevEmpty = false;
    while (p < limit) {
        const LineSpan l = ReadLine(d, limit, p);
        if (l.eol == 0)
            return false;
        if (FindBinaryByte(d, l.start, l.start + l.length) < l.start + l.length) {
            out.end = l.start;
            out.rule = EndRule::kBinaryByte;
            return true;
        }
        if (prevEmpty && IsMboxEnvelope(j.data() + l.start, l.length)) {
            out.end = prevStart;
            out.rule = EndRule::kMboxEnvelope;
            return true;
        }
        prevEmpty = l.Empty();
        prevStart = l.start;
        p = l.End();
    }
    return false;
}

// Whether a new message begins at the line `l`: its trace line, or a header block without one (sent mail)
// behind a line that is no field, either way one that makes a record.
bool NextMessageAt(const ByteString& j, const LineSpan& l, size_t limit, bool prevField, bool prevQuote,
                   bool singlePart, bool traceOnly)
{
    if (l.Empty() || prevQuote)
        return false;
    const ByteView v = ViewOf(j);
    // A trace line at a line start ends a single-part body even when the header below it is damaged:
    // servers write it only at the top of a message.
    if (IsTraceLineAt(v, l.start))
        return singlePart || HeaderMakesRecord(j, l.start, limit, false, false);
    if (prevField || traceOnly)
        return false;
    if (!IsFieldLine(LineText(j, l)))
        return false;
    return HeaderMakesRecord(j, l.start, limit, true, singlePart);
}

// The first position in [from, end) whose byte begins a sector on the source, or SIZE_MAX. Each run of
// joined bytes lies contiguously on the source, so its sector starts are found by arithmetic, not by
// looking each byte's place up (every body line passes here).
size_t NextSectorStart(const JoinedWindow& w, size_t from, size_t end)
{
    auto firstIn = [&](size_t at, size_t runEnd, uint64_t source) {
        const size_t c = at + static_cast<size_t>((kSectorSize - source % kSectorSize) % kSectorSize);
        return c < runEnd ? c : SIZE_MAX;
    };
    if (w.segments.empty())
        return firstIn(from, end, from);
    auto it = std::upper_bound(w.segments.begin(), w.segments.end(), from,
                               [](size_t p, const JoinedWindow::Segment& seg) { return p < seg.at; });
    if (it != w.segments.begin())
        --it;
    for (; it != w.segments.end() && it->at < end; ++it) {
        const size_t at = std::max(from, it->at);
        const size_t runEnd = std::next(it) == w.segments.end() ? end : std::min(end, it->at + it->length);
        if (at >= runEnd)
            continue;
        const size_t c = firstIn(at, runEnd, it->source + (at - it->at));
        if (c != SIZE_MAX)
            return c;
    }
    return SIZE_MAX;
}

// The first sector start inside the line `l` where a new message's trace line begins: text cut inside a
// line stands before a file that starts a cluster.
size_t MessageAtSectorStartIn(const JoinedWindow& w, const LineSpan& l, size_t limit)
{
    const ByteView v = ViewOf(w.bytes);
    const size_t end = l.start + l.length;
    for (size_t s = NextSectorStart(w, l.start + 1, end); s < end; s = NextSectorStart(w, s + kSectorSize - 1, end)) {
        if (IsTraceLineAt(v, s) && HeaderMakesRecord(w.bytes, s, limit, false, false))
            return s;
    }
    return SIZE_MAX;
}

// Where the message whose header block begins at `begin` ends, in j[0, limit). One walk of its parts
// decides: the close of its outermost multipart, the end of a single-part base64 body, the next message's
// first header line, an mbox envelope, binary bytes, or the end of a .dbx chain (`chainEnd`).
void FindMessageEnd(const JoinedWindow& w, size_t begin, size_t limit, bool chainEnd, bool lastWindow,
                    bool traceOnly, const std::atomic<int>* stop, MessageBounds& out)
{
    const ByteString& j = w.bytes;
    const uint8_t* d = Bytes(j);
    const ByteView v = ViewOf(j);
    const HeaderBlockEnd header = ForEachHeaderField(d, limit, begin, [](std::string_view, std::string_view) { return true; });
    CPartWalker walker(0);
    walker.BeginAtHeader();
    out.reachedEnd = false;
    out.truncated = false;
    size_t p = begin;
    size_t lastContent = begin; // end of the last line that is not empty
    size_t prevStart = SIZE_MAX;
    bool prevEmpty = false, prevField = false, prevQuote = false;
    size_t damageAt = SIZE_MAX;   // start of the line where damage the walk waits behind began
    auto finish = [&](size_t end, EndRule rule) {
        out.end = end;
        out.rule = rule;
    };
    auto endAtDamage = [&]() {
        // The multipart never went on behind the damage: the message ends before it, cut.
        while (!out.damage.empty() && out.damage.back().first >= damageAt)
            out.damage.pop_back();
        out.truncated = true;
        finish(damageAt, EndRule::kBinaryByte);
    };
    while (p < limit) {
        if (Stopped(stop)) {
            finish(p, EndRule::kNone);
            return;
        }
        const LineSpan l = ReadLine(d, limit, p);
        const size_t x = FindBinaryByte(d, l.start, l.start + l.length);
        if (x < l.start + l.length) {
            // Damage inside an open multipart (a lost sector, or another file's bytes over one) does not end
            // the message when a delimiter of its open boundary follows; the walk decides.
            const size_t last = DamageRunLast(d, x, limit);
            const bool separator = IsFoxmailSeparatorAt(v, x);
            if (p < header.bodyStart || separator || !walker.FeedBinary(last + 1 - x)) {
                if (damageAt != SIZE_MAX)
                    return endAtDamage();
                // A byte that no message holds: the message ended with the line before.
                out.truncated = walker.MultipartOpen();
                return finish(l.start, separator ? EndRule::kBoxSeparator : EndRule::kBinaryByte);
            }
            if (damageAt == SIZE_MAX)
                damageAt = l.start;
            out.damage.emplace_back(x, last + 1 - x);
            // The rest of the line behind the damage is no line of the message; binary bytes further on in
            // it are damage of their own.
            const LineSpan rest = ReadLine(d, limit, last + 1);
            if (rest.eol == 0 && rest.End() >= limit) {
                if (chainEnd || lastWindow)
                    return endAtDamage();
                out.reachedEnd = true;
                return finish(limit, EndRule::kCap);
            }
            const size_t more = FindBinaryByte(d, last + 1, rest.start + rest.length);
            p = more < rest.start + rest.length ? more : rest.End();
            prevEmpty = prevField = prevQuote = false;
            continue;
        }
        if (l.eol == 0 && l.End() >= limit) {
            // The data ends inside this line: the message may go on past the window.
            if (damageAt != SIZE_MAX) {
                if (chainEnd || lastWindow)
                    return endAtDamage();
                out.reachedEnd = true;
                return finish(limit, EndRule::kCap);
            }
            walker.Feed(j.data() + l.start, l.length, 0);
            out.reachedEnd = !chainEnd;
            out.truncated = chainEnd && walker.MultipartOpen();
            return finish(l.End(), chainEnd ? EndRule::kDbxChain : EndRule::kCap);
        }
        if (p >= header.bodyStart) {
            const bool field = IsFieldLine(LineText(j, l));
            // A new message's header ends this one, unless it stands where a part holds another message's
            // header (a forwarded message, a bounce) or behind a forward or quote line.
            const bool mayEnd = !walker.InHeaderHoldingPart() || damageAt != SIZE_MAX;
            if (mayEnd && NextMessageAt(j, l, limit, prevField, prevQuote, !walker.IsMultipart(), traceOnly)) {
                if (damageAt != SIZE_MAX)
                    return endAtDamage();
                const size_t start = WalkBackToHeaderStart(
                    d, l.start, header.bodyStart, limit, [&](size_t q) { return w.SourceOffset(q) % kSectorSize == 0; },
                    [&](size_t q) { return w.BeginsBlock(q); });
                out.truncated = walker.MultipartOpen();
                return finish(start, EndRule::kNextMessage);
            }
            if (IsMboxEnvelope(j.data() + l.start, l.length) && (prevEmpty || prevStart == SIZE_MAX) &&
                !walker.InHeaderHoldingPart()) {
                if (damageAt != SIZE_MAX)
                    return endAtDamage();
                // The empty line before the envelope belongs to the mbox (as mbox readers take it).
                out.truncated = walker.MultipartOpen();
                return finish(prevEmpty ? prevStart : l.start, EndRule::kMboxEnvelope);
            }
            const size_t atSector = MessageAtSectorStartIn(w, l, limit);
            if (atSector != SIZE_MAX && !walker.InHeaderHoldingPart()) {
                if (damageAt != SIZE_MAX)
                    return endAtDamage();
                out.truncated = walker.MultipartOpen();
                return finish(l.start, EndRule::kNextMessage);
            }
            prevField = field || (prevField && !l.Empty() && (j[l.start] == ' ' || j[l.start] == '\t'));
            prevQuote = IsQuoteOrForwardLine(j.data() + l.start, l.length);
        }
        walker.Feed(j.data() + l.start, l.length, l.eol);
        if (walker.EndedBy() == CPartWalker::EndReason::kDamage)
            return endAtDamage();
        if (damageAt != SIZE_MAX && !walker.WaitingAtDamage())
            damageAt = SIZE_MAX; // a delimiter of the open multipart came: the damage lies inside the message
        if (walker.Ended()) {
            if (walker.EndedBy() == CPartWalker::EndReason::kBase64End)
                return finish(EmptyLinesAfter(d, lastContent, limit), EndRule::kBase64End);
            // A delimiter of the same boundary behind the close: the message closed too early and goes on.
            size_t e = l.End();
            bool resumed = false;
            for (size_t k = 0; k <= kMaxEmptyAfterClose && e < limit; ++k) {
                const LineSpan t = ReadLine(d, limit, e);
                if (t.Empty() && t.eol > 0) {
                    e = t.End();
                    continue;
                }
                if (t.eol > 0 && MatchDelimiter(LineText(j, t), walker.TopBoundary()) == Delimiter::kPart)
                    resumed = walker.ResumeAfterClose();
                break;
            }
            if (!resumed)
                return finish(EmptyLinesAfter(d, l.End(), limit), EndRule::kCloseDelimiter);
        }
        if (!l.Empty())
            lastContent = l.End();
        prevStart = l.start;
        prevEmpty = l.Empty();
        p = l.End();
    }
    if (damageAt != SIZE_MAX && (chainEnd || lastWindow))
        return endAtDamage();
    out.reachedEnd = !chainEnd;
    out.truncated = chainEnd && walker.MultipartOpen();
    finish(limit, chainEnd ? EndRule::kDbxChain : EndRule::kCap);
}

// A message rebuilt from its .dbx block chain. A chain is one message: it begins with the first data byte
// of the chain's first block and ends with the last data byte of its last block; no text rule cuts inside
// it and nothing outside it belongs to it.
bool ReReadChain(const tagMailItem& rec, ISectorSource& source, const std::atomic<int>* stop, ByteString& text,
                 MessageExtent* extent)
{
    const tagDbxChainRef& ref = *rec.pDbxChain;
    const DbxBlockList& chain = *ref.chain;
    CBlockDataReader reader(source);
    bool broken = ref.broken;
    uint8_t block[kDbxHeaderSize + kDbxBlockRoom];
    std::vector<std::pair<uint64_t, uint32_t>> used;
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    uint64_t total = 0;
    for (const auto& [pos, length] : chain) {
        if (Stopped(stop))
            return true;
        // The block must still be the one the scan found; a source that changed (or another source) ends
        // the chain there.
        DbxBlockHeader h;
        if (!reader.Read(pos, kDbxHeaderSize + length, block) ||
            !ReadDbxBlockHeader(ByteView{block, kDbxHeaderSize + length}, 0, &h) || h.dataLength != length) {
            broken = true;
            break;
        }
        if (total + length > kMaxChainBytes) {
            broken = true;
            break;
        }
        used.emplace_back(pos + kDbxHeaderSize, length);
        if (length == 0)
            continue;
        runs.emplace_back(pos + kDbxHeaderSize, length);
        text.append(reinterpret_cast<const char*>(block + kDbxHeaderSize), length);
        total += length;
    }
    if (extent && !text.empty()) {
        // Binary bytes inside the chain's data are damage the message keeps (no text rule cuts a chain).
        for (const auto& [at, len] : BinaryRuns(Bytes(text), 0, text.size())) {
            size_t base = 0;
            for (const auto& [off, n] : runs) {
                for (size_t k = std::max(at, base); k < std::min(at + len, base + n);) {
                    const size_t upto = std::min(at + len, base + n);
                    extent->damagedRanges.emplace_back(off + (k - base), upto - k);
                    k = upto;
                }
                base += n;
            }
        }
        extent->offset = runs.front().first;
        extent->length = text.size();
        extent->dbxChain = true;
        extent->chainBroken = broken;
        extent->truncated = broken;
        extent->endRule = EndRule::kDbxChain;
        extent->blocks = std::move(used);
        extent->runs = std::move(runs);
    }
    return true;
}

// The source extents of [b, e) of a joined window.
std::vector<std::pair<uint64_t, uint64_t>> RunsOf(const JoinedWindow& w, size_t b, size_t e)
{
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    for (const auto& s : w.segments) {
        const size_t from = std::max(b, s.at), to = std::min(e, s.at + s.length);
        if (from >= to)
            continue;
        const uint64_t src = s.source + (from - s.at);
        if (!runs.empty() && runs.back().first + runs.back().second == src)
            runs.back().second += to - from;
        else
            runs.emplace_back(src, to - from);
    }
    if (w.segments.empty() && e > b)
        runs.emplace_back(b, e - b);
    return runs;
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
    size_t i = 0;   // a multiple of 4: headers lie at 4-byte-aligned positions of the source
    size_t nextStopCheck = 0;
    while (i + kDbxHeaderSize <= len) {
        if (i >= nextStopCheck) {
            if (Stopped(stop))
                break;
            nextStopCheck = i + 65536;
        }
        // Only where a header's room word stands can a header begin: headers at h in [i, last] are
        // looked for through their words at h + 4.
        const size_t last = std::min(len - kDbxHeaderSize, i + 65536);
        const size_t word = FindRoomWord(raw, i + 4, last + 8);
        if (word >= last + 8) {
            i = (last & ~size_t{3}) + 4;
            continue;
        }
        i = word - 4;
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
                       MessageBounds& out, bool lastWindow, bool traceOnly)
{
    const ByteString& j = w.bytes;
    const ByteView v = ViewOf(j);
    const uint8_t* d = Bytes(j);
    if (own >= j.size())
        return false;
    size_t at = SIZE_MAX;
    if (rec.bOpenedByHeader) {
        // Sent mail and drafts: the record's position is the first line of the header block.
        const LineSpan l = ReadLine(d, j.size(), own, kMaxBackLine);
        if (IsHeaderFieldName(std::string_view(j.data() + own, l.length)))
            at = own;
    } else {
        // The recorded position, or the nearest trace line around it.
        for (size_t k = 0; k <= kOwnSlack && at == SIZE_MAX; ++k) {
            if (own + k < j.size() && MatchKeyword(v, own + k, kReceived))
                at = own + k;
            else if (k > 0 && k <= own && MatchKeyword(v, own - k, kReceived))
                at = own - k;
        }
    }
    if (at == SIZE_MAX)
        return false;

    // A .dbx chain's end is the message's end.
    size_t limit = j.size();
    bool chainEnd = false;
    auto ce = std::upper_bound(w.chainEnds.begin(), w.chainEnds.end(), at);
    if (ce != w.chainEnds.end()) {
        limit = *ce;
        chainEnd = true;
    }
    out = MessageBounds();
    const size_t top = WalkBackToHeaderStart(
        d, at, 0, limit, [&](size_t q) { return w.SourceOffset(q) % kSectorSize == 0; },
        [&](size_t q) { return w.BeginsBlock(q); });
    out.begin = StoreStartAbove(j, top);
    // The store's own bounds come first: a message of a .box file runs to the next separator, one of an
    // mbox to the next envelope line, and no text rule cuts inside them.
    if (out.begin >= kFoxmailSeparatorSize && IsFoxmailSeparatorAt(v, out.begin - kFoxmailSeparatorSize)) {
        const size_t sep = FindFoxmailSeparator(j, out.begin, limit);
        if (sep != SIZE_MAX) {
            out.end = sep;
            out.rule = EndRule::kBoxSeparator;
            out.damage = BinaryRuns(d, out.begin, out.end);
            return out.end > out.begin;
        }
    } else if (const LineSpan above = ReadLineBefore(d, out.begin, kMaxBackLine);
               above.eol > 0 && IsMboxEnvelope(j.data() + above.start, above.length)) {
        if (MboxMessageEnd(j, out.begin, limit, out))
            return out.end > out.begin;
    }
    // No store bound below: the text rules find the end, walking from the record's own header block. Lines
    // that the store's bound above took in (a header block cut short by a line that is no field, which ends
    // a header block by RFC 5322 section 2.2) are the message's first lines, but walked as its header they
    // would make the record's own trace line look like the next message's.
    FindMessageEnd(w, top, limit, chainEnd, lastWindow, traceOnly, stop, out);
    return out.end > out.begin;
}

const char* EndRuleName(EndRule rule)
{
    switch (rule) {
    case EndRule::kDbxChain:
        return "dbx_chain";
    case EndRule::kBoxSeparator:
        return "box_separator";
    case EndRule::kMboxEnvelope:
        return "mbox_envelope";
    case EndRule::kCloseDelimiter:
        return "close_delimiter";
    case EndRule::kBase64End:
        return "base64_end";
    case EndRule::kNextMessage:
        return "next_message";
    case EndRule::kBinaryByte:
        return "binary_byte";
    case EndRule::kCap:
        return "cap";
    case EndRule::kTextKept:
        return "text_kept";
    case EndRule::kFileSize:
        return "file_size";
    case EndRule::kSourceEnd:
        return "source_end";
    case EndRule::kNone:
        break;
    }
    return "";
}

namespace {

// The message where an earlier re-read found it: exactly those bytes. False (and nothing kept) when a read
// fails or is stopped, so that the caller looks for the message as it would have.
bool ReadKnownRun(ISectorSource& source, const tagMailItem::KnownRun& run, const std::atomic<int>* stop,
                  ByteString& text, MessageExtent* extent)
{
    const uint64_t first = run.offset / kSectorSize;
    const uint64_t lead = run.offset - first * kSectorSize;
    const uint64_t span = (lead + run.length + kSectorSize - 1) / kSectorSize * kSectorSize;
    if (first + span / kSectorSize > source.GetSectorCount())
        return false;
    std::unique_ptr<uint8_t[]> raw(new (std::nothrow) uint8_t[span]);
    if (!raw)
        return false;
    for (uint64_t o = 0; o < span; o += 65536) {
        if (Stopped(stop) || !source.ReadSectors(raw.get() + o, std::min<uint64_t>(65536, span - o), first + o / kSectorSize))
            return false;
    }
    text.assign(reinterpret_cast<const char*>(raw.get() + lead), run.length);
    if (extent) {
        extent->offset = run.offset;
        extent->length = run.length;
        extent->runs = {{run.offset, run.length}};
        extent->endRule = static_cast<EndRule>(run.endRule);
        extent->truncated = run.truncated;
    }
    return true;
}

} // namespace

bool ReReadMessage(const tagMailItem& rec, const MessageSource& from, const std::atomic<int>* stop, ByteString& text,
                   MessageExtent* extent)
{
    text.clear();
    if (extent)
        *extent = MessageExtent();
    ISectorSource* source = from.open;
    std::unique_ptr<CDisk> own;
    if (!source) {
        own = std::make_unique<CDisk>();
        if (from.path.empty() || !own->Open(from.path))
            return false;
        source = own.get();
    }
    if (rec.pDbxChain)
        return ReReadChain(rec, *source, stop, text, extent);
    if (const auto known = rec.KnownExtent(); known && ReadKnownRun(*source, *known, stop, text, extent))
        return true;
    // The bounds found below are kept for the next re-read when nothing they depend on can change any more.
    MessageExtent found;
    if (!extent)
        extent = &found;
    uint64_t attachments = 0;
    bool settled = false;
    {
        std::lock_guard<std::mutex> lock(rec.Lock());
        settled = rec.bBodyDecoded;
        if (rec.pAttachments)
            for (const auto& x : *rec.pAttachments)
                attachments = std::min(attachments + x.nSize, kMaxAttachmentSum);
    }
    bool readFailed = false;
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
            if (!source->ReadSectors(raw.get() + o, n, first + o / kSectorSize))
                readFailed = true;
        }
        const uint64_t got = std::min(o, len);
        const JoinedWindow w = JoinBlocks(raw.get(), got, first * kSectorSize, stop);
        raw.reset();
        const size_t pos = w.PositionOf(startByte);
        MessageBounds mb;
        const bool more = got < available;
        if (pos == SIZE_MAX || !FindMessageBounds(w, pos, rec, stop, mb, !more || window >= kMaxReadWindow, from.traceOnly))
            return true;
        // A message that is a whole file ends with the file, whatever text follows it on the disk.
        if (const auto where = rec.Location()) {
            if (const auto fileEnd = WholeFileEnd(*where, w.SourceOffset(mb.begin))) {
                const size_t fe = w.PositionOf(*fileEnd - 1);
                if (fe != SIZE_MAX && fe >= mb.begin && w.SourceOffset(fe) == *fileEnd - 1) {
                    mb.end = fe + 1;
                    mb.reachedEnd = false;
                    mb.truncated = false;
                    mb.rule = EndRule::kFileSize;
                    std::erase_if(mb.damage, [&](const auto& d) { return d.first >= mb.end; });
                }
            }
        }
        // The message runs on past the window: its attachment sizes were wrong or missing. Read further.
        if (mb.reachedEnd && more && window < kMaxReadWindow && !Stopped(stop)) {
            window = std::min(window * 4, kMaxReadWindow);
            continue;
        }
        text.assign(w.bytes, mb.begin, mb.end - mb.begin);
        if (extent) {
            extent->offset = w.SourceOffset(mb.begin);
            extent->length = text.size();
            extent->runs = RunsOf(w, mb.begin, mb.end);
            if (mb.reachedEnd && !more) {
                extent->endRule = EndRule::kSourceEnd;
                extent->truncated = mb.truncated;
            } else {
                extent->endRule = mb.rule;
                extent->truncated = mb.truncated || (mb.reachedEnd && more && !Stopped(stop));
            }
            // A range in the joined bytes may run across a cut-out block header: map each piece.
            for (const auto& [at, len] : mb.damage)
                for (const auto& piece : RunsOf(w, at, at + len))
                    extent->damagedRanges.push_back(piece);
        }
        // A source that failed to read may read better another time; a stop may have cut the search.
        if (settled && !readFailed && !Stopped(stop) && !text.empty() && extent->runs.size() == 1 &&
            extent->damagedRanges.empty() && text.size() <= UINT32_MAX)
            rec.SetKnownExtent({extent->offset, static_cast<uint32_t>(text.size()),
                                static_cast<uint8_t>(extent->endRule), extent->truncated});
        return true;
    }
}

} // namespace vellox
