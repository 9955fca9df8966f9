// Fetching a found message again from its source: the bytes exactly as they were stored, with nothing
// decoded, re-wrapped or replaced. Only the 16-byte block headers of a .dbx file (and the unused room of
// its blocks) are left out, as they are not part of the message.
//
// The record knows where its opening trace line lies. The message begins at that line, or further up at
// the first of the header lines directly above it when those clearly begin a message; it ends at the close
// of its outermost multipart, at the end of its base64 body, at a new message's trace line (single-part
// messages only), at the end of its .dbx block chain, or before the first byte that stored mail never
// holds, whichever comes first.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "scan/scancontext.h"

namespace vellox {

class ISectorSource;
struct tagMailItem;
using ByteString = std::string;

// Window sizing (bytes). A record's attachment sizes come from the message itself and may be forged, so
// their sum is capped; a message whose end is not inside the window is read further, up to kMaxReadWindow.
constexpr uint64_t kBaseReadWindow = 65536;
constexpr uint64_t kMaxAttachmentSum = 32ull * 1024 * 1024;
constexpr uint64_t kMaxReadWindow = 96ull * 1024 * 1024;
// Bytes read in front of the opening trace line, for the header lines that may stand above it.
constexpr uint64_t kLookBehind = 64 * 1024;

// What decided where a message ends. The store's own bounds come first, then the formats' ends.
enum class EndRule {
    kNone,
    kDbxChain,       // the last data byte of its .dbx block chain
    kBoxSeparator,   // the Foxmail separator after it
    kMboxEnvelope,   // the next mbox envelope line (the empty line before it belongs to the mbox)
    kCloseDelimiter, // the close delimiter of its outermost multipart
    kBase64End,      // the last line of its single-part base64 body
    kNextMessage,    // the first header line of the next message
    kBinaryByte,     // a byte that stored mail never holds
    kCap,            // the largest read window
    kTextKept,       // text after a formal end was kept as the message's
    kSourceEnd,      // the source ends
    kFileSize,       // the end of the file of a file system that the message is, whole
};
const char* EndRuleName(EndRule rule);

// Where a re-read message lies on its source, so that an examiner can check the saved file against it.
struct MessageExtent {
    uint64_t offset = 0;      // byte offset on the source of the message's first byte
    uint64_t length = 0;      // bytes of the message as returned (block headers of a .dbx file excluded)
    bool truncated = false;   // the message's end is missing: cut at the read cap, a multipart that never
                              // closes, or a chain that breaks off
    bool dbxChain = false;    // the message was rebuilt from a .dbx block chain
    bool chainBroken = false; // that chain ended at a block that was missing or damaged
    EndRule endRule = EndRule::kNone;
    // For a chain: (byte position on the source of the block's data, data length) of each block.
    std::vector<std::pair<uint64_t, uint32_t>> blocks;
    // The message's bytes as data extents (source offset, length), in order: concatenated they are
    // exactly the returned text. One run for a contiguous message; one per block of a chain.
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    // Ranges inside the message that hold bytes stored mail never holds (a zeroed or unreadable sector,
    // another file's bytes), bridged because the message's multipart goes on behind them: (source
    // offset, length). The saved bytes keep them as they are on the source.
    std::vector<std::pair<uint64_t, uint64_t>> damagedRanges;
};

// Reads the record's message into `text`, from `from`: its open source, or else its source string, which is
// then opened and closed again. False only when no source could be opened or memory ran out; true with an
// empty text when the message was not found.
// `extent`, when given, receives where the message lies (left zero when it was not found).
bool ReReadMessage(const tagMailItem& record, const MessageSource& from, const std::atomic<int>* stop,
                   ByteString& text, MessageExtent* extent = nullptr);

// Raw source bytes with the .dbx block headers and the unused room of each block left out, and the map
// back to source offsets.
struct JoinedWindow {
    struct Segment {
        size_t at = 0;       // first byte in `bytes`
        uint64_t source = 0; // its byte offset on the source
        size_t length = 0;
        bool block = false;  // the data of a .dbx block
    };
    ByteString bytes;
    std::vector<Segment> segments;
    std::vector<size_t> chainEnds; // positions in `bytes` where a block whose next offset is 0 ends

    [[nodiscard]] uint64_t SourceOffset(size_t pos) const;
    // Position in `bytes` of the source byte at `offset`, or of the first kept byte after it; SIZE_MAX
    // when the offset lies outside the window.
    [[nodiscard]] size_t PositionOf(uint64_t offset) const;
    // Whether `pos` begins the data of a block (nothing before it belongs to the same run of bytes).
    [[nodiscard]] bool BeginsBlock(size_t pos) const;
};

// `raw` starts at byte `sourceOffset` of the source, which is sector-aligned.
JoinedWindow JoinBlocks(const uint8_t* raw, size_t len, uint64_t sourceOffset, const std::atomic<int>* stop);

// Where a message ends, and why, in a joined window.
struct MessageBounds {
    size_t begin = 0, end = 0;
    bool reachedEnd = false; // the message may run on past the window
    bool truncated = false;  // its multipart never closed within reach
    EndRule rule = EndRule::kNone;
    std::vector<std::pair<size_t, size_t>> damage; // (position, length) in the window
};

// The message of `record` in a joined window, its opening trace line at or near position `own`. False when
// no trace line is there. `lastWindow`: no more bytes follow the window, so damage that no delimiter
// follows within it ends the message. `traceOnly`: only a trace line begins the next message, as in a scan
// that opened messages only there.
bool FindMessageBounds(const JoinedWindow& window, size_t own, const tagMailItem& record, const std::atomic<int>* stop,
                       MessageBounds& bounds, bool lastWindow = true, bool traceOnly = false);

} // namespace vellox
