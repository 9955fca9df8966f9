#include "mime/headerblock.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>

namespace vellox {

bool IsHeaderFieldName(std::string_view line, size_t* colon)
{
    // RFC 5322 section 3.6.8: a field name is printable ASCII except ':', right before the colon.
    size_t i = 0;
#if defined(__SSE2__)
    // Every body line of a message that is read again passes here: the first byte that ends a name is
    // found 16 at a time.
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i del = _mm_set1_epi8(0x7F);
    const __m128i colonByte = _mm_set1_epi8(':');
    for (; i + 16 <= line.size(); i += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(line.data() + i));
        const __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(b, colonByte), _mm_cmpeq_epi8(_mm_min_epu8(b, space), b)),
                                          _mm_cmpeq_epi8(_mm_max_epu8(b, del), b));
        if (const int hits = _mm_movemask_epi8(stop)) {
            i += static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
            break;
        }
    }
#endif
    for (; i < line.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(line[i]);
        if (c == ':')
            break;
        if (c <= 0x20 || c >= 0x7F)
            return false;
    }
    if (i == 0 || i >= line.size())
        return false;
    if (colon)
        *colon = i;
    return true;
}

bool StartsWithNoCase(std::string_view s, std::string_view lowerPrefix)
{
    if (s.size() < lowerPrefix.size())
        return false;
    for (size_t i = 0; i < lowerPrefix.size(); ++i) {
        const char c = (s[i] >= 'A' && s[i] <= 'Z') ? static_cast<char>(s[i] + 32) : s[i];
        if (c != lowerPrefix[i])
            return false;
    }
    return true;
}

void AppendUnfolded(std::string& value, const uint8_t* p, size_t len)
{
    size_t b = 0;
    if (value.empty())
        while (b < len && (p[b] == ' ' || p[b] == '\t'))
            ++b;
    const size_t room = kMaxFieldValue > value.size() ? kMaxFieldValue - value.size() : 0;
    value.append(reinterpret_cast<const char*>(p + b), std::min(len - b, room));
}

} // namespace vellox
