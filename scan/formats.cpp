#include "scan/formats.h"
#include "mime/headerblock.h"
#include "mime/linereader.h"

#include <set>
#include <string>

#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellox {

namespace {

constexpr std::array<bool, 256> MakeBinaryTable()
{
    std::array<bool, 256> t{};
    for (int c = 0x00; c <= 0x08; ++c)
        t[c] = true;
    t[0x0B] = true;
    for (int c = 0x0E; c <= 0x1A; ++c)
        t[c] = true;
    for (int c = 0x1C; c <= 0x1F; ++c)
        t[c] = true;
    t[0x7F] = true;
    return t;
}

constexpr std::array<bool, 256> kBinary = MakeBinaryTable();

} // namespace

bool ReadDbxBlockHeader(const ByteView& v, size_t pos, DbxBlockHeader* out)
{
    if ((pos & 3) != 0 || pos > v.size || v.size - pos < kDbxHeaderSize)
        return false;
    const uint8_t* p = v.data + pos;
    if (GetLe32(p + 4) != kDbxBlockRoom)
        return false;
    const uint32_t length = GetLe32(p + 8);
    if (length > kDbxBlockRoom)
        return false;
    if (out)
        *out = DbxBlockHeader{GetLe32(p), kDbxBlockRoom, length, GetLe32(p + 12)};
    return true;
}

bool IsFoxmailSeparatorAt(const ByteView& v, size_t pos)
{
    return pos <= v.size && v.size - pos >= kFoxmailSeparatorSize &&
           std::memcmp(v.data + pos, kFoxmailSeparator, kFoxmailSeparatorSize) == 0;
}

bool IsBinaryByte(uint8_t c)
{
    return kBinary[c];
}

namespace {

#if defined(__SSE2__)
// Bytes of a 16-byte block that are binary: below 0x20 and not TAB, LF, FF, CR or ESC, or DEL.
inline __m128i BinaryMask(__m128i b)
{
    const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(b, _mm_set1_epi8(0x1F)), b);
    const __m128i allowed =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(0x09)), _mm_cmpeq_epi8(b, _mm_set1_epi8(0x0A))),
                     _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, _mm_set1_epi8(0x0C)), _mm_cmpeq_epi8(b, _mm_set1_epi8(0x0D))),
                                  _mm_cmpeq_epi8(b, _mm_set1_epi8(0x1B))));
    return _mm_or_si128(_mm_andnot_si128(allowed, control), _mm_cmpeq_epi8(b, _mm_set1_epi8(0x7F)));
}
#endif

} // namespace

size_t FindBinaryByte(const uint8_t* data, size_t from, size_t to)
{
    size_t i = from;
#if defined(__SSE2__)
    for (; i + 16 <= to; i += 16) {
        const int hits = _mm_movemask_epi8(BinaryMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i))));
        if (hits)
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    for (; i < to; ++i)
        if (kBinary[data[i]])
            return i;
    return to;
}

size_t FindLineEndOrBinary(const uint8_t* data, size_t from, size_t to)
{
    size_t i = from;
#if defined(__SSE2__)
    // Every line of every open message passes here, so one pass looks for both.
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i top = _mm_set1_epi8(0x1F);
    const __m128i del = _mm_set1_epi8(0x7F);
    for (; i + 16 <= to; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        // Most blocks hold text only: no byte below 0x20 and no DEL. Only a block with one is looked at
        // byte class by byte class.
        if (!_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(b, top), b), _mm_cmpeq_epi8(b, del))))
            continue;
        const __m128i stop = _mm_or_si128(BinaryMask(b), _mm_cmpeq_epi8(b, lf));
        const int hits = _mm_movemask_epi8(stop);
        if (hits)
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    for (; i < to; ++i)
        if (kBinary[data[i]] || data[i] == '\n')
            return i;
    return to;
}

bool IsTraceLineAt(const ByteView& v, size_t pos)
{
    return MatchKeyword(v, pos, kReceived) || MatchKeyword(v, pos, kDeliveredTo) || MatchKeyword(v, pos, kReturnPath);
}

bool IsMboxEnvelope(const char* line, size_t len)
{
    if (len < 8 || std::memcmp(line, "From ", 5) != 0)
        return false;
    // The sender: one word without white space (an address or "-").
    size_t i = 5;
    const size_t senderStart = i;
    while (i < len && line[i] != ' ' && line[i] != '\t')
        ++i;
    if (i == senderStart || i >= len)
        return false;
    // The date (as asctime writes it): a time "hh:mm" and a four-digit year somewhere behind.
    bool time = false, year = false;
    for (size_t k = i; k + 4 < len + 1; ++k) {
        if (k + 4 < len && line[k] >= '0' && line[k] <= '9' && line[k + 1] >= '0' && line[k + 1] <= '9' &&
            line[k + 2] == ':' && line[k + 3] >= '0' && line[k + 3] <= '9')
            time = true;
        if (k + 3 < len && line[k] >= '1' && line[k] <= '2' && line[k + 1] >= '0' && line[k + 1] <= '9' &&
            line[k + 2] >= '0' && line[k + 2] <= '9' && line[k + 3] >= '0' && line[k + 3] <= '9')
            year = true;
    }
    return time && year;
}

bool IsOnceOnlyField(std::string_view name)
{
    static constexpr std::string_view kOnce[] = {"from", "sender", "to", "cc", "subject", "date",
                                                 "message-id", "in-reply-to", "references", "reply-to", "bcc"};
    for (std::string_view n : kOnce)
        if (FieldNameIs(name, n))
            return true;
    return false;
}

void MessageHeaderFacts::Add(std::string_view name, std::string_view value)
{
    const bool has = value.find_first_not_of(" \t\r\n") != std::string_view::npos;
    if (FieldNameIs(name, "from"))
        from |= has;
    else if (FieldNameIs(name, "to"))
        to |= has;
    else if (FieldNameIs(name, "date"))
        date |= has;
    else if (FieldNameIs(name, "newsgroups"))
        newsgroups = true;
    else if (FieldNameIs(name, "message-id") || FieldNameIs(name, "mime-version"))
        identity = true;
}

bool IsQuoteOrForwardLine(const char* line, size_t len)
{
    const std::string_view l(line, len);
    if (!l.empty() && l[0] == '>')
        return true;
    // Every marker names "forwarded" or "original": one pass over the line rules out all other lines
    // before anything is copied (this runs for every body line).
    auto wordAt = [&](size_t i, std::string_view w) {
        if (i + w.size() > len)
            return false;
        for (size_t k = 0; k < w.size(); ++k)
            if ((static_cast<unsigned char>(line[i + k]) | 0x20) != static_cast<unsigned char>(w[k]))
                return false;
        return true;
    };
    // Both words have an 'r' at a fixed place, followed by a 'w' in "forwarded" and an 'i' in "original":
    // the pairs are found 16 bytes at a time, so a line of base64, where 'r' is common, costs no word test.
    auto pairAt = [&](size_t r) {
        if (r + 1 >= len)
            return false;
        const unsigned char next = static_cast<unsigned char>(line[r + 1]) | 0x20;
        return (static_cast<unsigned char>(line[r]) | 0x20) == 'r' && (next == 'w' || next == 'i');
    };
    auto namedAt = [&](size_t r) {
        return (r >= 2 && wordAt(r - 2, "forwarded")) || (r >= 1 && wordAt(r - 1, "original"));
    };
    const size_t n = std::min<size_t>(len, 120);
    bool named = false;
    // 'r' positions that have a byte behind them.
    const size_t m = len > 0 ? std::min(n, len - 1) : 0;
    size_t i = 0;
#if defined(__SSE2__)
    if (m >= 16) {
        const __m128i caseBit = _mm_set1_epi8(0x20);
        const __m128i r = _mm_set1_epi8('r');
        const __m128i w = _mm_set1_epi8('w');
        const __m128i ii = _mm_set1_epi8('i');
        // Blocks of 16 positions; the last block overlaps the one before rather than leaving a tail.
        for (size_t at = 0;; at += 16) {
            const size_t base = std::min(at, m - 16);
            const __m128i b = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + base)), caseBit);
            const __m128i b1 =
                _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(line + base + 1)), caseBit);
            const __m128i pair =
                _mm_and_si128(_mm_cmpeq_epi8(b, r), _mm_or_si128(_mm_cmpeq_epi8(b1, w), _mm_cmpeq_epi8(b1, ii)));
            for (unsigned bits = static_cast<unsigned>(_mm_movemask_epi8(pair)); bits && !named; bits &= bits - 1)
                named = namedAt(base + static_cast<size_t>(__builtin_ctz(bits)));
            if (named || base + 16 >= m)
                break;
        }
        i = m;
    }
#endif
    for (; i < m && !named; ++i)
        named = pairAt(i) && namedAt(i);
    if (!named)
        return false;
    // Mail programs write the marker with dashes around it, or as a sentence with a colon.
    std::string lower;
    lower.reserve(std::min<size_t>(len, 120));
    for (size_t i = 0; i < len && i < 120; ++i)
        lower.push_back((line[i] >= 'A' && line[i] <= 'Z') ? static_cast<char>(line[i] + 32) : line[i]);
    const bool dashed = lower.find("--") != std::string::npos;
    const bool forwarded = lower.find("forwarded message") != std::string::npos ||
                           lower.find("original message") != std::string::npos ||
                           lower.find("forwarded by") != std::string::npos;
    return forwarded && (dashed || lower.rfind("begin forwarded message", 0) == 0);
}

namespace {

// Field name of a line, or "" when the line is no field line.
std::string_view FieldNameOf(const uint8_t* d, const LineSpan& l)
{
    size_t colon = 0;
    const std::string_view text(reinterpret_cast<const char*>(d + l.start), l.length);
    if (!IsFieldLine(text, &colon))
        return {};
    return text.substr(0, colon);
}

// Field names that begin messages (trace and envelope fields, the origination fields, MIME-Version).
bool IsTopFieldName(std::string_view name)
{
    static constexpr std::string_view kNames[] = {
        "return-path", "received", "delivered-to", "envelope-to", "x-original-to", "message-id", "from", "to",
        "cc", "date", "subject", "mime-version", "content-type", "reply-to", "sender", "dkim-signature",
        "authentication-results", "arc-seal", "x-"};
    for (std::string_view n : kNames)
        if (n.back() == '-' ? StartsWithNoCase(name, n) : FieldNameIs(name, n))
            return true;
    return false;
}

// Where a field line begins in the bytes [from, to) that follow binary bytes; `fallback` when none does.
// Random bytes hold printable and 8-bit bytes too, so only a field whose name begins messages counts:
// anything that merely looks like a field ("<:") is taken for noise.
size_t FieldBehindNoise(const uint8_t* d, size_t from, size_t to, size_t fallback,
                        const std::function<bool(std::string_view)>& allowed)
{
    for (size_t t = from; t < to; ++t) {
        size_t colon = 0;
        const std::string_view text(reinterpret_cast<const char*>(d + t), to - t);
        if (IsFieldLine(text, &colon) && IsTopFieldName(text.substr(0, colon)) && allowed(text.substr(0, colon)))
            return t;
    }
    return fallback;
}

} // namespace

size_t WalkBackToHeaderStart(const uint8_t* d, size_t at, size_t floor, size_t blockEnd,
                             const std::function<bool(size_t)>& sectorStart,
                             const std::function<bool(size_t)>& blockStart)
{
    // The once-only fields the block already holds, from `at` to its end.
    std::set<std::string> seen;
    ForEachHeaderField(d, blockEnd, at, [&](std::string_view name, std::string_view) {
        if (IsOnceOnlyField(name)) {
            std::string n(name);
            for (char& c : n)
                c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
            seen.insert(n);
        }
        return true;
    });
    size_t c = at;
    size_t top = at; // first line of the block found so far that is a field line, not a folded one
    auto fieldAllowed = [&](std::string_view name) {
        if (!IsOnceOnlyField(name))
            return true;
        std::string n(name);
        for (char& ch : n)
            ch = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch + 32) : ch;
        return seen.insert(n).second;
    };
    while (c > floor && at - c < kMaxHeaderBlock) {
        // Without a line end right before it, the block begins here: binary bytes stand before it, or a
        // file begins at this sector or block start in the middle of another file's line.
        if (d[c - 1] != '\n') {
            top = c;
            break;
        }
        const LineSpan above = ReadLineBefore(d, c, kMaxHeaderBlock);
        if (above.Empty() || above.start < floor)
            break;
        // Binary bytes in the line above end whatever lay there; a field line may begin right behind them.
        size_t lastBinary = SIZE_MAX;
        for (size_t i = above.start + above.length; i > above.start; --i)
            if (IsBinaryByte(d[i - 1])) {
                lastBinary = i - 1;
                break;
            }
        // A file may begin at a sector start inside the line above (or at a block's first data byte).
        size_t fileAt = SIZE_MAX;
        for (size_t s = above.start + 1; s < above.start + above.length; ++s)
            if ((sectorStart(s) || blockStart(s)) && (lastBinary == SIZE_MAX || s > lastBinary))
                fileAt = s;
        const size_t from = lastBinary != SIZE_MAX ? lastBinary + 1 : above.start;
        LineSpan whole = above;
        whole.start = from;
        whole.length = above.start + above.length - from;
        // RFC 5322 section 2.2: CR occurs only in CR LF; a line with a bare CR is another file's text.
        const bool bareCr = std::memchr(d + from, '\r', whole.length) != nullptr;
        const std::string_view name = whole.length > 0 && !bareCr ? FieldNameOf(d, whole) : std::string_view();
        const bool folded =
            lastBinary == SIZE_MAX && !bareCr && whole.length > 0 && (d[from] == ' ' || d[from] == '\t');
        if (lastBinary == SIZE_MAX && (folded || (!name.empty() && fieldAllowed(name)))) {
            c = above.start;
            if (!folded)
                top = c;
            continue;
        }
        if (lastBinary != SIZE_MAX) {
            // A field line right behind binary bytes begins the block; else the block begins below them,
            // folded lines at its top included (nothing else can have written them).
            top = !name.empty() && fieldAllowed(name) ? from : FieldBehindNoise(d, from, above.start + above.length, c, fieldAllowed);
            break;
        }
        if (fileAt != SIZE_MAX) {
            LineSpan rest = above;
            rest.start = fileAt;
            rest.length = above.start + above.length - fileAt;
            const std::string_view n = FieldNameOf(d, rest);
            if (!n.empty() && fieldAllowed(n))
                top = fileAt;
        }
        break;
    }
    return top;
}

} // namespace vellox
