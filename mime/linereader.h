// Reading raw message bytes line by line. A line is the bytes up to LF; its line end is CR LF (2), a bare
// LF (1, as mail stored on Linux and macOS has it) or nothing (0) when the data ends first. A lone CR is
// part of the line. Callers never add "+2" themselves or search for "\r\n\r\n".
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace vellox {

struct LineSpan {
    size_t start = 0;  // offset of the line's first byte
    size_t length = 0; // bytes of the line without its line end
    size_t eol = 0;    // bytes of the line end: 0, 1 (LF) or 2 (CR LF)
    [[nodiscard]] size_t End() const { return start + length + eol; }
    [[nodiscard]] bool Empty() const { return length == 0; }
};

// The line that starts at `pos` in data[0, size). When no LF occurs within `maxScan` bytes, the line is
// cut there with eol 0, so that a run of bytes without line ends is never read to its end.
inline LineSpan ReadLine(const uint8_t* data, size_t size, size_t pos, size_t maxScan = SIZE_MAX)
{
    LineSpan l;
    l.start = pos;
    if (pos >= size)
        return l;
    const size_t avail = size - pos;
    const size_t scan = avail < maxScan ? avail : maxScan;
    const void* lf = std::memchr(data + pos, '\n', scan);
    if (!lf) {
        l.length = scan;
        return l;
    }
    const size_t at = static_cast<size_t>(static_cast<const uint8_t*>(lf) - data);
    if (at > pos && data[at - 1] == '\r') {
        l.length = at - 1 - pos;
        l.eol = 2;
    } else {
        l.length = at - pos;
        l.eol = 1;
    }
    return l;
}

// The line that ends right before `pos` (pos is the first byte after its line end), or a span with
// eol 0 when the bytes before pos are not a line end. The search back stops after `maxScan` bytes.
inline LineSpan ReadLineBefore(const uint8_t* data, size_t pos, size_t maxScan = 4096)
{
    LineSpan l;
    l.start = pos;
    if (pos == 0 || data[pos - 1] != '\n')
        return l;
    size_t end = pos - 1;
    l.eol = 1;
    if (end > 0 && data[end - 1] == '\r') {
        --end;
        l.eol = 2;
    }
    size_t s = end;
    const size_t floor = end > maxScan ? end - maxScan : 0;
    while (s > floor && data[s - 1] != '\n')
        --s;
    l.start = s;
    l.length = end - s;
    return l;
}

} // namespace vellox
