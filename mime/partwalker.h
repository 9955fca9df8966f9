// One streaming walk over the MIME tree of a message (RFC 2045, RFC 2046): fed line by line, it follows
// nested multiparts with a stack of boundaries, reads every part's header, and keeps what a record needs:
// the body text (the first text/plain part that is not an attachment, else the first text/html part),
// and every attachment's name and decoded size. It keeps no part's data beyond the body text, so memory
// stays bounded whatever the message holds.
//
// The scanner feeds it the lines of a record's body as the sweep passes them; the re-read, the preview
// and the .txt writer feed it a whole message from its first header line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vellox {

enum class TransferEncoding { kIdentity, kBase64, kQuotedPrintable, kUuencode };

// MIME boundaries (RFC 2046 section 5.1.1): a line is a delimiter of boundary B when it is "--B", or "--B--"
// for the close, followed only by optional white space. A longer boundary that begins with B is not B.
// RFC 2046 allows 70 characters; damaged and non-conforming mail gets some room beyond that.
constexpr size_t kMaxBoundary = 256;
enum class Delimiter { kNone, kPart, kClose };
Delimiter MatchDelimiter(std::string_view line, std::string_view boundary);
TransferEncoding ParseTransferEncoding(std::string_view value);

// Whether a line holds base64 text and nothing else (trailing white space allowed).
bool IsBase64Line(const char* line, size_t len);

// Counts the decoded bytes of one part's data as it streams past, the way common mail readers decode
// it: base64 and uuencode decoded, quoted-printable unescaped, anything else as stored. The line end in
// front of a boundary delimiter belongs to the delimiter (RFC 2046 section 5.1.1), so it is not counted.
class DecodedSizeCounter {
public:
    explicit DecodedSizeCounter(TransferEncoding te = TransferEncoding::kIdentity) : m_te(te) {}
    void Feed(const char* line, size_t len, size_t eol);
    [[nodiscard]] uint64_t Total() const;

private:
    TransferEncoding m_te;
    uint64_t m_bytes = 0;
    uint64_t m_rawChars = 0;   // base64: bytes of the data lines, line ends excluded
    uint32_t m_pendingEol = 0; // line end of the last line, counted only when another line follows
    uint32_t m_b64Pending = 0; // base64 characters of the group in progress
    bool m_b64Ended = false;
    bool m_uuBegun = false;
    bool m_uuEnded = false;
};

// Damage inside a message: binary bytes met while a multipart is open (a zeroed or unreadable sector,
// another file's bytes over one) do not end the message when a delimiter of its open boundary follows
// within reach: in base64 data for as long as the lines stay base64, elsewhere within kDamageReach bytes.
// More than kMaxDamageBytes of it is not a lost sector but another file.
constexpr size_t kDamageReach = 1024 * 1024;
// Damage comes a sector at a time (a read fails, a cluster is overwritten): what follows binary bytes
// within this many bytes may still be garbage of the same sector.
constexpr size_t kDamageSector = 512;
constexpr size_t kMaxDamageBytes = 64 * 1024;

// Limits that keep a walk bounded on forged input.
constexpr size_t kMaxPartDepth = 64;          // nested multiparts followed
constexpr size_t kMaxPartHeader = 32 * 1024;  // bytes of one part's header
constexpr size_t kMaxWalkedAttachments = 1024;

struct WalkedText {
    std::string raw;         // the part's data as stored (transfer-encoded), line ends kept
    std::string contentType; // its Content-Type value, unfolded
    std::string transferEncoding; // its Content-Transfer-Encoding value, lower case
    bool truncated = false;  // the part was longer than the walker keeps
};

struct WalkedAttachment {
    std::string name;        // raw bytes: RFC 2231 sections joined and %-decoded, or as written
    std::string nameCharset; // the RFC 2231 charset of `name`; "" when it may hold encoded words
    std::string contentType; // lower case "type/subtype"
    uint64_t size = 0;       // decoded bytes
    bool message = false;    // a message/rfc822 part (its size counts the stored bytes)
};

// Receives the data of every attachment part as it is stored (transfer-encoded), line by line, for a
// caller that saves the attachments themselves. The walk hands lines on as it reads them and never takes
// them back: a walk fed binary bytes may later roll back to what it held before them, so a sink belongs to
// a walk over a message whose bounds are already known (the re-read's text, fed with Feed only).
class IAttachmentSink {
public:
    virtual ~IAttachmentSink() = default;
    // A part that is an attachment begins; `info` holds its name and type (an attached message's name,
    // taken from its Subject, comes with End).
    virtual void AttachmentBegin(const WalkedAttachment& info, TransferEncoding te) = 0;
    // One line of its data, without its line end (eol: 0, 1 for LF, 2 for CR LF).
    virtual void AttachmentLine(const char* line, size_t len, size_t eol) = 0;
    // The part ended: `closed` when a delimiter of its multipart (or the end of a single-part base64 body)
    // ended it, false when the data ran out first.
    virtual void AttachmentEnd(const WalkedAttachment& info, bool closed) = 0;
};

class CPartWalker {
public:
    // maxText: bytes of the body text kept.
    explicit CPartWalker(size_t maxText = 262144);

    // The walk begins with the message's header block, at its first line.
    void BeginAtHeader();
    // The walk begins with the body; the top header's values were read by the caller (raw, unfolded).
    void BeginBody(std::string_view contentType, std::string_view transferEncoding, std::string_view disposition);

    // One line, without its line end (eol: 0, 1 for LF, 2 for CR LF).
    void Feed(const char* line, size_t len, size_t eol);
    // `bytes` bytes that stored mail never holds. While a multipart is open (and the damage stays within
    // kMaxDamageBytes) the walk waits for a delimiter of its boundary and returns true; otherwise the
    // message is over and it returns false (a walk that waited goes back to what it held before the damage).
    bool FeedBinary(size_t bytes);
    // Waiting behind damage for a delimiter of the open multipart.
    [[nodiscard]] bool WaitingAtDamage() const { return m_damage.waiting; }
    // The damage turned out to be the message's end (a new message began, the data ended): the walk goes
    // back to what it held before it and ends.
    void EndAtDamage();
    // The data ends: an open part ends with it.
    void Finish();

    // The message's own end was seen: the close of its outermost multipart, or the end of a single-part
    // base64 body. Lines fed afterwards are ignored.
    [[nodiscard]] bool Ended() const { return m_state == State::kEnded; }
    [[nodiscard]] bool IsMultipart() const { return m_topMultipart; }
    // What ended the walk: the outermost close delimiter, the end of a single-part base64 body, or damage
    // that no delimiter followed (the walk then holds what it held before the damage).
    enum class EndReason { kNone, kCloseDelimiter, kBase64End, kDamage };
    [[nodiscard]] EndReason EndedBy() const { return m_endReason; }
    // A multipart of the message is open: its close delimiter has not been seen yet.
    [[nodiscard]] bool MultipartOpen() const { return !m_stack.empty() && m_state != State::kEnded; }
    // The line fed last belongs to a part that holds header lines of another message (message/*,
    // text/rfc822-headers) or to a part's own header: a header block there is no new message.
    [[nodiscard]] bool InHeaderHoldingPart() const;
    // The line fed last belongs to the data of a base64 part.
    [[nodiscard]] bool InBase64Leaf() const { return m_state == State::kBody && m_inLeaf && m_leaf.base64; }
    // Delimiter lines of an open boundary seen so far.
    [[nodiscard]] uint64_t Delimiters() const { return m_delimiters; }
    // After the outermost close delimiter, a delimiter of the same boundary follows: the message closed
    // too early and goes on. Reopens the outermost multipart so that the walk reads on; false when the
    // walk did not end at a close delimiter.
    bool ResumeAfterClose();
    // The boundary of the outermost multipart, or "" for a single-part message.
    [[nodiscard]] const std::string& TopBoundary() const { return m_topBoundary; }

    [[nodiscard]] const WalkedText* Body() const { return m_bodyFound ? &m_body : nullptr; }
    [[nodiscard]] const WalkedText* Html() const { return m_htmlFound ? &m_html : nullptr; }
    // Attachments whose part has ended, in order; the one being read is added when it ends.
    [[nodiscard]] const std::vector<WalkedAttachment>& Attachments() const { return m_attachments; }
    // Keeps the data of the leaf part whose Content-ID is `contentId` (angle brackets optional, compared
    // without case), up to `maxBytes` as stored; call before feeding.
    void CapturePart(const std::string& contentId, size_t maxBytes);
    struct CapturedPart {
        std::string raw;              // as stored, line ends kept
        std::string transferEncoding; // lower case
        std::string contentType;      // lower case "type/subtype"
        bool found = false;
        bool overflow = false;        // the part was bigger than maxBytes
    };
    [[nodiscard]] const CapturedPart& Captured() const { return m_captured; }
    // Hands the data of every attachment part to `sink` (null: none); call before feeding.
    void SetAttachmentSink(IAttachmentSink* sink) { m_sink = sink; }

    // Depth cap reached: deeper multiparts were read as plain parts.
    [[nodiscard]] bool DepthCapped() const { return m_depthCapped; }

    // What the walk holds at a line, to return to it when the lines after turn out to belong to another
    // message (a single-part body has no end of its own).
    struct Mark {
        size_t bodySize = 0, htmlSize = 0, attachments = 0;
        bool bodyFound = false, htmlFound = false;
        uint32_t bodyEol = 0, htmlEol = 0;
        DecodedSizeCounter counter;
    };
    [[nodiscard]] Mark GetMark() const;
    void Rollback(const Mark& mark);

private:
    enum class State { kTopHeader, kPartHeader, kPreamble, kBody, kEpilogue, kEnded };

    struct Frame {
        std::string boundary;
        std::string subtype; // "mixed", "alternative", "related", "digest", ...
        std::string start;   // the related part's start parameter
        bool bodyEligible = true;
        int partIndex = -1;
    };

    struct PartFields {
        std::string contentType, transferEncoding, disposition, contentId;
        int open = -1; // which field a folded line continues
        size_t bytes = 0;
        void Clear() { *this = PartFields(); }
    };

    struct Leaf {
        bool body = false, html = false, attachment = false, message = false;
        bool holdsHeader = false;
        bool base64 = false;  // message/* or text/rfc822-headers: header lines of another message
        bool base64Single = false; // a top-level single-part base64 body
        bool base64Seen = false;
        bool wantSubject = false;  // a message/rfc822 part without a name: take its subject
        bool capture = false;      // the part CapturePart asked for
        uint32_t captureEol = 0;
        bool innerHeaderDone = false;
        uint32_t textEol = 0;
        DecodedSizeCounter counter;
        WalkedAttachment info;
    };

    void FeedLine(const char* line, size_t len, size_t eol);
    void StepLine(const char* line, size_t len, size_t eol);
    // One step function per state.
    void StepHeader(const char* line, size_t len);
    void StepBody(const char* line, size_t len, size_t eol);
    bool CheckBoundary(const char* line, size_t len);

    void EndHeader();
    void OpenPart(const PartFields& f, bool top);
    void EndLeaf(bool closed = false);
    void AppendText(WalkedText& t, uint32_t& eolPending, const char* line, size_t len, size_t eol);

    size_t m_maxText;
    State m_state = State::kTopHeader;
    std::vector<Frame> m_stack;
    PartFields m_fields;
    Leaf m_leaf;
    bool m_inLeaf = false;
    std::string m_carry; // a line's first pieces, fed without a line end
    static constexpr size_t kMaxCarry = 64 * 1024;
    bool m_topMultipart = false;
    std::string m_topBoundary;
    Frame m_closedTop; // the outermost frame, kept once its close delimiter was read
    EndReason m_endReason = EndReason::kNone;
    uint64_t m_delimiters = 0;
    bool m_depthCapped = false;
    struct Damage {
        bool waiting = false;
        uint64_t delimiters = 0;  // delimiters seen when it began
        uint64_t bytesSince = 0;  // bytes fed since the last binary bytes
        uint64_t bytes = 0;       // binary bytes in all
        Mark mark;                // what the walk held before it
        State state = State::kBody;
    } m_damage;
    bool m_bodyFound = false, m_htmlFound = false;
    WalkedText m_body, m_html;
    std::vector<WalkedAttachment> m_attachments;
    std::string m_captureId; // normalised; "" when nothing is to be kept
    size_t m_captureMax = 0;
    CapturedPart m_captured;
    IAttachmentSink* m_sink = nullptr;
};

// Feeds text[from, end) to `walker` one line at a time, as the sweep hands lines over, up to the message's
// own end or the text's last line, then finishes the walk. For callers that hold a whole message in memory
// (the re-read's text): the walker gets every line end as stored, CR LF or bare LF.
void FeedMessageText(CPartWalker& walker, std::string_view text, size_t from = 0);

// A Content-ID as written in a header or in a cid: reference: without white space and angle brackets,
// lower case, so that "<Part1.X@Y>" and "part1.x@y" name the same part.
std::string NormaliseContentId(std::string_view id);

} // namespace vellox
