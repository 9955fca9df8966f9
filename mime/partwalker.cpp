#include "mime/partwalker.h"
#include "mime/headerblock.h"
#include "mime/linereader.h"
#include "mime/mimeparams.h"

#include <algorithm>
#include <array>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vellox {

namespace {

constexpr std::array<bool, 256> MakeBase64Alphabet()
{
    std::array<bool, 256> t{};
    for (int c = 'A'; c <= 'Z'; ++c)
        t[c] = true;
    for (int c = 'a'; c <= 'z'; ++c)
        t[c] = true;
    for (int c = '0'; c <= '9'; ++c)
        t[c] = true;
    t['+'] = true;
    t['/'] = true;
    return t;
}
constexpr auto kB64 = MakeBase64Alphabet();

// Characters of the base64 alphabet in p[0, n) before the first '=', which ends the data (RFC 2045
// section 6.8); `ended` tells whether one was seen. Attachment data passes here, so 16 bytes at a time.
size_t CountBase64Chars(const char* p, size_t n, bool& ended)
{
    // The '=' is found first (a pad is at most at a line's end), so the count runs over alphabet bytes only.
    if (const void* pad = std::memchr(p, '=', n)) {
        n = static_cast<size_t>(static_cast<const char*>(pad) - p);
        ended = true;
    } else {
        ended = false;
    }
    size_t count = 0, i = 0;
#if defined(__SSE2__)
    if (n >= 16) {
        // A letter is a byte whose value with the case bit set lies in 'a'..'z' (0x40 and 0x5B..0x60 do
        // not); '/' and the digits are one range, 0x2F..0x39. Each block adds 1 per alphabet byte to a byte
        // counter, which is summed before it can overflow.
        const __m128i caseBit = _mm_set1_epi8(0x20);
        auto alphabet = [&](__m128i b) {
            const __m128i l = _mm_or_si128(b, caseBit);
            const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(l, _mm_set1_epi8(0x60)), _mm_cmplt_epi8(l, _mm_set1_epi8(0x7B)));
            const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(b, _mm_set1_epi8(0x2E)), _mm_cmplt_epi8(b, _mm_set1_epi8(0x3A)));
            return _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(b, _mm_set1_epi8('+')));
        };
        auto sum = [](__m128i bytes) {
            const __m128i s = _mm_sad_epu8(bytes, _mm_setzero_si128());
            return static_cast<size_t>(_mm_cvtsi128_si64(s)) + static_cast<size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(s, s)));
        };
        __m128i acc = _mm_setzero_si128();
        unsigned blocks = 0;
        for (; i + 16 <= n; i += 16) {
            acc = _mm_sub_epi8(acc, alphabet(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))));
            if (++blocks == 255) {
                count += sum(acc);
                acc = _mm_setzero_si128();
                blocks = 0;
            }
        }
        if (i < n) {
            // The last bytes: the block that ends at n, with the bytes already counted masked off.
            static const uint8_t kTail[32] = {0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
                                              0,    0,    0,    0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                              0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
            const __m128i fresh = _mm_loadu_si128(reinterpret_cast<const __m128i*>(kTail + (n - i)));
            const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16));
            acc = _mm_sub_epi8(acc, _mm_and_si128(alphabet(b), fresh));
            i = n;
        }
        count += sum(acc);
    }
#endif
    for (; i < n; ++i)
        count += kB64[static_cast<unsigned char>(p[i])];
    return count;
}

bool IsHex(char c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

std::string_view Trim(std::string_view s)
{
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

} // namespace

Delimiter MatchDelimiter(std::string_view line, std::string_view b)
{
    if (b.empty() || line.size() < b.size() + 2 || line[0] != '-' || line[1] != '-' ||
        line.compare(2, b.size(), b) != 0)
        return Delimiter::kNone;
    size_t i = b.size() + 2;
    Delimiter kind = Delimiter::kPart;
    if (i + 2 <= line.size() && line[i] == '-' && line[i + 1] == '-') {
        kind = Delimiter::kClose;
        i += 2;
    }
    for (; i < line.size(); ++i)
        if (line[i] != ' ' && line[i] != '\t')
            return Delimiter::kNone;
    return kind;
}

TransferEncoding ParseTransferEncoding(std::string_view value)
{
    // The value is one token (RFC 2045 section 6.1); comments and stray parameters are ignored.
    value = Trim(value);
    const size_t cut = value.find_first_of(" \t;(");
    struct {
        std::string token;
    } v;
    for (char c : value.substr(0, cut))
        v.token.push_back(Lower(c));
    if (v.token == "base64")
        return TransferEncoding::kBase64;
    if (v.token == "quoted-printable")
        return TransferEncoding::kQuotedPrintable;
    if (v.token == "x-uuencode" || v.token == "uuencode" || v.token == "x-uue")
        return TransferEncoding::kUuencode;
    return TransferEncoding::kIdentity;
}

bool IsBase64Line(const char* line, size_t len)
{
    while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\t'))
        --len;
    if (len == 0)
        return false;
    for (size_t i = 0; i < len; ++i)
        if (!kB64[static_cast<unsigned char>(line[i])] && line[i] != '=')
            return false;
    return true;
}

void DecodedSizeCounter::Feed(const char* line, size_t len, size_t eol)
{
    switch (m_te) {
    case TransferEncoding::kBase64: {
        if (m_b64Ended)
            return;
        // Characters outside the alphabet are skipped.
        m_rawChars += len;
        bool ended = false;
        uint64_t valid = m_b64Pending + CountBase64Chars(line, len, ended);
        m_b64Ended = ended;
        m_bytes += valid / 4 * 3;
        m_b64Pending = static_cast<uint32_t>(valid % 4);
        return;
    }
    case TransferEncoding::kQuotedPrintable: {
        uint64_t n = 0;
        bool soft = false;
        for (size_t i = 0; i < len; ++i) {
            if (line[i] != '=') {
                // Plain characters up to the next escape count one each.
                const void* eq = std::memchr(line + i, '=', len - i);
                const size_t next = eq ? static_cast<size_t>(static_cast<const char*>(eq) - line) : len;
                n += next - i;
                i = next - 1;
                continue;
            }
            if (i + 2 < len && IsHex(line[i + 1]) && IsHex(line[i + 2])) {
                ++n;
                i += 2;
                continue;
            }
            // "=" and only white space up to the line end: a soft line break (RFC 2045 section 6.7).
            size_t k = i + 1;
            while (k < len && (line[k] == ' ' || line[k] == '\t'))
                ++k;
            if (k == len) {
                soft = true;
                break;
            }
            ++n; // an invalid escape stays as written
        }
        m_bytes += m_pendingEol + n;
        m_pendingEol = soft ? 0 : static_cast<uint32_t>(eol);
        return;
    }
    case TransferEncoding::kUuencode: {
        if (m_uuEnded)
            return;
        const std::string_view l(line, len);
        if (!m_uuBegun) {
            m_uuBegun = l.rfind("begin", 0) == 0;
            return;
        }
        if (l == "end" || l.rfind("end ", 0) == 0) {
            m_uuEnded = true;
            return;
        }
        if (len > 0)
            m_bytes += static_cast<unsigned>(line[0] - 32) & 63u;
        return;
    }
    case TransferEncoding::kIdentity:
        m_bytes += m_pendingEol + len;
        m_pendingEol = static_cast<uint32_t>(eol);
        return;
    }
}

uint64_t DecodedSizeCounter::Total() const
{
    if (m_te == TransferEncoding::kBase64) {
        // One character too many for a group cannot be decoded at all; readers then hand out the data as
        // stored.
        if (m_b64Pending == 1 && !m_b64Ended)
            return m_rawChars;
        return m_bytes + (m_b64Pending >= 2 ? m_b64Pending - 1 : 0);
    }
    return m_bytes;
}

CPartWalker::CPartWalker(size_t maxText) : m_maxText(maxText) {}

std::string NormaliseContentId(std::string_view id)
{
    id = Trim(id);
    while (!id.empty() && (id.back() == '\n' || id.back() == '\r' || id.back() == ' '))
        id.remove_suffix(1);
    if (id.size() >= 2 && id.front() == '<' && id.back() == '>')
        id = Trim(id.substr(1, id.size() - 2));
    std::string out;
    for (char c : id)
        out.push_back(Lower(c));
    return out;
}

void CPartWalker::CapturePart(const std::string& contentId, size_t maxBytes)
{
    m_captureId = NormaliseContentId(contentId);
    m_captureMax = maxBytes;
    m_captured = CapturedPart();
}

void CPartWalker::BeginAtHeader()
{
    m_state = State::kTopHeader;
    m_fields.Clear();
}

void CPartWalker::BeginBody(std::string_view contentType, std::string_view transferEncoding,
                            std::string_view disposition)
{
    PartFields f;
    f.contentType = std::string(contentType);
    f.transferEncoding = std::string(transferEncoding);
    f.disposition = std::string(disposition);
    OpenPart(f, true);
}

void CPartWalker::Feed(const char* line, size_t len, size_t eol)
{
    if (m_state == State::kEnded)
        return;
    // A piece without a line end (the feeder cut a line where a sector begins) waits for the rest of
    // its line, so that a field name or a delimiter cut in two still reads as one.
    if (eol == 0 && m_carry.size() + len <= kMaxCarry) {
        m_carry.append(line, len);
        return;
    }
    if (!m_carry.empty()) {
        std::string whole = std::move(m_carry);
        m_carry.clear();
        whole.append(line, len);
        FeedLine(whole.data(), whole.size(), eol);
        return;
    }
    FeedLine(line, len, eol);
}

void CPartWalker::FeedLine(const char* line, size_t len, size_t eol)
{
    StepLine(line, len, eol);
    if (!m_damage.waiting || m_state == State::kEnded)
        return;
    if (m_delimiters > m_damage.delimiters) {
        m_damage.waiting = false; // a delimiter of the open multipart: the damage lies inside the message
        return;
    }
    m_damage.bytesSince += len + eol;
    // Behind damage, base64 data that stops being base64 is another file's text, not the part's; the rest
    // of a damaged sector is looked past, as it may hold more of the same garbage without binary bytes.
    if (InBase64Leaf() ? (len > 0 && !IsBase64Line(line, len) && m_damage.bytesSince > kDamageSector)
                       : m_damage.bytesSince > kDamageReach)
        EndAtDamage();
}

bool CPartWalker::FeedBinary(size_t bytes)
{
    if (m_state == State::kEnded)
        return false;
    if (!MultipartOpen() || m_state == State::kTopHeader || m_damage.bytes + bytes > kMaxDamageBytes) {
        if (m_damage.waiting)
            EndAtDamage();
        return false;
    }
    // A piece of a line waiting for its end is cut by the damage: it is no line of the message.
    m_carry.clear();
    m_damage.bytes += bytes;
    m_damage.bytesSince = 0;
    if (!m_damage.waiting) {
        m_damage.waiting = true;
        m_damage.delimiters = m_delimiters;
        m_damage.mark = GetMark();
    }
    return true;
}

void CPartWalker::EndAtDamage()
{
    if (!m_damage.waiting)
        return;
    m_damage.waiting = false;
    Rollback(m_damage.mark);
    if (m_inLeaf)
        EndLeaf();
    m_carry.clear();
    m_state = State::kEnded;
    m_endReason = EndReason::kDamage;
}

void CPartWalker::StepLine(const char* line, size_t len, size_t eol)
{
    if (m_state != State::kTopHeader && !m_stack.empty() && len >= 2 && line[0] == '-' && line[1] == '-' &&
        CheckBoundary(line, len))
        return;
    switch (m_state) {
    case State::kTopHeader:
    case State::kPartHeader:
        StepHeader(line, len);
        return;
    case State::kBody:
        StepBody(line, len, eol);
        return;
    case State::kPreamble:
    case State::kEpilogue:
    case State::kEnded:
        return; // preamble and epilogue text belongs to no part (RFC 2046 section 5.1.1)
    }
}

void CPartWalker::Finish()
{
    if (m_damage.waiting)
        EndAtDamage(); // the data ended before a delimiter came
    if (!m_carry.empty() && m_state != State::kEnded) {
        std::string rest = std::move(m_carry);
        m_carry.clear();
        FeedLine(rest.data(), rest.size(), 0);
    }
    if (m_state == State::kTopHeader || m_state == State::kPartHeader)
        EndHeader();
    if (m_inLeaf)
        EndLeaf();
}

// Innermost boundary first: a delimiter of an outer multipart also ends every part nested in it, so a
// missing close ends the right parts.
bool CPartWalker::CheckBoundary(const char* line, size_t len)
{
    for (size_t i = m_stack.size(); i-- > 0;) {
        const Delimiter kind = MatchDelimiter(std::string_view(line, len), m_stack[i].boundary);
        if (kind == Delimiter::kNone)
            continue;
        if (m_state == State::kPartHeader || m_state == State::kTopHeader)
            EndHeader();
        if (m_inLeaf)
            EndLeaf(true);
        m_stack.resize(i + 1);
        ++m_delimiters;
        if (kind == Delimiter::kPart) {
            ++m_stack[i].partIndex;
            m_fields.Clear();
            m_state = State::kPartHeader;
        } else {
            if (m_stack.size() == 1)
                m_closedTop = m_stack.back();
            m_stack.pop_back();
            m_state = m_stack.empty() ? State::kEnded : State::kEpilogue;
            if (m_stack.empty())
                m_endReason = EndReason::kCloseDelimiter;
        }
        return true;
    }
    return false;
}

void CPartWalker::StepHeader(const char* line, size_t len)
{
    if (len == 0) {
        EndHeader();
        return;
    }
    PartFields& f = m_fields;
    if (f.bytes > kMaxPartHeader)
        return; // the rest of an over-long header is skipped up to its empty line
    f.bytes += len + 2;
    std::string* fields[] = {&f.contentType, &f.transferEncoding, &f.disposition, &f.contentId};
    if ((line[0] == ' ' || line[0] == '\t')) {
        if (f.open >= 0)
            AppendUnfolded(*fields[f.open], reinterpret_cast<const uint8_t*>(line), len);
        return;
    }
    f.open = -1;
    size_t colon = 0;
    const std::string_view text(line, len);
    if (!IsHeaderFieldName(text, &colon)) {
        // A line that is no field ends a damaged header; it is the first line of the part's data.
        EndHeader();
        if (m_state == State::kBody)
            StepBody(line, len, 2);
        return;
    }
    static constexpr std::string_view kNames[] = {"content-type", "content-transfer-encoding", "content-disposition",
                                                  "content-id"};
    const std::string_view name = text.substr(0, colon);
    for (int k = 0; k < 4; ++k) {
        if (!FieldNameIs(name, kNames[k]))
            continue;
        // The first value of a field counts; a repeated field is ignored.
        if (fields[k]->empty()) {
            AppendUnfolded(*fields[k], reinterpret_cast<const uint8_t*>(line + colon + 1), len - colon - 1);
            f.open = k;
        }
        return;
    }
}

void CPartWalker::EndHeader()
{
    const bool top = m_state == State::kTopHeader;
    PartFields f = m_fields;
    m_fields.Clear();
    OpenPart(f, top);
}

void CPartWalker::OpenPart(const PartFields& f, bool top)
{
    const MimeFieldValue ct = ParseMimeFieldValue(f.contentType);
    Frame* parent = m_stack.empty() ? nullptr : &m_stack.back();
    std::string type = ct.token;
    if (type.find('/') == std::string::npos)
        type = parent && parent->subtype == "digest" ? "message/rfc822" : "text/plain";

    // Whether this part may hold the body: not inside a related part other than its start.
    bool eligible = parent ? parent->bodyEligible : true;
    if (parent && parent->subtype == "related") {
        const std::string_view id = Trim(f.contentId);
        eligible = eligible && (parent->start.empty() ? parent->partIndex == 0 : id == Trim(parent->start));
    }

    if (type.rfind("multipart/", 0) == 0) {
        std::string boundary = ct.Get("boundary");
        if (!boundary.empty() && boundary.size() <= kMaxBoundary && m_stack.size() < kMaxPartDepth) {
            Frame fr;
            fr.boundary = std::move(boundary);
            fr.subtype = type.substr(10);
            fr.start = ct.Get("start");
            fr.bodyEligible = eligible;
            m_stack.push_back(std::move(fr));
            if (top) {
                m_topMultipart = true;
                m_topBoundary = m_stack.back().boundary;
            }
            m_state = State::kPreamble;
            return;
        }
        if (m_stack.size() >= kMaxPartDepth)
            m_depthCapped = true;
        type = "application/octet-stream"; // a multipart that cannot be followed is read as data
        eligible = false;
    }

    const MimeFieldValue disp = ParseMimeFieldValue(f.disposition);
    const bool attachmentDisposition = disp.token == "attachment";
    const MimeParam* name = disp.Find("filename");
    if (!name || name->value.empty())
        name = ct.Find("name");

    Leaf leaf;
    const TransferEncoding te = ParseTransferEncoding(f.transferEncoding);
    leaf.counter = DecodedSizeCounter(type == "message/rfc822" ? TransferEncoding::kIdentity : te);
    leaf.message = type == "message/rfc822";
    leaf.holdsHeader = type.rfind("message/", 0) == 0 || type == "text/rfc822-headers";
    leaf.body = !m_bodyFound && eligible && type == "text/plain" && !attachmentDisposition;
    leaf.html = !m_htmlFound && !leaf.body && eligible && type == "text/html" && !attachmentDisposition;
    // The body is the body, whatever its name; every other part with a file name or an attachment
    // disposition is an attachment (RFC 2183).
    leaf.attachment = !leaf.body && (attachmentDisposition || (name && !name->value.empty()));
    leaf.base64Single = top && te == TransferEncoding::kBase64;
    leaf.base64 = te == TransferEncoding::kBase64;
    if (leaf.attachment) {
        leaf.info.contentType = type;
        leaf.info.message = leaf.message;
        if (name) {
            leaf.info.name = name->value;
            leaf.info.nameCharset = name->charset;
        }
        leaf.wantSubject = leaf.message && leaf.info.name.empty();
    }
    if (!m_captureId.empty() && !m_captured.found && NormaliseContentId(f.contentId) == m_captureId) {
        leaf.capture = true;
        m_captured.found = true;
        m_captured.contentType = type;
        m_captured.transferEncoding = std::string(Trim(f.transferEncoding));
        for (auto& c : m_captured.transferEncoding)
            c = Lower(c);
    }
    WalkedText* text = leaf.body ? &m_body : leaf.html ? &m_html : nullptr;
    if (text) {
        *text = WalkedText();
        text->contentType = f.contentType;
        text->transferEncoding = std::string(Trim(f.transferEncoding));
        for (auto& c : text->transferEncoding)
            c = Lower(c);
        (leaf.body ? m_bodyFound : m_htmlFound) = true;
    }
    if (leaf.attachment && m_sink)
        m_sink->AttachmentBegin(leaf.info, te);
    m_leaf = std::move(leaf);
    m_inLeaf = true;
    m_state = State::kBody;
}

void CPartWalker::AppendText(WalkedText& t, uint32_t& eolPending, const char* line, size_t len, size_t eol)
{
    if (t.truncated)
        return;
    if (t.raw.size() + eolPending + len > m_maxText) {
        t.truncated = true;
        return;
    }
    if (eolPending == 2)
        t.raw += "\r\n";
    else if (eolPending == 1)
        t.raw += '\n';
    t.raw.append(line, len);
    eolPending = static_cast<uint32_t>(eol);
}

void CPartWalker::StepBody(const char* line, size_t len, size_t eol)
{
    Leaf& l = m_leaf;
    if (l.base64Single) {
        // A single-part base64 body ends with its last base64 line and the empty lines behind it.
        if (IsBase64Line(line, len)) {
            l.base64Seen = true;
        } else if (len > 0 && l.base64Seen) {
            EndLeaf(true);
            m_state = State::kEnded;
            m_endReason = EndReason::kBase64End;
            return;
        }
    }
    if (l.wantSubject && !l.innerHeaderDone) {
        if (len == 0)
            l.innerHeaderDone = true;
        else if (StartsWithNoCase(std::string_view(line, len), "subject:"))
            l.info.name = std::string(Trim(std::string_view(line + 8, len - 8)));
    }
    if (l.body)
        AppendText(m_body, l.textEol, line, len, eol);
    else if (l.html)
        AppendText(m_html, l.textEol, line, len, eol);
    if (l.attachment) {
        l.counter.Feed(line, len, eol);
        if (m_sink)
            m_sink->AttachmentLine(line, len, eol);
    }
    if (l.capture && !m_captured.overflow) {
        if (m_captured.raw.size() + len + 2 > m_captureMax) {
            m_captured.overflow = true;
            m_captured.raw.clear();
        } else {
            if (l.captureEol)
                m_captured.raw.append(l.captureEol == 2 ? "\r\n" : "\n");
            m_captured.raw.append(line, len);
            l.captureEol = static_cast<uint32_t>(eol);
        }
    }
}

void CPartWalker::EndLeaf(bool closed)
{
    m_inLeaf = false;
    if (m_leaf.attachment && m_sink) {
        m_leaf.info.size = m_leaf.counter.Total();
        m_sink->AttachmentEnd(m_leaf.info, closed);
    }
    if (m_leaf.attachment && m_attachments.size() < kMaxWalkedAttachments) {
        m_leaf.info.size = m_leaf.counter.Total();
        m_attachments.push_back(std::move(m_leaf.info));
    }
    m_leaf = Leaf();
}

bool CPartWalker::InHeaderHoldingPart() const
{
    if (m_state == State::kTopHeader || m_state == State::kPartHeader)
        return true;
    return m_state == State::kBody && m_inLeaf && m_leaf.holdsHeader;
}

bool CPartWalker::ResumeAfterClose()
{
    if (m_state != State::kEnded || m_endReason != EndReason::kCloseDelimiter || m_closedTop.boundary.empty())
        return false;
    m_stack.push_back(m_closedTop);
    m_state = State::kEpilogue;
    m_endReason = EndReason::kNone;
    return true;
}

CPartWalker::Mark CPartWalker::GetMark() const
{
    Mark m;
    m.bodySize = m_body.raw.size();
    m.htmlSize = m_html.raw.size();
    m.attachments = m_attachments.size();
    m.bodyFound = m_bodyFound;
    m.htmlFound = m_htmlFound;
    m.bodyEol = m_leaf.body ? m_leaf.textEol : 0;
    m.htmlEol = m_leaf.html ? m_leaf.textEol : 0;
    m.counter = m_leaf.counter;
    return m;
}

void CPartWalker::Rollback(const Mark& m)
{
    if (m_body.raw.size() > m.bodySize)
        m_body.raw.resize(m.bodySize);
    if (m_html.raw.size() > m.htmlSize)
        m_html.raw.resize(m.htmlSize);
    if (m_attachments.size() > m.attachments)
        m_attachments.resize(m.attachments);
    m_bodyFound = m.bodyFound;
    m_htmlFound = m.htmlFound;
    if (m_inLeaf) {
        m_leaf.counter = m.counter;
        m_leaf.textEol = m_leaf.body ? m.bodyEol : m_leaf.html ? m.htmlEol : 0;
    }
}

void FeedMessageText(CPartWalker& walker, std::string_view text, size_t from)
{
    const auto* d = reinterpret_cast<const uint8_t*>(text.data());
    size_t p = from;
    while (p < text.size()) {
        const LineSpan l = ReadLine(d, text.size(), p);
        walker.Feed(text.data() + l.start, l.length, l.eol);
        if (l.eol == 0 || walker.Ended())
            break;
        p = l.End();
    }
    walker.Finish();
}

} // namespace vellox
