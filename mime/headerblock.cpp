#include "mime/headerblock.h"

#include <algorithm>

namespace vellox {

bool IsHeaderFieldName(std::string_view line, size_t* colon)
{
    // RFC 5322 section 3.6.8: a field name is printable ASCII except ':', right before the colon.
    size_t i = 0;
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
