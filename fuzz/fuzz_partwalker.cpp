// The part walk over arbitrary bytes read as a message, fed line by line as the scanner feeds it: it must
// stay bounded and never read outside a line.
#include "mime/charset.h"
#include "mime/linereader.h"
#include "mime/partwalker.h"

#include <vector>

using namespace vellox;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool init = (InitEncodeTypes(), true);
    (void)init;
    CPartWalker w(4096);
    w.CapturePart("a@b", 4096);
    w.BeginAtHeader();
    size_t p = 0;
    while (p < size) {
        const LineSpan l = ReadLine(data, size, p);
        // An exactly sized copy of each line, so that any read past its end is caught.
        std::vector<char> line(data + l.start, data + l.start + l.length);
        w.Feed(line.empty() ? "" : line.data(), line.size(), l.eol);
        if (l.eol == 0)
            break;
        p = l.End();
    }
    w.Finish();
    if (w.Body() && w.Body()->raw.size() > 4096)
        __builtin_trap();
    if (w.Captured().raw.size() > 4096)
        __builtin_trap();
    return 0;
}
