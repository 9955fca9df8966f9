// ReReadMessage over an arbitrary image held in memory; the record's fields come from the first line.
#include "export/bodytext.h"
#include "export/reread.h"
#include "mime/codepage.h"
#include "scan/formats.h"
#include "mime/charset.h"
#include "scan/mailitem.h"
#include "source/disk.h"

#include <cstring>
#include <string>

using namespace vellox;

namespace {
class MemorySource : public ISectorSource {
public:
    explicit MemorySource(std::string b) : m_b(std::move(b)) {}
    uint64_t GetSectorCount() const override { return m_b.size() / 512; }
    bool ReadSectors(void* buf, size_t bytes, uint64_t first) override
    {
        const uint64_t off = first * 512;
        if (first > GetSectorCount() || off + bytes > m_b.size())
            return false;
        std::memcpy(buf, m_b.data() + off, bytes);
        return true;
    }

private:
    std::string m_b;
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool init = (InitEncodeTypes(), true);
    (void)init;
    std::string in(reinterpret_cast<const char*>(data), size);
    tagMailItem m;
    const size_t eol = in.find('\n');
    const std::string head = in.substr(0, eol == std::string::npos ? 0 : eol);
    m.nStartSector = head.size() > 0 ? static_cast<uint8_t>(head[0]) % 8 : 0;
    m.nStartOffset = head.size() > 1 ? static_cast<uint8_t>(head[1]) * 2 : 0;
    m.SetFromText(head.size() > 2 ? FromUtf8(head.substr(2, 8)) : std::u16string());
    m.SetDate(head.size() > 18 ? head.substr(18, 8) : "");
    std::string image = in;
    image.resize((image.size() / 512 + 1) * 512, '\0');
    MemorySource src(image);
    std::string text;
    MessageExtent extent;
    ReReadMessage(m, &src, nullptr, text, &extent);
    // The extent's runs are the saved bytes, exactly, and lie on the source.
    std::string rebuilt;
    for (const auto& [off, len] : extent.runs) {
        if (off > image.size() || len > image.size() - off)
            __builtin_trap();
        rebuilt.append(image, off, len);
    }
    if (!text.empty() && rebuilt != text)
        __builtin_trap();
    // The body text is made from whatever was read.
    (void)MakeBodyText(m, text, &extent);
    // A saved message holds a byte that stored mail never holds only inside a damaged range it reports.
    size_t at = 0;
    for (const auto& [off, len] : extent.runs) {
        for (uint64_t i = 0; i < len; ++i) {
            if (!IsBinaryByte(static_cast<unsigned char>(text[at + i])))
                continue;
            bool inside = false;
            for (const auto& [d, n] : extent.damagedRanges)
                inside |= off + i >= d && off + i < d + n;
            if (!inside)
                __builtin_trap();
        }
        at += len;
    }
    return 0;
}
