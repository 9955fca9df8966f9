#include "scan/blockscanner.h"
#include "mime/headerblock.h"
#include "scan/formats.h"
#include "mime/transfer.h"

#include <algorithm>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellox {

namespace {

bool IsZeroSector(const uint8_t* p)
{
    uint64_t acc = 0;
    for (size_t i = 0; i < 512; i += 32) {
        uint64_t w[4];
        std::memcpy(w, p + i, sizeof w);
        acc |= w[0] | w[1] | w[2] | w[3];
        if (acc)
            return false;
    }
    return acc == 0;
}

// Offset of the first event in p[0, n), or n: an LF (a line end, bare or after CR), a 0x02 (byte 5 of a
// .dbx block header), or an 'R' or 'r' with a ':' eight bytes on (where "Received: " may begin right
// behind binary bytes). `avail` bytes may be read from p.
size_t FindEvent(const uint8_t* p, size_t n, size_t avail)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i mark = _mm_set1_epi8(0x02);
    const __m128i r = _mm_set1_epi8('r');
    const __m128i caseBit = _mm_set1_epi8(0x20);
    const __m128i colon = _mm_set1_epi8(':');
    for (; i + 16 <= n && i + 24 <= avail; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        const __m128i b8 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 8));
        const __m128i trace = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(b, caseBit), r), _mm_cmpeq_epi8(b8, colon));
        const int hits =
            _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, lf), _mm_cmpeq_epi8(b, mark)), trace));
        if (hits)
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    for (; i < n; ++i)
        if (p[i] == '\n' || p[i] == 0x02 || ((p[i] | 0x20) == 'r' && i + 8 < avail && p[i + 8] == ':'))
            return i;
    return n;
}

// Whether the bytes at q may begin a header field line: a letter, then field-name characters up to a
// ':' (RFC 5322 section 3.6.8). A cheap first test for lines nobody else takes.
bool MayBeginField(const ByteView& v, size_t q)
{
    const uint8_t c = v.at(q);
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')))
        return false;
    const size_t lim = std::min(v.size, q + 78);
#if defined(__SSE2__)
    // Most lines this sees are text or base64 cut at a sector start: the first byte that ends a name is
    // found 16 at a time (the last block overlaps the one before, whose bytes held none).
    if (lim >= q + 17) {
        const __m128i space = _mm_set1_epi8(0x20);
        const __m128i del = _mm_set1_epi8(0x7F);
        const __m128i colon = _mm_set1_epi8(':');
        for (size_t i = q + 1;; i += 16) {
            const size_t at = std::min(i, lim - 16);
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(v.data + at));
            const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, colon), _mm_cmpeq_epi8(_mm_min_epu8(b, space), b)),
                                              _mm_cmpeq_epi8(_mm_max_epu8(b, del), b));
            if (const int hits = _mm_movemask_epi8(stop))
                return v.data[at + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)))] == ':';
            if (at + 16 >= lim)
                return false;
        }
    }
#endif
    for (size_t i = q + 1; i < lim; ++i) {
        const uint8_t b = v.data[i];
        if (b == ':')
            return true;
        if (b <= 0x20 || b >= 0x7F)
            return false;
    }
    return false;
}

// When the binary byte at `x` (in a line that starts at q) belongs to a .dbx block header, the bytes from
// q up to the header move forward over it, so that the line reads on behind it; returns the header's position, or
// SIZE_MAX when the byte is not part of one.
size_t CutDbxHeaderAround(ByteView& v, size_t q, size_t x)
{
    // Bytes 4..7 of a header are 00 02 00 00, so its first binary byte lies within its first 8 bytes.
    const size_t top = x & ~static_cast<size_t>(3);
    for (size_t h = top; h + 8 > x && h >= q; h -= 4) {
        if (ReadDbxBlockHeader(v, h)) {
            std::memmove(v.data + q + kDbxHeaderSize, v.data + q, h - q);
            return h;
        }
        if (h < 4)
            break;
    }
    return SIZE_MAX;
}

} // namespace

CBlockScanner::CBlockScanner(RecordSink sink, const std::atomic<int>* stop) : m_sink(std::move(sink)), m_stop(stop) {}

void CBlockScanner::NewCandidate(size_t q, uint64_t firstSector)
{
    ++m_candidates;
    m_header.Reset();
    m_header.bInHeader = true;
    m_header.nStartOffset = static_cast<uint16_t>(q % 512);
    m_header.nStartSector = firstSector + q / 512;
    m_header.nFirstSector = m_header.nStartSector;
    m_header.nOpenedAt = firstSector * 512 + q;
    // An open single-part body may end here, if this candidate turns out to be a message.
    for (auto& o : m_open) {
        // A single-part body has no end of its own; a multipart ends at a new message's header only where
        // its current part holds no other message's header (an unclosed multipart, cut off).
        o.marked = !o.walker->IsMultipart() || !o.walker->InHeaderHoldingPart() || o.walker->WaitingAtDamage();
        if (o.marked)
            o.mark = o.walker->GetMark();
    }
}

void CBlockScanner::DropCandidate()
{
    m_header.Reset();
    for (auto& o : m_open)
        o.marked = false;
}

size_t CBlockScanner::HandleLine(ByteView& v, size_t q, uint64_t firstSector)
{
    m_linePos = firstSector * 512 + q;
    const bool collecting = m_header.bInHeader || !m_open.empty();
    if (!collecting && !MatchKeyword(v, q, kReceived) && !(m_headerStarts && MayBeginField(v, q))) {
        // A line nobody takes: the walk goes on one byte into it, except that an empty line's own line end
        // must stay visible, or a message right behind an empty line would never be seen.
        m_prevLineField = false;
        SetPrevLine(nullptr, 0);
        const uint8_t c = v.at(q);
        return (c == '\n' || (c == '\r' && v.at(q + 1) == '\n')) ? q : q + 1;
    }
    // The line runs to its line end or to the first byte that no message holds.
    auto lineAt = [&](size_t at) {
        size_t n = FindLineEndOrBinary(v.data, at, v.size) - at;
        // A message may begin a sector (a file that starts a cluster) in the middle of a line: the line is
        // cut there without a line end, which changes nothing for whatever reads it.
        if (m_extraLineStarts) {
            const size_t s = (at | 511) + 1;
            if (s < at + n &&
                (MatchKeyword(v, s, kReceived) || (m_headerStarts && !m_header.bInHeader && MayBeginField(v, s))))
                n = s - at;
        }
        return n;
    };
    size_t len = lineAt(q);
    // Where the line's first byte lay on the source: a block header cut out in front of it moved it.
    size_t origin = q;
    // A .dbx block header at the line's start or inside it is cut out: the line runs on behind it.
    for (int n = 0; n < 4 && q + len < v.size && IsBinaryByte(v.data[q + len]); ++n) {
        const size_t h = CutDbxHeaderAround(v, q, q + len);
        if (h == SIZE_MAX)
            break;
        m_movedUpTo = std::max<uint64_t>(m_movedUpTo, firstSector * 512 + h + kDbxHeaderSize);
        if (h == q)
            origin = q + kDbxHeaderSize;
        q += kDbxHeaderSize;
        len = lineAt(q);
    }
    const bool received = MatchKeyword(v, q, kReceived);
    const bool binary = q + len < v.size && IsBinaryByte(v.data[q + len]);
    // The line ends at its LF; a CR right before it belongs to the line end (a lone CR elsewhere is text).
    size_t eol = v.at(q + len) == '\n' ? 1 : 0;
    if (eol == 1 && len > 0 && v.data[q + len - 1] == '\r') {
        --len;
        eol = 2;
    }
    const size_t end = q + len;
    const char* line = reinterpret_cast<const char*>(v.data + q);

    // Bytes that no message holds end every open message before this line. In a header being read they
    // end the value (damaged mail keeps what it has).
    if (binary) {
        // A .box separator is the store's own bound: whatever is open ends there. Other binary bytes may
        // be damage inside an open multipart.
        if (!m_open.empty() && IsFoxmailSeparatorAt(v, end))
            EndCurrentRecord();
        else if (!m_open.empty())
            HitBinary(1);
        // A block opened without a trace line ends there: what lies behind binary bytes is another file.
        if (m_header.bInHeader && m_header.bByHeader)
            DropCandidate();
        else if (m_header.bInHeader && !received && len > 0)
            ParseHeaderLine(line, len);
        m_prevLineField = false;
        SetPrevLine(nullptr, 0);
        return end;
    }

    // An mbox envelope line ends the message before it and belongs to none; a multipart stays open over
    // it, as the messages it forwards may carry theirs.
    if (IsMboxEnvelope(line, len)) {
        for (size_t i = m_open.size(); i-- > 0;)
            if (!m_open[i].walker->IsMultipart())
                EndRecord(i);
        DropCandidate();
        m_prevLineField = false;
        FeedOpenRecords(line, len, eol);
        return end;
    }
    // Whether a header block without a trace line may begin here: never inside an open multipart, where
    // a header block is a forwarded or quoted message, nor inside a header being read. Only then is the
    // line looked at as a field (a name of at most 76 characters), which spares every body line.
    // A record that waits behind binary bytes for its delimiter does not count: a header block there
    // is a new message, which ends the wait.
    bool multipartOpen = false;
    for (const auto& o : m_open)
        multipartOpen |= o.walker->IsMultipart() && !o.walker->WaitingAtDamage();
    const bool mayOpen = m_headerStarts && !m_header.bInHeader && !multipartOpen;
    const bool field = mayOpen && len > 0 && IsHeaderFieldName(std::string_view(line, std::min<size_t>(len, 78)));
    const bool continuation = len > 0 && (line[0] == ' ' || line[0] == '\t');
    const bool prevField = m_prevLineField;
    m_prevLineField = field || (continuation && prevField);
    // Inside an open body, a header block behind a forward marker or a quoted line is an inline forward
    // or a quote: body text, not a message of its own.
    const bool openBefore = !m_open.empty();
    const bool prevQuote = openBefore && (received || (field && !prevField)) && PrevLineQuote();
    const bool quoted = openBefore && prevQuote;
    SetPrevLine(line, len);

    if (received && quoted && !m_header.bInHeader) {
        FeedOpenRecords(line, len, eol);
        return end;
    }
    if (received) {
        const tagMailHeader& H = m_header;
        const bool sameBlock =
            H.bInHeader && H.from.empty() && H.to.empty() && H.date.empty() && H.subject.empty();
        if (sameBlock) {
            // Trace lines stand together at the top; the last one opens the record.
            CommitField();
            m_header.bByHeader = false;
            m_header.bStrict = false;
            m_header.nStartOffset = static_cast<uint16_t>(origin % 512);
            m_header.nStartSector = firstSector + origin / 512;
        } else {
            NewCandidate(origin, firstSector);
        }
        FeedOpenRecords(line, len, eol);
        return end;
    }
    if (m_header.bInHeader && firstSector + q / 512 > m_header.nFirstSector + kMaxHeaderSectors)
        DropCandidate();
    // A header block without a trace line (sent mail, drafts) begins where no message is open, or where
    // only a single-part body is, which has no end of its own; never inside an open multipart, where a
    // header block is a forwarded or quoted message.
    if (field && !prevField && !quoted) {
        NewCandidate(origin, firstSector);
        m_header.bByHeader = true;
        m_header.bStrict = !m_open.empty();
    }
    FeedOpenRecords(line, len, eol);
    if (m_header.bInHeader)
        ParseHeaderLine(line, len);
    return end;
}

void CBlockScanner::ScanBlock(ByteView v, size_t len, uint64_t firstSector)
{
    // The last line's bytes are gone once the chunk is: its question is answered before leaving.
    struct Answer {
        const CBlockScanner& s;
        ~Answer() { (void)s.PrevLineQuote(); }
    } answer{*this};
    len = std::min(len, v.size);
    size_t p = m_carry;
    m_carry = 0;
    m_synced = false;
    while (p < len) {
        if (m_synced || (m_stop && m_stop->load(std::memory_order_relaxed)))
            return;
        if ((p & 511) == 0) {
            if (m_sync && Quiescent() && Unmoved(firstSector * 512 + p) && m_sync->Quiet(firstSector * 512 + p)) {
                m_synced = true;
                return;
            }
            if (p + 512 <= v.size && IsZeroSector(v.data + p)) {
                if (!m_open.empty())
                    HitBinary(512);
                p += 512;
                continue;
            }
            // A message that begins a sector (a file that starts a cluster) has no line end before it.
            const uint8_t c = v.data[p];
            if (m_extraLineStarts && c != '\r' && c != '\n' && !IsBinaryByte(c)) {
                const size_t next = HandleLine(v, p, firstSector);
                if (m_synced)
                    return;
                if (next > p + 1) {
                    p = next;
                    continue;
                }
            }
        }
        const size_t lim = std::min((p | 511) + 1, len);
        // One pass finds every kind of event.
        const size_t x = p + FindEvent(v.data + p, lim - p, v.size - p);
        if (x >= lim) {
            p = lim;
            continue;
        }
        const uint8_t c = v.data[x];
        if (c == '\n') {
            p = std::max(HandleLine(v, x + 1, firstSector), x + 1);
            continue;
        }
        if (c == 0x02) {
            // A .dbx message begins right behind its block header, without a line end before it.
            const size_t h = x - 5;
            if (m_extraLineStarts && x >= 5 && (h & 3) == 0 && ReadDbxBlockHeader(v, h))
                p = std::max(HandleLine(v, h + kDbxHeaderSize, firstSector), h + kDbxHeaderSize + 1);
            else
                p = x + 1;
            continue;
        }
        // "Received: " right behind a byte that no message holds: a message stored inside another file, or
        // where an older file's data ends. A letter, digit or '-' before it makes it another field.
        if (m_extraLineStarts && x > 0 && MayBeginHeaderLine(v.data, x, false) && MatchKeyword(v, x, kReceived))
            p = std::max(HandleLine(v, x, firstSector), x + 1);
        else
            p = x + 1;
    }
    if (p > len)
        m_carry = p - len;
}

} // namespace vellox
