// Reading a block of header fields (RFC 5322 section 2.2): each field's name and its unfolded value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mime/linereader.h"

namespace vellox {

// A header block may not grow past this many bytes: a run of header-like text without an empty line
// never makes a reader go on without end.
// As long as the scanner reads a header block (signature fields stack up to 100 KiB and more).
constexpr size_t kMaxHeaderBlock = 256 * 1024;
// Longest single field kept, unfolded (bytes); the rest of a longer field is dropped.
constexpr size_t kMaxFieldValue = 16 * 1024;

struct HeaderBlockEnd {
    size_t bodyStart = 0;  // first byte after the header block (after its empty line, when it has one)
    bool emptyLine = false; // the block ended at an empty line, as it should
    bool capped = false;    // kMaxHeaderBlock was reached
};

bool IsHeaderFieldName(std::string_view line, size_t* colon = nullptr);
// A line that may open or continue a message's header block upwards: a field whose name begins with a
// letter. RFC 5322 allows any printable name, but no mail program writes one that begins otherwise, and a
// MIME delimiter ("--b=:1--") or a quoted line must not read as one.
inline bool IsFieldLine(std::string_view line, size_t* colon = nullptr)
{
    return !line.empty() && ((line[0] >= 'A' && line[0] <= 'Z') || (line[0] >= 'a' && line[0] <= 'z')) &&
           IsHeaderFieldName(line, colon);
}

// Field names compare without regard to ASCII case (RFC 5322 section 1.2.2). `lowerPrefix` is lower case.
bool StartsWithNoCase(std::string_view s, std::string_view lowerPrefix);
inline bool FieldNameIs(std::string_view name, std::string_view lowerWant)
{
    return name.size() == lowerWant.size() && StartsWithNoCase(name, lowerWant);
}

// Unfolds a field value: line ends before white space are removed (RFC 5322 section 2.2.3), and the
// white space after the colon is dropped.
void AppendUnfolded(std::string& value, const uint8_t* p, size_t len);

// Calls fn(name, value) for each field of the block that begins at `pos`, in order; the block ends at an
// empty line, at a line that is neither a field nor a folded continuation, at the end of the data, or
// at kMaxHeaderBlock bytes. fn returns false to stop early.
template <typename Fn>
HeaderBlockEnd ForEachHeaderField(const uint8_t* data, size_t size, size_t pos, Fn fn)
{
    HeaderBlockEnd end;
    const size_t limit = size - pos > kMaxHeaderBlock ? pos + kMaxHeaderBlock : size;
    std::string name, value;
    bool open = false;
    size_t p = pos;
    auto flush = [&]() {
        bool go = true;
        if (open)
            go = fn(std::string_view(name), std::string_view(value));
        open = false;
        return go;
    };
    while (p < limit) {
        const LineSpan l = ReadLine(data, limit, p);
        if (l.Empty()) {
            flush();
            end.bodyStart = l.End();
            end.emptyLine = l.eol > 0;
            return end;
        }
        const uint8_t* s = data + l.start;
        if ((s[0] == ' ' || s[0] == '\t') && open) {
            if (value.size() < kMaxFieldValue)
                AppendUnfolded(value, s, l.length);
        } else {
            size_t colon = 0;
            const std::string_view text(reinterpret_cast<const char*>(s), l.length);
            if (!IsHeaderFieldName(text, &colon)) {
                flush();
                end.bodyStart = l.start;
                return end;
            }
            if (!flush()) {
                end.bodyStart = l.start;
                return end;
            }
            name.assign(text.substr(0, colon));
            value.clear();
            AppendUnfolded(value, s + colon + 1, l.length - colon - 1);
            open = true;
        }
        if (l.eol == 0) {
            p = l.End();
            break;
        }
        p = l.End();
    }
    flush();
    end.bodyStart = p;
    end.capped = p >= limit && limit < size;
    return end;
}

} // namespace vellox
