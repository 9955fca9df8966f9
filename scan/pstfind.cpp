/*
 * Recognises Outlook store headers in sector-aligned chunks as the sweep reads them. Feed looks at
 * each 512-byte sector start and hands sectors that begin with the store magic to
 * ParseStoreHeader. It keeps valid headers up to the per-scan cap and counts the rest.
 * ParseStoreHeader checks the client magic, the data version and a CRC-32 from a table built at
 * compile time, then reads the declared file size.
 */
#include "scan/pstfind.h"

#include <array>
#include <cstring>

namespace vellox {

namespace {

// The fields are little-endian and are assembled byte by byte, so neither the host's byte order
// nor the pointer's alignment matters.
uint16_t Get16(const uint8_t* p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
uint32_t Get32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p)
{
    return static_cast<uint64_t>(Get32(p)) | (static_cast<uint64_t>(Get32(p + 4)) << 32);
}

// Each entry is its index shifted right eight times, XORed with the polynomial whenever the bit
// shifted out was 1.
constexpr std::array<uint32_t, 256> MakeCrcTable()
{
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

} // namespace

const char* StoreKindName(StoreKind kind)
{
    switch (kind) {
    case StoreKind::Pst:
        return "pst";
    case StoreKind::Ost:
        return "ost";
    case StoreKind::Pab:
        return "pab";
    }
    // Reached only by a value outside the three enumerators, which falls back to the first name.
    return "pst";
}

uint32_t StoreCrc32(const uint8_t* data, size_t len, uint32_t crc)
{
    // One table lookup per byte. The crc argument lets a caller continue a CRC over data handed in
    // pieces.
    for (size_t i = 0; i < len; ++i)
        crc = kCrcTable[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::optional<StoreHeader> ParseStoreHeader(const uint8_t* p, size_t len, uint64_t offset)
{
    if (len < kStoreHeaderBytes || std::memcmp(p, kStoreMagic, 4) != 0)
        return std::nullopt;
    StoreHeader h;
    h.offset = offset;
    if (p[8] == 'S' && p[9] == 'M')
        h.kind = StoreKind::Pst;
    else if (p[8] == 'S' && p[9] == 'O')
        h.kind = StoreKind::Ost;
    else if (p[8] == 'A' && p[9] == 'B')
        h.kind = StoreKind::Pab;
    else
        return std::nullopt;
    h.version = Get16(p + kStoreHeaderVersionOffset);
    // The version alone chooses between the 32-bit and 64-bit size field; any other version
    // rejects the header.
    switch (h.version) {
    case 14:
    case 15:
        h.wide = false;
        break;
    case 21:
    case 23:
    case 36:
        h.wide = true;
        break;
    default:
        return std::nullopt;
    }
    // The CRC covers bytes 8 through 478, so the client magic and version checked above are
    // covered too.
    if (StoreCrc32(p + kStoreHeaderCrcStart, kStoreHeaderCrcLength) != Get32(p + kStoreHeaderCrcOffset))
        return std::nullopt;
    h.declaredSize = h.wide ? Get64(p + kStoreHeaderSizeOffset64) : Get32(p + kStoreHeaderSizeOffset32);
    return h;
}

void CStoreFinder::Feed(const uint8_t* data, size_t bytes, uint64_t offset)
{
    // Only whole sectors are examined. With bytes = 1000, only at = 0 is checked and the trailing
    // 488 bytes are skipped.
    for (size_t at = 0; at + kStoreHeaderBytes <= bytes; at += 512) {
        if (std::memcmp(data + at, kStoreMagic, 4) != 0)
            continue;
        const auto h = ParseStoreHeader(data + at, bytes - at, offset + at);
        if (!h) {
            ++m_rejected;
            continue;
        }
        // The cap is applied after parsing, so Dropped counts only headers that passed every
        // check.
        if (m_headers.size() >= kMaxStoresPerScan) {
            ++m_dropped;
            continue;
        }
        m_headers.push_back(*h);
    }
}

} // namespace vellox
