// The storage rules of the formats that mail is found in: the .dbx block header, the Foxmail separator,
// the bytes that never occur in stored mail, where a header line and a header block begin, what makes a
// header block a message, and the mbox envelope. Each rule is written once here (the MIME delimiter is
// the part walker's, in mime/partwalker.h); the scanner, the re-read and the tests all call these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "mime/partwalker.h"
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
// Offset of the first LF or binary byte in [from, to), or `to`. A lone CR is part of its line, as the line
// reader has it; the CR of a CR LF is the caller's to take off.
size_t FindLineEndOrBinary(const uint8_t* data, size_t from, size_t to);

// ---- trace lines
// The lines a mail server puts at the top of a message it delivers (RFC 5321 section 4.4).
bool IsTraceLineAt(const ByteView& v, size_t pos);

// ---- where a header line may begin
// A message's first line begins at the start of the data, right after a line end, at a sector start
// (a file begins a cluster; what stands before it in that sector is slack of another file, possibly cut
// inside a line), or right after a byte that stored mail never holds (slack, another file's data, a
// record header of a container). The sweep opens candidates and the re-read finds first bytes by this.
inline bool MayBeginHeaderLine(const uint8_t* data, size_t pos, bool sectorStart)
{
    return pos == 0 || sectorStart || data[pos - 1] == '\n' || IsBinaryByte(data[pos - 1]);
}

// Fields that RFC 5322 section 3.6 allows only once in a message's header. A second one above a header
// block belongs to something else.
bool IsOnceOnlyField(std::string_view name);

// A line that introduces a forwarded or quoted message inside a body ("---------- Forwarded message
// ----------", "-----Original Message-----", "Begin forwarded message:") or a quoted line ("> ..."): a
// header-shaped block behind it is body text, not a message of its own.
bool IsQuoteOrForwardLine(const char* line, size_t len);

// Where the header block that holds the header line at `at` begins: the walk goes back over every field
// line and folded line above it and stops at the first line that is none (text, an empty line, binary
// bytes, a separator, an envelope line), at a field that RFC 5322 allows once when the block below
// already has it, at `floor`, or after kMaxHeaderBlock bytes. Behind binary bytes, or from a sector or
// block start inside a line (`sectorStart`, `blockStart`: where a file may begin), a field line may begin
// without a line end before it; nothing above such a line belongs to the block. `blockEnd` bounds the
// read of the block below `at`.
size_t WalkBackToHeaderStart(const uint8_t* data, size_t at, size_t floor, size_t blockEnd,
                             const std::function<bool(size_t)>& sectorStart,
                             const std::function<bool(size_t)>& blockStart);

// ---- what makes a header block a message
// A block opened by a trace line needs From, To and Date; one without a trace line (sent mail, drafts)
// needs From, Date and To or Newsgroups, and inside a single-part body (`strict`), where a header-shaped
// block is more often quoted text, a Message-ID or MIME-Version as well. Only a field with a value counts.
inline bool HeaderRuleMakesRecord(bool from, bool to, bool date, bool newsgroups, bool identity, bool byHeader,
                                  bool strict)
{
    if (!byHeader)
        return from && to && date;
    return from && date && (to || newsgroups) && (!strict || identity);
}

struct MessageHeaderFacts {
    bool from = false, to = false, date = false, newsgroups = false, identity = false;
    void Add(std::string_view name, std::string_view value);
    [[nodiscard]] bool MakesRecord(bool byHeader, bool strict) const
    {
        return HeaderRuleMakesRecord(from, to, date, newsgroups, identity, byHeader, strict);
    }
};

// ---- mbox files
// The envelope line in front of each message of an mbox file: "From ", the sender (or "-"), a date.
bool IsMboxEnvelope(const char* line, size_t len);

} // namespace vellox
