// The storage rules of the formats that mail is found in: the .dbx block header, the Foxmail separator,
// the bytes that never occur in stored mail, the trace keywords that open a message and the MIME boundary
// delimiter. Each rule is written once here; the scanner, the re-read and the tests all call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "scan/lines.h"

namespace vellox {

// ---- .dbx blocks
// A .dbx file stores each message as a chain of blocks: a 16-byte header <u32 self offset, u32 0x200,
// u32 data length, u32 next offset> (little endian, offsets relative to the file) and 512 bytes of room
// for data. Headers sit at 4-byte-aligned positions of the file, and files start at sector boundaries.
constexpr size_t kDbxHeaderSize = 16;
constexpr uint32_t kDbxBlockRoom = 0x200;

struct DbxBlockHeader {
    uint32_t self = 0;       // the block's offset in its file
    uint32_t room = 0;       // always 0x200
    uint32_t dataLength = 0; // bytes of message data in this block, at most 512
    uint32_t next = 0;       // file offset of the next block of the message; 0 ends the chain
};

inline uint32_t GetLe32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// True when a block header begins at `pos` (a position whose alignment equals the source's, so 4-byte
// alignment is tested on `pos` itself) and all 16 bytes lie in the view; `out` receives its fields.
bool ReadDbxBlockHeader(const ByteView& v, size_t pos, DbxBlockHeader* out = nullptr);

// ---- Foxmail .box files
// Every message of a .box file is followed by this 16-byte separator (7 x 0x10, 6 x 0x11, "S", CR LF).
constexpr char kFoxmailSeparator[] = "\x10\x10\x10\x10\x10\x10\x10\x11\x11\x11\x11\x11\x11S\r\n";
constexpr size_t kFoxmailSeparatorSize = 16;
bool IsFoxmailSeparatorAt(const ByteView& v, size_t pos);

// ---- bytes that never occur in stored mail
// RFC 5322 text is CR, LF and printable bytes; 8-bit mail adds bytes 0x80..0xFF, TAB and FF occur in
// bodies, and ESC (0x1B) shifts ISO-2022-JP text. Everything else below 0x20, and DEL, marks slack or
// another file's data: the end of a message, or what lies before one.
bool IsBinaryByte(uint8_t c);
// Offset of the first binary byte in [from, to), or `to`.
size_t FindBinaryByte(const uint8_t* data, size_t from, size_t to);
// Offset of the first CR, LF or binary byte in [from, to), or `to`.
size_t FindLineEndOrBinary(const uint8_t* data, size_t from, size_t to);

// ---- trace lines
// The lines a mail server puts at the top of a message it delivers (RFC 5321 section 4.4).
bool IsTraceLineAt(const ByteView& v, size_t pos);

// ---- mbox files
// The envelope line in front of each message of an mbox file: "From ", the sender (or "-"), a date.
bool IsMboxEnvelope(const char* line, size_t len);

// ---- MIME boundaries (RFC 2046 section 5.1.1)
// RFC 2046 allows 70 characters; damaged and non-conforming mail gets some room beyond that.
constexpr size_t kMaxBoundary = 256;
enum class Delimiter { kNone, kPart, kClose };
// Whether the line [pos, pos + len) (without its line end) is a delimiter line of `boundary`: "--B", or
// "--B--" for the close, followed only by optional white space. A longer boundary that begins with B
// is not B.
Delimiter DelimiterAt(const ByteView& v, size_t pos, size_t len, const ByteString& boundary);

} // namespace vellox
