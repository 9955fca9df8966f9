#include "scan/formats.h"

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
    const __m128i cr = _mm_set1_epi8('\r'), lf = _mm_set1_epi8('\n');
    for (; i + 16 <= to; i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + i));
        const __m128i stop = _mm_or_si128(BinaryMask(b), _mm_or_si128(_mm_cmpeq_epi8(b, cr), _mm_cmpeq_epi8(b, lf)));
        const int hits = _mm_movemask_epi8(stop);
        if (hits)
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
    }
#endif
    for (; i < to; ++i)
        if (kBinary[data[i]] || data[i] == '\r' || data[i] == '\n')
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

Delimiter DelimiterAt(const ByteView& v, size_t pos, size_t len, const ByteString& boundary)
{
    const size_t b = boundary.size();
    if (b == 0 || pos > v.size || len > v.size - pos || len < b + 2)
        return Delimiter::kNone;
    const uint8_t* p = v.data + pos;
    if (p[0] != '-' || p[1] != '-' || std::memcmp(p + 2, boundary.data(), b) != 0)
        return Delimiter::kNone;
    size_t i = b + 2;
    Delimiter kind = Delimiter::kPart;
    if (i + 2 <= len && p[i] == '-' && p[i + 1] == '-') {
        kind = Delimiter::kClose;
        i += 2;
    }
    for (; i < len; ++i)
        if (p[i] != ' ' && p[i] != '\t')
            return Delimiter::kNone;
    return kind;
}

} // namespace vellox
