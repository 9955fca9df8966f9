/*
 * Reads mail from a PFF (PST/OST) store that sits at an offset on a source, by running libpff in a
 * forked child process under memory, CPU and wall-clock limits. The child sends each message back
 * over a pipe as a length-prefixed frame. The child has two jobs: it walks the folder tree and
 * then the orphan and recovered items (ReadStore, RunStorePass), or it reads one message again in
 * full with its attachment data (ReadStoreMessage). Either job closes with an end frame whose
 * empty text means success. In the parent, RunInChild splits the stream into frames, Decoder
 * rebuilds each PstMessage, and MakeStoreRecord turns it into a tagMailItem. That record's
 * tagStoreRef keeps the offset, size, identifier, origin and index needed to find the same message
 * again. EncodeMessage and DecodeMessage must list their fields in the same order.
 */
#include "scan/pststore.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "mime/htmltext.h"
#include "scan/mailitem.h"
#include "scan/scanhost.h"
#include "scan/scanrun.h"
#include "source/bfiohandle.h"
#include "source/disk.h"

#include <libpff.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <new>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vellox {

namespace {

// PR_ tags this reader needs beyond those libpff names.
constexpr uint32_t kTagInternetMessageId = 0x1035;
constexpr uint32_t kTagDisplayCc = 0x0e03;
constexpr uint32_t kTagInternetCodePage = 0x3fde;
constexpr uint32_t kTagMessageCodePage = 0x3ffd;
constexpr uint32_t kTagAttachMimeTag = 0x370e;
constexpr uint32_t kTagAttachContentId = 0x3712;
// Value types as the record entries report them: 0x001f is UTF-16LE text, 0x001e is 8-bit text in
// the message's code page.
constexpr uint32_t kValueTypeUnicode = 0x001f;
constexpr uint32_t kValueTypeString8 = 0x001e;

// A record keeps at most this much of a body; a save reads the whole message again.
constexpr size_t kMaxStoreBodyBytes = 4u * 1024 * 1024;
// One frame from the child at most: a saved message with its attachments.
constexpr uint32_t kMaxFrameBytes = 512u * 1024 * 1024;
// Attached items inside attached items are followed this deep.
constexpr int kMaxEmbedDepth = 8;
// Folders inside folders are followed this deep: a looping folder tree ends here.
constexpr int kMaxFolderDepth = 64;

// A frame on the pipe is a 4-byte little-endian payload length, one of these type bytes, then the
// payload. A walk sends message frames, then a counts frame, then an end frame whose text is empty
// on success.
enum FrameType : uint8_t { kFrameMessage = 1, kFrameEnd = 2, kFrameCounts = 3 };

// ---- the frame encoding -------------------------------------------------------------------------------

class Encoder {
public:
    void U8(uint8_t v) { m_out.push_back(static_cast<char>(v)); }
    // Multi-byte values are appended little-endian whatever the host order: U32(0x12345678)
    // appends 78 56 34 12.
    void U32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            U8(static_cast<uint8_t>(v >> (8 * i)));
    }
    void U64(uint64_t v)
    {
        U32(static_cast<uint32_t>(v));
        U32(static_cast<uint32_t>(v >> 32));
    }
    // The length goes out as a U64 ahead of the raw bytes, so embedded zeros survive; an empty
    // string still costs 8 bytes.
    void Bytes(const std::string& s)
    {
        U64(s.size());
        m_out += s;
    }
    // One flag byte (1 for UTF-16LE) goes ahead of the bytes, so the reader can choose the right
    // decoding later with the message's code page.
    void Text(const PstText& t)
    {
        U8(t.utf16 ? 1 : 0);
        Bytes(t.bytes);
    }
    std::string& Out() { return m_out; }

private:
    std::string m_out;
};

// Reads back what Encoder wrote and holds a reference to the input, which must outlive the
// decoder. Each read returns false instead of running past the end, and callers give up on the
// first false.
class Decoder {
public:
    explicit Decoder(const std::string& in) : m_in(in) {}
    bool U8(uint8_t& v)
    {
        if (m_pos + 1 > m_in.size())
            return false;
        v = static_cast<uint8_t>(m_in[m_pos++]);
        return true;
    }
    bool U32(uint32_t& v)
    {
        v = 0;
        for (int i = 0; i < 4; ++i) {
            uint8_t b = 0;
            if (!U8(b))
                return false;
            v |= static_cast<uint32_t>(b) << (8 * i);
        }
        return true;
    }
    bool I32(int32_t& v)
    {
        uint32_t u = 0;
        if (!U32(u))
            return false;
        v = static_cast<int32_t>(u);
        return true;
    }
    bool U64(uint64_t& v)
    {
        uint32_t lo = 0, hi = 0;
        if (!U32(lo) || !U32(hi))
            return false;
        v = lo | (static_cast<uint64_t>(hi) << 32);
        return true;
    }
    bool Bytes(std::string& s)
    {
        uint64_t n = 0;
        // The check is written as n > remaining, so a huge length cannot wrap the sum. With 10
        // bytes left and n = 2^64-1, it fails here.
        if (!U64(n) || n > m_in.size() - m_pos)
            return false;
        s.assign(m_in, m_pos, static_cast<size_t>(n));
        m_pos += static_cast<size_t>(n);
        return true;
    }
    bool Text(PstText& t)
    {
        uint8_t w = 0;
        if (!U8(w))
            return false;
        t.utf16 = w != 0;
        return Bytes(t.bytes);
    }
    // DecodePstMessage uses this to reject bytes left over after a message.
    [[nodiscard]] bool AtEnd() const { return m_pos == m_in.size(); }

private:
    const std::string& m_in;
    size_t m_pos = 0;
};

void EncodeMessage(Encoder& e, const PstMessage& m, int depth);

// The field order here must match DecodeAttachment. An attached item is written only while depth
// is below kMaxEmbedDepth; deeper ones go out as a 0 flag. The decoder therefore never rejects for
// depth what this writes.
void EncodeAttachment(Encoder& e, const PstAttachment& a, int depth)
{
    e.U32(static_cast<uint32_t>(a.method));
    e.Text(a.longName);
    e.Text(a.shortName);
    e.Text(a.mimeType);
    e.Text(a.contentId);
    e.U64(a.size);
    e.U8(a.hasData ? 1 : 0);
    e.Bytes(a.data);
    const bool item = a.item && depth < kMaxEmbedDepth;
    e.U8(item ? 1 : 0);
    if (item)
        EncodeMessage(e, *a.item, depth + 1);
}

void EncodeMessage(Encoder& e, const PstMessage& m, int depth)
{
    e.Bytes(m.folder);
    e.Bytes(m.messageClass);
    e.U32(m.identifier);
    e.U8(static_cast<uint8_t>(m.origin));
    // Signed values go out by bit pattern and DecodeMessage reads them with I32, so a folder
    // item's originIndex of -1 round-trips as FF FF FF FF.
    e.U32(static_cast<uint32_t>(m.originIndex));
    e.U32(static_cast<uint32_t>(m.codePage));
    e.U32(static_cast<uint32_t>(m.htmlCodePage));
    // These eight texts are written in this order, and DecodeMessage reads the same list in the
    // same order.
    for (const PstText* t : {&m.subject, &m.senderName, &m.senderEmail, &m.displayTo, &m.displayCc, &m.messageId,
                             &m.transportHeaders, &m.plainBody})
        e.Text(*t);
    e.Bytes(m.htmlBody);
    e.Bytes(m.rtfBody);
    e.U8(m.bodyCut ? 1 : 0);
    e.U64(m.deliveryTime);
    e.U64(m.submitTime);
    e.U64(m.creationTime);
    // Each count is written ahead of its rows, as a U32.
    e.U32(static_cast<uint32_t>(m.recipients.size()));
    for (const PstRecipient& r : m.recipients) {
        e.U32(r.type);
        e.Text(r.name);
        e.Text(r.email);
    }
    e.U32(static_cast<uint32_t>(m.attachments.size()));
    for (const PstAttachment& a : m.attachments)
        EncodeAttachment(e, a, depth);
}

bool DecodeMessage(Decoder& d, PstMessage& m, int depth);

// Reads the fields in the order EncodeAttachment wrote them. An item flag at depth kMaxEmbedDepth
// or deeper fails the whole decode rather than recursing, which bounds the nesting any frame can
// cause.
bool DecodeAttachment(Decoder& d, PstAttachment& a, int depth)
{
    uint32_t method = 0;
    uint8_t hasData = 0, item = 0;
    if (!d.U32(method) || !d.Text(a.longName) || !d.Text(a.shortName) || !d.Text(a.mimeType) ||
        !d.Text(a.contentId) || !d.U64(a.size) || !d.U8(hasData) || !d.Bytes(a.data) || !d.U8(item))
        return false;
    a.method = static_cast<int>(method);
    a.hasData = hasData != 0;
    if (item) {
        if (depth >= kMaxEmbedDepth)
            return false;
        a.item = std::make_unique<PstMessage>();
        if (!DecodeMessage(d, *a.item, depth + 1))
            return false;
    }
    return true;
}

bool DecodeMessage(Decoder& d, PstMessage& m, int depth)
{
    uint8_t origin = 0, cut = 0;
    if (!d.Bytes(m.folder) || !d.Bytes(m.messageClass) || !d.U32(m.identifier) || !d.U8(origin) ||
        !d.I32(m.originIndex) || !d.I32(m.codePage) || !d.I32(m.htmlCodePage))
        return false;
    // Any origin byte above 2 fails the decode instead of reaching the cast below.
    if (origin > 2)
        return false;
    m.origin = static_cast<PstItemOrigin>(origin);
    for (PstText* t : {&m.subject, &m.senderName, &m.senderEmail, &m.displayTo, &m.displayCc, &m.messageId,
                       &m.transportHeaders, &m.plainBody})
        if (!d.Text(*t))
            return false;
    uint32_t n = 0;
    if (!d.Bytes(m.htmlBody) || !d.Bytes(m.rtfBody) || !d.U8(cut) || !d.U64(m.deliveryTime) ||
        !d.U64(m.submitTime) || !d.U64(m.creationTime) || !d.U32(n))
        return false;
    m.bodyCut = cut != 0;
    // Every recipient and attachment takes bytes of the frame, so a forged count fails on the bytes.
    for (uint32_t i = 0; i < n; ++i) {
        PstRecipient r;
        if (!d.U32(r.type) || !d.Text(r.name) || !d.Text(r.email))
            return false;
        m.recipients.push_back(std::move(r));
    }
    if (!d.U32(n))
        return false;
    for (uint32_t i = 0; i < n; ++i) {
        PstAttachment a;
        if (!DecodeAttachment(d, a, depth))
            return false;
        m.attachments.push_back(std::move(a));
    }
    return true;
}

// ---- the child: reading the store through libpff ------------------------------------------------------

std::string PffError(libpff_error_t* err)
{
    // Prints and then frees the libpff error, so err is not usable afterwards; a null err gives an
    // empty string. For example, "A failed.\nB failed.\n" loses its trailing newline and dot, and
    // only the last line, "B failed", is kept.
    char text[1024] = {};
    if (err) {
        libpff_error_sprint(err, text, sizeof text);
        libpff_error_free(&err);
    }
    std::string s = text;
    // libpff's messages are a backtrace of lines; the last says what failed at the top.
    while (!s.empty() && (s.back() == '\n' || s.back() == '.'))
        s.pop_back();
    const size_t nl = s.rfind('\n');
    if (nl != std::string::npos)
        s = s.substr(nl + 1);
    return s;
}

// The raw value of property `type` of the item's record set `set`.
bool RawProperty(libpff_item_t* item, int set, uint32_t type, std::string& bytes, uint32_t* valueType,
                 size_t maxBytes = SIZE_MAX, bool* cut = nullptr)
{
    // Looks the entry up in any value type. A missing record set or entry returns false and leaves
    // bytes untouched. The whole value is read and then cut to maxBytes, which sets *cut. A
    // zero-size value succeeds with empty bytes.
    libpff_record_set_t* rs = nullptr;
    if (libpff_item_get_record_set_by_index(item, set, &rs, nullptr) != 1)
        return false;
    libpff_record_entry_t* entry = nullptr;
    bool ok = false;
    if (libpff_record_set_get_entry_by_type(rs, type, 0, &entry, LIBPFF_ENTRY_VALUE_FLAG_MATCH_ANY_VALUE_TYPE,
                                            nullptr) == 1) {
        size_t size = 0;
        uint32_t vt = 0;
        // The value type is reported once the size is known, even if reading the data then fails.
        libpff_record_entry_get_value_type(entry, &vt, nullptr);
        if (libpff_record_entry_get_data_size(entry, &size, nullptr) == 1) {
            if (valueType)
                *valueType = vt;
            if (size == 0) {
                bytes.clear();
                ok = true;
            } else {
                std::string all(size, '\0');
                if (libpff_record_entry_get_data(entry, reinterpret_cast<uint8_t*>(all.data()), size, nullptr) == 1) {
                    if (all.size() > maxBytes) {
                        all.resize(maxBytes);
                        if (cut)
                            *cut = true;
                    }
                    bytes = std::move(all);
                    ok = true;
                }
            }
        }
        // The entry and the record set are freed on every path that obtained them; ok carries the
        // result out.
        libpff_record_entry_free(&entry, nullptr);
    }
    libpff_record_set_free(&rs, nullptr);
    return ok;
}

// A string property: UTF-16 stays UTF-16, 8-bit stays 8-bit; the terminating zero is dropped.
bool TextProperty(libpff_item_t* item, int set, uint32_t type, PstText& out, size_t maxBytes = SIZE_MAX,
                  bool* cut = nullptr)
{
    // Accepts 8-bit, UTF-16 and binary values; binary bytes are treated as 8-bit text. UTF-16 is
    // cut to an even length and then loses trailing 00 00 pairs: the seven bytes 41 00 42 00 00 00
    // xx become 41 00 42 00.
    uint32_t vt = 0;
    std::string bytes;
    if (!RawProperty(item, set, type, bytes, &vt, maxBytes, cut))
        return false;
    if (vt != kValueTypeUnicode && vt != kValueTypeString8 && vt != 0x0102 /* binary: a body stored as bytes */)
        return false;
    out.utf16 = vt == kValueTypeUnicode;
    if (out.utf16) {
        bytes.resize(bytes.size() & ~size_t{1});
        while (bytes.size() >= 2 && bytes[bytes.size() - 1] == 0 && bytes[bytes.size() - 2] == 0)
            bytes.resize(bytes.size() - 2);
    } else {
        while (!bytes.empty() && bytes.back() == 0)
            bytes.pop_back();
    }
    out.bytes = std::move(bytes);
    return true;
}

bool Int32Property(libpff_item_t* item, int set, uint32_t type, int32_t& out)
{
    std::string bytes;
    uint32_t vt = 0;
    // The first four bytes are read little-endian whatever the value type, and shorter values
    // fail: E9 FD 00 00 gives 65001.
    if (!RawProperty(item, set, type, bytes, &vt) || bytes.size() < 4)
        return false;
    out = static_cast<int32_t>(static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8) |
                               (static_cast<uint8_t>(bytes[2]) << 16) |
                               (static_cast<uint32_t>(static_cast<uint8_t>(bytes[3])) << 24));
    return true;
}

std::string MessageClass(libpff_item_t* item)
{
    // Returns the class as 8-bit text; a missing class gives an empty string, which IsMailClass
    // rejects. In a UTF-16 class each ASCII character is kept and any character with a non-zero
    // high byte becomes '?', so 49 00 50 00 4D 00 gives "IPM".
    PstText t;
    if (!TextProperty(item, 0, LIBPFF_ENTRY_TYPE_MESSAGE_CLASS, t))
        return {};
    if (!t.utf16)
        return t.bytes;
    std::string ascii;
    for (size_t i = 0; i + 1 < t.bytes.size(); i += 2)
        ascii += t.bytes[i + 1] == 0 ? t.bytes[i] : '?';
    return ascii;
}

bool ReadAttachmentData(libpff_item_t* att, uint64_t size, std::string& out)
{
    // Data over half the frame cap (256 MiB) is refused outright.
    if (size > kMaxFrameBytes / 2)
        return false;
    out.assign(static_cast<size_t>(size), '\0');
    if (size == 0)
        return true;
    if (libpff_attachment_data_seek_offset(att, 0, SEEK_SET, nullptr) < 0)
        return false;
    size_t done = 0;
    // Reads until the buffer is full or libpff returns 0 or an error. A short read keeps what
    // arrived but returns false, so the caller's hasData stays false.
    while (done < out.size()) {
        const ssize_t n = libpff_attachment_data_read_buffer(att, reinterpret_cast<uint8_t*>(out.data()) + done,
                                                             out.size() - done, nullptr);
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    out.resize(done);
    return done == size;
}

// Fills `m` from `item`. `full` reads the attachments' data and attached items and the whole body, for a
// save; otherwise the body is cut at kMaxStoreBodyBytes and attachments give their names and sizes only.
void ReadMessageItem(libpff_item_t* item, PstMessage& m, bool full, int depth)
{
    m.messageClass = MessageClass(item);
    libpff_item_get_identifier(item, &m.identifier, nullptr);
    // The message code page is preferred and the internet code page fills in only when it is
    // absent. The internet code page is also kept on its own as the HTML body's code page.
    if (!Int32Property(item, 0, kTagMessageCodePage, m.codePage))
        Int32Property(item, 0, kTagInternetCodePage, m.codePage);
    Int32Property(item, 0, kTagInternetCodePage, m.htmlCodePage);
    TextProperty(item, 0, LIBPFF_ENTRY_TYPE_MESSAGE_SUBJECT, m.subject);
    // A subject may begin with a prefix marker: 0x01 and the length of the prefix (the store layout's
    // way of keeping "RE: " apart); the text after the two characters is the subject as written.
    if (m.subject.utf16 ? (m.subject.bytes.size() >= 4 && m.subject.bytes[0] == 1 && m.subject.bytes[1] == 0)
                        : (m.subject.bytes.size() >= 2 && m.subject.bytes[0] == 1))
        m.subject.bytes.erase(0, m.subject.utf16 ? 4 : 2);
    TextProperty(item, 0, LIBPFF_ENTRY_TYPE_MESSAGE_SENDER_NAME, m.senderName);
    TextProperty(item, 0, LIBPFF_ENTRY_TYPE_MESSAGE_SENDER_EMAIL_ADDRESS, m.senderEmail);
    TextProperty(item, 0, LIBPFF_ENTRY_TYPE_MESSAGE_DISPLAY_TO, m.displayTo);
    TextProperty(item, 0, kTagDisplayCc, m.displayCc);
    TextProperty(item, 0, kTagInternetMessageId, m.messageId);
    TextProperty(item, 0, LIBPFF_ENTRY_TYPE_MESSAGE_TRANSPORT_HEADERS, m.transportHeaders);
    // A save allows a quarter of the frame cap (128 MiB) per body and a walk allows 4 MiB. The one
    // bodyCut flag is set when either the plain or the HTML body is cut.
    const size_t bodyCap = full ? kMaxFrameBytes / 4 : kMaxStoreBodyBytes;
    TextProperty(item, 0, LIBPFF_ENTRY_TYPE_MESSAGE_BODY_PLAIN_TEXT, m.plainBody, bodyCap, &m.bodyCut);
    {
        uint32_t vt = 0;
        // The HTML body is read raw, so an 8-bit body keeps its bytes for decoding later with
        // htmlCodePage.
        RawProperty(item, 0, LIBPFF_ENTRY_TYPE_MESSAGE_BODY_HTML, m.htmlBody, &vt, bodyCap, &m.bodyCut);
        if (vt == kValueTypeUnicode) {
            // An HTML body stored as Unicode text: carried on as UTF-8.
            PstText t{m.htmlBody, true};
            // Wide ignores the code page for UTF-16 text, so the 0 passed here has no effect.
            // 65001 then marks the bytes as UTF-8 for later conversion.
            m.htmlBody = t.Utf8(0);
            m.htmlCodePage = 65001;
        }
        // Trailing zero terminators are dropped from either kind of HTML body.
        while (!m.htmlBody.empty() && m.htmlBody.back() == 0)
            m.htmlBody.pop_back();
    }
    // RTF is fetched only when neither other body exists, and only when it fits the same cap. An
    // RTF body over the cap is left out rather than cut.
    if (m.plainBody.Empty() && m.htmlBody.empty()) {
        size_t size = 0;
        if (libpff_message_get_rtf_body_size(item, &size, nullptr) == 1 && size > 0 && size <= bodyCap) {
            std::string rtf(size, '\0');
            if (libpff_message_get_rtf_body(item, reinterpret_cast<uint8_t*>(rtf.data()), size, nullptr) == 1) {
                while (!rtf.empty() && rtf.back() == 0)
                    rtf.pop_back();
                m.rtfBody = std::move(rtf);
            }
        }
    }
    // Failures are ignored here; MakeStoreRecord falls back through the other times when one gives
    // no date.
    libpff_message_get_delivery_time(item, &m.deliveryTime, nullptr);
    libpff_message_get_client_submit_time(item, &m.submitTime, nullptr);
    libpff_message_get_creation_time(item, &m.creationTime, nullptr);

    libpff_item_t* recipients = nullptr;
    // The recipients come as one item whose record sets are read by index, one set per recipient,
    // up to 100000.
    if (libpff_message_get_recipients(item, &recipients, nullptr) == 1 && recipients) {
        int sets = 0;
        libpff_item_get_number_of_record_sets(recipients, &sets, nullptr);
        for (int i = 0; i < sets && i < 100000; ++i) {
            PstRecipient r;
            int32_t type = 0;
            Int32Property(recipients, i, LIBPFF_ENTRY_TYPE_RECIPIENT_TYPE, type);
            r.type = static_cast<uint32_t>(type);
            // When the display name is missing, the recipient display-name property is used
            // instead.
            if (!TextProperty(recipients, i, LIBPFF_ENTRY_TYPE_DISPLAY_NAME, r.name))
                TextProperty(recipients, i, LIBPFF_ENTRY_TYPE_RECIPIENT_DISPLAY_NAME, r.name);
            TextProperty(recipients, i, LIBPFF_ENTRY_TYPE_EMAIL_ADDRESS, r.email);
            m.recipients.push_back(std::move(r));
        }
        libpff_item_free(&recipients, nullptr);
    }

    int count = 0;
    if (libpff_message_get_number_of_attachments(item, &count, nullptr) != 1)
        count = 0;
    // Attachments libpff cannot open are skipped without being counted; at most 100000 are tried.
    for (int i = 0; i < count && i < 100000; ++i) {
        libpff_item_t* att = nullptr;
        if (libpff_message_get_attachment(item, i, &att, nullptr) != 1 || !att)
            continue;
        PstAttachment a;
        libpff_attachment_get_type(att, &a.method, nullptr);
        TextProperty(att, 0, LIBPFF_ENTRY_TYPE_ATTACHMENT_FILENAME_LONG, a.longName);
        TextProperty(att, 0, LIBPFF_ENTRY_TYPE_ATTACHMENT_FILENAME_SHORT, a.shortName);
        TextProperty(att, 0, kTagAttachMimeTag, a.mimeType);
        TextProperty(att, 0, kTagAttachContentId, a.contentId);
        size64_t size = 0;
        if (libpff_attachment_get_data_size(att, &size, nullptr) == 1)
            a.size = size;
        // Data is read only for a save and only for data attachments; a walk keeps names and sizes
        // alone.
        if (full && a.method == LIBPFF_ATTACHMENT_TYPE_DATA)
            a.hasData = ReadAttachmentData(att, a.size, a.data);
        // Attached messages are read in a walk too, with the same full flag, down to
        // kMaxEmbedDepth levels.
        if (a.method == LIBPFF_ATTACHMENT_TYPE_ITEM && depth < kMaxEmbedDepth) {
            libpff_item_t* sub = nullptr;
            if (libpff_attachment_get_item(att, &sub, nullptr) == 1 && sub) {
                a.item = std::make_unique<PstMessage>();
                ReadMessageItem(sub, *a.item, full, depth + 1);
                if (a.longName.Empty() && a.shortName.Empty()) {
                    // An attached message is named after its subject, as mail programs show it.
                    a.longName = a.item->subject;
                }
                libpff_item_free(&sub, nullptr);
            }
        }
        m.attachments.push_back(std::move(a));
        libpff_item_free(&att, nullptr);
    }
}

// The child's side of the pipe. Writes are whole; a parent that went away ends the child.
class FrameWriter {
public:
    explicit FrameWriter(int fd) : m_fd(fd) {}
    void Send(FrameType type, const std::string& payload)
    {
        // Builds the 5-byte header: a 300-byte payload gives 2C 01 00 00 followed by the type
        // byte.
        std::string head(5, '\0');
        const uint32_t len = static_cast<uint32_t>(payload.size());
        for (int i = 0; i < 4; ++i)
            head[static_cast<size_t>(i)] = static_cast<char>(len >> (8 * i));
        head[4] = static_cast<char>(type);
        WriteAll(head);
        WriteAll(payload);
    }

private:
    void WriteAll(const std::string& s)
    {
        size_t done = 0;
        while (done < s.size()) {
            // Retries on EINTR. Any other error or a zero-byte write exits the child with status
            // 3, which the parent reports as ending without finishing.
            const ssize_t n = ::write(m_fd, s.data() + done, s.size() - done);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                ::_exit(3);
            done += static_cast<size_t>(n);
        }
    }
    int m_fd;
};

// Items the walk saw but did not send. other counts items whose class is not mail; unreadable
// counts items and folders libpff could not open, or items it could not type.
struct ChildCounts {
    uint64_t other = 0;
    uint64_t unreadable = 0;
};

// Two U64 values in this order; ReadStore's frame handler reads them back in the same order.
std::string EncodeCounts(const ChildCounts& c)
{
    Encoder e;
    e.U64(c.other);
    e.U64(c.unreadable);
    return std::move(e.Out());
}

// Sends one message frame per mail item as it goes, so the parent gets messages before the walk
// ends, and tallies the rest in m_counts for the final counts frame. It borrows the file, the
// writer and the limits, which RunChild keeps alive for the whole walk.
class StoreWalker {
public:
    StoreWalker(libpff_file_t* file, FrameWriter& out, const StoreReadLimits& limits)
        : m_file(file), m_out(out), m_limits(limits)
    {
    }

    void Walk(libpff_item_t* folder, const std::string& path, int depth)
    {
        // Folders deeper than kMaxFolderDepth are skipped silently, so a folder tree that loops
        // stops after 65 levels (depths 0 to 64).
        if (depth > kMaxFolderDepth)
            return;
        int messages = 0;
        if (libpff_folder_get_number_of_sub_messages(folder, &messages, nullptr) != 1)
            messages = 0;
        // A folder's messages come before its subfolders. Each message gets origin Folder and
        // index -1, because RunChild finds folder items by identifier.
        for (int i = 0; i < messages; ++i) {
            libpff_item_t* item = nullptr;
            if (libpff_folder_get_sub_message(folder, i, &item, nullptr) != 1 || !item) {
                ++m_counts.unreadable;
                continue;
            }
            Emit(item, path, PstItemOrigin::Folder, -1);
            libpff_item_free(&item, nullptr);
        }
        int folders = 0;
        if (libpff_folder_get_number_of_sub_folders(folder, &folders, nullptr) != 1)
            folders = 0;
        for (int i = 0; i < folders; ++i) {
            libpff_item_t* sub = nullptr;
            if (libpff_folder_get_sub_folder(folder, i, &sub, nullptr) != 1 || !sub) {
                ++m_counts.unreadable;
                continue;
            }
            size_t size = 0;
            std::string name;
            // The size counts the terminating zero, so 1 means an empty name, and names of 64 KiB
            // or more are not read. strlen trims the name at its first zero. An unnamed folder
            // adds no path part, so its messages share the parent's path; a named folder under the
            // root gives "/Inbox".
            if (libpff_folder_get_utf8_name_size(sub, &size, nullptr) == 1 && size > 1 && size < 65536) {
                name.assign(size, '\0');
                if (libpff_folder_get_utf8_name(sub, reinterpret_cast<uint8_t*>(name.data()), size, nullptr) == 1)
                    name.resize(std::strlen(name.c_str()));
                else
                    name.clear();
            }
            Walk(sub, name.empty() ? path : path + "/" + name, depth + 1);
            libpff_item_free(&sub, nullptr);
        }
    }

    // The items libpff finds in the store's unallocated space, and the allocated ones no folder lists.
    void WalkLost()
    {
        // Orphans are sent with their index in libpff's orphan list and recovered items with their
        // index in the recovered list. RunChild uses those indices, checked against the
        // identifier, to find an item again. If recovery fails, the orphans already sent stand.
        int n = 0;
        if (libpff_file_get_number_of_orphan_items(m_file, &n, nullptr) == 1)
            for (int i = 0; i < n; ++i) {
                libpff_item_t* item = nullptr;
                if (libpff_file_get_orphan_item_by_index(m_file, i, &item, nullptr) == 1 && item) {
                    Emit(item, "", PstItemOrigin::Orphan, i);
                    libpff_item_free(&item, nullptr);
                }
            }
        // The recovered list is read only after this recovery call; RunChild makes the same call
        // before looking up a recovered item.
        if (libpff_file_recover_items(m_file, 0, nullptr) != 1)
            return;
        n = 0;
        if (libpff_file_get_number_of_recovered_items(m_file, &n, nullptr) == 1)
            for (int i = 0; i < n; ++i) {
                libpff_item_t* item = nullptr;
                if (libpff_file_get_recovered_item_by_index(m_file, i, &item, nullptr) == 1 && item) {
                    Emit(item, "", PstItemOrigin::Recovered, i);
                    libpff_item_free(&item, nullptr);
                }
            }
    }

    [[nodiscard]] const ChildCounts& Counts() const { return m_counts; }

private:
    void Emit(libpff_item_t* item, const std::string& path, PstItemOrigin origin, int index)
    {
        // An item whose type cannot be read counts as unreadable, and any non-mail class,
        // including an empty one, counts as other. A mail item is read without attachment data and
        // with the 4 MiB body cap, then sent at once.
        uint8_t type = 0;
        if (libpff_item_get_type(item, &type, nullptr) != 1) {
            ++m_counts.unreadable;
            return;
        }
        const std::string cls = MessageClass(item);
        if (!IsMailClass(cls)) {
            ++m_counts.other;
            return;
        }
        // A recovered item may carry the identifier of a live one: it is an earlier state of that message
        // (before it was moved or changed), and is kept as found, marked recovered.
        PstMessage m;
        ReadMessageItem(item, m, false, 0);
        m.folder = path;
        m.origin = origin;
        m.originIndex = index;
        Encoder e;
        EncodeMessage(e, m, 0);
        m_out.Send(kFrameMessage, e.Out());
        // childAfterMessage runs in the child with the running count of sent messages, after each
        // frame is written.
        ++m_messages;
        if (m_limits.childAfterMessage)
            m_limits.childAfterMessage(m_messages);
    }

    libpff_file_t* m_file;
    FrameWriter& m_out;
    const StoreReadLimits& m_limits;
    ChildCounts m_counts;
    size_t m_messages = 0;
};

// What the child does on either job. Never returns.
struct ChildJob {
    ISectorSource* source = nullptr;
    // A non-empty rawPath is opened as a file; otherwise source is read. offset and bytes select
    // the store's range within either, and limits is used only by the walk.
    std::string rawPath;
    uint64_t offset = 0;
    uint64_t bytes = 0;
    const StoreReadLimits* limits = nullptr;
    const tagStoreRef* one = nullptr; // read this message whole, instead of walking the store
};

[[noreturn]] void RunChild(const ChildJob& job, int fd)
{
    // Every path ends in _exit, so the child never returns into the caller's code. Each outcome
    // sends its end frame before exiting: an open failure, a missing item, too large a message, a
    // memory failure or a finished job.
    FrameWriter out(fd);
    std::string error;
    libbfio_handle_t* handle = job.rawPath.empty()
                                   ? NewSourceRangeHandle(*job.source, job.offset, job.bytes, &error)
                                   : NewFileRangeHandle(job.rawPath, job.offset, job.bytes, &error);
    if (!handle) {
        out.Send(kFrameEnd, "open failed: " + error);
        ::_exit(0);
    }
    libpff_file_t* file = nullptr;
    libpff_error_t* err = nullptr;
    if (libpff_file_initialize(&file, &err) != 1 ||
        libpff_file_open_file_io_handle(file, handle, LIBPFF_OPEN_READ, &err) != 1) {
        out.Send(kFrameEnd, "open failed: " + PffError(err));
        ::_exit(0);
    }
    try {
        if (job.one) {
            const tagStoreRef& ref = *job.one;
            libpff_item_t* item = nullptr;
            int ok = -1;
            // Folder items are found by identifier, orphans and recovered items by index.
            // Recovered indices are read only after recover_items runs, as in WalkLost.
            if (ref.origin == PstItemOrigin::Folder) {
                ok = libpff_file_get_item_by_identifier(file, ref.identifier, &item, nullptr);
            } else if (ref.origin == PstItemOrigin::Orphan) {
                ok = libpff_file_get_orphan_item_by_index(file, ref.originIndex, &item, nullptr);
            } else if (libpff_file_recover_items(file, 0, nullptr) == 1) {
                ok = libpff_file_get_recovered_item_by_index(file, ref.originIndex, &item, nullptr);
            }
            uint32_t id = 0;
            if (ok == 1 && item)
                libpff_item_get_identifier(item, &id, nullptr);
            // The identifier check catches an index that now points at a different item. Any
            // mismatch or failed lookup ends the job with this text.
            if (ok != 1 || !item || id != ref.identifier) {
                out.Send(kFrameEnd, "the item is no longer in the store");
                ::_exit(0);
            }
            PstMessage m;
            ReadMessageItem(item, m, true, 0);
            m.folder = ref.folder;
            m.origin = ref.origin;
            m.originIndex = ref.originIndex;
            Encoder e;
            EncodeMessage(e, m, 0);
            // Checked here because a save carries attachment data; the parent treats any length
            // over kMaxFrameBytes + 1024 as a damaged frame.
            if (e.Out().size() > kMaxFrameBytes) {
                out.Send(kFrameEnd, "the message is too large");
                ::_exit(0);
            }
            out.Send(kFrameMessage, e.Out());
            out.Send(kFrameEnd, "");
            ::_exit(0);
        }
        StoreWalker walker(file, out, *job.limits);
        libpff_item_t* root = nullptr;
        // Without a root folder nothing is walked, not even orphans, but the counts frame is still
        // sent ahead of the end frame.
        if (libpff_file_get_root_folder(file, &root, &err) == 1 && root) {
            walker.Walk(root, "", 0);
            libpff_item_free(&root, nullptr);
        } else {
            out.Send(kFrameCounts, EncodeCounts(walker.Counts()));
            out.Send(kFrameEnd, "no folders: " + PffError(err));
            ::_exit(0);
        }
        walker.WalkLost();
        out.Send(kFrameCounts, EncodeCounts(walker.Counts()));
        out.Send(kFrameEnd, "");
    } catch (const std::bad_alloc&) {
        // An allocation refused under the address-space limit that RunInChild sets ends here.
        // Frames sent before it stay with the parent, which reports this text as the reason.
        out.Send(kFrameEnd, "memory limit");
    }
    ::_exit(0);
}

// Bytes of address space the process maps now, from /proc/self/statm (its first field, in pages).
uint64_t MappedBytes()
{
    // Returns 0 when the file cannot be read; the limit built from it is then just the configured
    // memory. For example, 50000 pages of 4096 bytes give 204800000.
    FILE* f = std::fopen("/proc/self/statm", "re");
    if (!f)
        return 0;
    unsigned long long pages = 0;
    if (std::fscanf(f, "%llu", &pages) != 1)
        pages = 0;
    std::fclose(f);
    return pages * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

struct ChildLimits {
    uint64_t memory;
    unsigned cpu;
    unsigned wall;
};

ChildLimits ResolveLimits(const StoreReadLimits& l, uint64_t storeBytes)
{
    ChildLimits c{};
    // A zero field falls back to a default. Memory defaults to 1 GiB. CPU defaults to 30 s plus
    // one second per 4 MiB of store, with at most 100000 s added. Wall time defaults to twice the
    // CPU time plus 30 s. A 1 GiB store gives 30 + 256 = 286 s of CPU and 602 s of wall time.
    c.memory = l.memoryBytes ? l.memoryBytes : (uint64_t{1} << 30);
    c.cpu = l.cpuSeconds ? l.cpuSeconds : static_cast<unsigned>(30 + std::min<uint64_t>(storeBytes >> 22, 100000));
    c.wall = l.wallSeconds ? l.wallSeconds : c.cpu * 2 + 30;
    return c;
}

// Runs `job` in a child and hands each frame to `onFrame`. Returns the end frame's text ("" on success),
// or the reason the child failed.
std::string RunInChild(const ChildJob& job, const ChildLimits& limits, const std::atomic<int>* stop,
                       const std::function<void(FrameType, const std::string&)>& onFrame, bool* complete)
{
    *complete = false;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return std::string("cannot make a pipe: ") + std::strerror(errno);
    // The address-space limit counts what the process already maps (sanitizer shadow, thread stacks), so
    // it is set as a margin above that.
    const uint64_t asLimit = MappedBytes() + limits.memory;
    // Flushing before fork leaves the child with nothing pending in the stdio buffers it inherits.
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        const std::string e = std::strerror(errno);
        ::close(fds[0]);
        ::close(fds[1]);
        return "cannot start a reader process: " + e;
    }
    if (pid == 0) {
        ::close(fds[0]);
        ::signal(SIGPIPE, SIG_IGN);
        // SIGPIPE is ignored just above, so FrameWriter sees a write error when the parent has
        // gone and exits with status 3. The limits set here apply to the child only.
        struct rlimit r {};
        r.rlim_cur = r.rlim_max = asLimit;
        ::setrlimit(RLIMIT_AS, &r);
        // The soft CPU limit raises SIGXCPU, which the parent reports as the CPU time limit; the
        // hard limit five seconds later ends the child if that signal does not.
        r.rlim_cur = limits.cpu;
        r.rlim_max = limits.cpu + 5;
        ::setrlimit(RLIMIT_CPU, &r);
        // Core dumps are turned off, so a crash inside libpff writes no core file.
        r.rlim_cur = r.rlim_max = 0;
        ::setrlimit(RLIMIT_CORE, &r);
        RunChild(job, fds[1]);
    }
    ::close(fds[1]);
    // With the parent's copy of the write end closed, read returns 0 once the child exits, and
    // that ends the loop.
    const int fd = fds[0];
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.wall);
    std::string buf;
    std::string endText;
    bool ended = false;
    bool killedByUs = false;
    bool stoppedByUs = false;
    bool badFrame = false;
    char chunk[65536];
    // Each pass checks the stop flag and the deadline first. poll waits at most 200 ms, so both
    // are seen within that time even when the child is silent.
    for (;;) {
        if (stop && stop->load()) {
            ::kill(pid, SIGKILL);
            stoppedByUs = true;
            break;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
            ::kill(pid, SIGKILL);
            killedByUs = true;
            break;
        }
        struct pollfd p {fd, POLLIN, 0};
        const int r = ::poll(&p, 1, 200);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            continue;
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        buf.append(chunk, static_cast<size_t>(n));
        size_t at = 0;
        // Parses every whole frame in buf and leaves a partial frame for the next read. After
        // reading 05 00 00 00 02 'a' 'b', only 2 of the 5 payload bytes are present, so all seven
        // bytes stay in buf. The end frame's text is kept rather than passed on, and reading goes
        // on until the pipe closes.
        while (buf.size() - at >= 5) {
            const auto* h = reinterpret_cast<const uint8_t*>(buf.data() + at);
            const uint32_t len = static_cast<uint32_t>(h[0] | (h[1] << 8) | (h[2] << 16)) | (static_cast<uint32_t>(h[3]) << 24);
            // A length beyond any frame the child is allowed to send marks the stream as damaged,
            // and the child is killed.
            if (len > kMaxFrameBytes + 1024) {
                badFrame = true;
                break;
            }
            if (buf.size() - at - 5 < len)
                break;
            const auto type = static_cast<FrameType>(h[4]);
            std::string payload = buf.substr(at + 5, len);
            at += 5 + len;
            if (type == kFrameEnd) {
                endText = std::move(payload);
                ended = true;
            } else {
                onFrame(type, payload);
            }
        }
        // Consumed frames are removed once per read rather than once per frame.
        buf.erase(0, at);
        if (badFrame) {
            ::kill(pid, SIGKILL);
            break;
        }
    }
    ::close(fd);
    int status = 0;
    // The child is reaped on every way out of the loop, kills included; an EINTR just retries.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Reasons are checked in this order: our own stop or kill, then a damaged stream, then a
    // signal (SIGXCPU meaning the CPU limit), then a missing end frame. Only after those does the
    // end text decide, and complete is true when that text is empty.
    if (stoppedByUs)
        return "stopped";
    if (killedByUs)
        return "time limit (" + std::to_string(limits.wall) + " s)";
    if (badFrame)
        return "the reader process sent a damaged frame";
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        if (sig == SIGXCPU)
            return "CPU time limit (" + std::to_string(limits.cpu) + " s)";
        return "the reader process ended by signal " + std::to_string(sig) + " (" + strsignal(sig) + ")";
    }
    if (!ended)
        return "the reader process ended without finishing (exit status " +
               std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : -1) + ")";
    *complete = endText.empty();
    return endText;
}

int FirstSetCodePage(int a, int b)
{
    // Zero or negative means unset: (0, 1252) gives 1252 and (65001, 1252) gives 65001.
    return a > 0 ? a : b;
}

std::u16string JoinRecipients(const PstMessage& m, uint32_t type, int cp)
{
    // Joins the recipients of one type with ", "; MakeStoreRecord passes 1 for To and 2 for Cc. An
    // email appears in angle brackets only when it holds '@' and differs from the name. An address
    // without '@' leaves just the name, and a recipient with neither is left out.
    std::u16string out;
    for (const PstRecipient& r : m.recipients) {
        if (r.type != type)
            continue;
        const std::u16string name = r.name.Wide(cp);
        const std::u16string email = r.email.Wide(cp);
        std::u16string one = name;
        if (!email.empty() && email.find(u'@') != std::u16string::npos && email != name)
            one = name.empty() ? email : name + u" <" + email + u">";
        if (one.empty())
            continue;
        if (!out.empty())
            out += u", ";
        out += one;
    }
    return out;
}

// Bytes of the source: a plain file's own length (its last sector may be partial), else whole sectors.
uint64_t SourceBytes(ISectorSource& source)
{
    // A CDisk reports its exact byte size; any other source counts whole sectors of kSectorSize.
    if (auto* disk = dynamic_cast<CDisk*>(&source))
        return disk->GetSizeBytes();
    return source.GetSectorCount() * kSectorSize;
}

} // namespace

PstAttachment::PstAttachment() = default;
PstAttachment::PstAttachment(PstAttachment&&) noexcept = default;
PstAttachment& PstAttachment::operator=(PstAttachment&&) noexcept = default;
PstAttachment::~PstAttachment() = default;

std::u16string PstAttachment::DisplayName(int codePage) const
{
    // The long file name is preferred over the short one; both empty give an empty string.
    return !longName.Empty() ? longName.Wide(codePage) : shortName.Wide(codePage);
}

std::u16string PstText::Wide(int codePage) const
{
    // UTF-16 bytes are read little-endian, the code page is ignored, and an odd last byte is
    // dropped. 8-bit text uses codePage when it is positive and supported, and AnsiToWide
    // otherwise.
    if (utf16) {
        std::u16string s(bytes.size() / 2, u'\0');
        for (size_t i = 0; i < s.size(); ++i)
            s[i] = static_cast<char16_t>(static_cast<uint8_t>(bytes[2 * i]) |
                                         (static_cast<uint8_t>(bytes[2 * i + 1]) << 8));
        return s;
    }
    if (codePage > 0 && IsCodePageSupported(codePage))
        return MultiByteToWide(codePage, bytes);
    return AnsiToWide(bytes);
}

std::string PstText::Utf8(int codePage) const
{
    return ToUtf8(Wide(codePage));
}

bool IsMailClass(const std::string& cls)
{
    // Compared in lower case. "IPM.Note", "IPM.Note.SMIME" and "REPORT.IPM.Note.NDR" pass;
    // "IPM.Notes" and "IPM.Appointment" do not.
    std::string c = AsciiLower(cls);
    return c == "ipm.note" || c.rfind("ipm.note.", 0) == 0 || c.rfind("report.ipm.note.", 0) == 0;
}

std::string EncodePstMessage(const PstMessage& m)
{
    Encoder e;
    EncodeMessage(e, m, 0);
    return std::move(e.Out());
}

bool DecodePstMessage(const std::string& bytes, PstMessage& out)
{
    Decoder d(bytes);
    // out is reset first, so no field from an earlier message survives. Success needs a full
    // decode with no bytes left over.
    out = PstMessage();
    return DecodeMessage(d, out, 0) && d.AtEnd();
}

std::optional<int64_t> FileTimeToUnix(uint64_t ft)
{
    constexpr uint64_t kEpochDiff = 116444736000000000ull; // 1601-01-01 to 1970-01-01 in 100 ns
    // Times before 1970 or after 9999-12-31 give nullopt, which keeps gmtime_r and the four-digit
    // year in range. For example, ft = 116444736010000000 gives 1.
    if (ft == 0 || ft < kEpochDiff)
        return std::nullopt;
    const uint64_t secs = (ft - kEpochDiff) / 10000000ull;
    if (secs > 253402300799ull) // 9999-12-31 23:59:59
        return std::nullopt;
    return static_cast<int64_t>(secs);
}

std::string FileTimeText(uint64_t ft)
{
    // Formats UTC as YYYY-MM-DD hh:mm:ss. Any time FileTimeToUnix rejects gives an empty string,
    // which MakeStoreRecord treats as missing.
    const auto t = FileTimeToUnix(ft);
    if (!t)
        return {};
    const time_t tt = static_cast<time_t>(*t);
    struct tm tm {};
    if (!gmtime_r(&tt, &tm))
        return {};
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    return text;
}

std::u16string RtfToText(const std::string& rtf, int codePage)
{
    // Groups whose first control word names a destination that is not text.
    static const char* const kSkip[] = {"fonttbl", "colortbl", "stylesheet", "info", "pict", "object",
                                        "header", "footer", "themedata", "datastore", "xmlnstbl", "listtable",
                                        "listoverridetable", "generator", "latentstyles", "rsidtbl"};
    std::string bytes; // 8-bit text in codePage, converted at the end
    // One flag per open group, copied into nested groups. The bottom entry is never popped, so
    // extra closing braces cannot empty the stack.
    std::vector<bool> skipStack{false};
    size_t i = 0;
    int uniSkip = 0;
    std::u16string out;
    auto flush = [&] {
        if (!bytes.empty()) {
            out += PstText{bytes, false}.Wide(codePage);
            bytes.clear();
        }
    };
    while (i < rtf.size()) {
        const char c = rtf[i];
        const bool skipping = skipStack.back();
        if (c == '{') {
            skipStack.push_back(skipping);
            ++i;
            // A group opening with \* is an optional destination, and the whole group is skipped.
            if (i + 1 < rtf.size() && rtf[i] == '\\' && rtf[i + 1] == '*')
                skipStack.back() = true;
            continue;
        }
        if (c == '}') {
            if (skipStack.size() > 1)
                skipStack.pop_back();
            ++i;
            continue;
        }
        if (c == '\\') {
            ++i;
            if (i >= rtf.size())
                break;
            const char n = rtf[i];
            // \'hh adds the single byte 0xhh in codePage: \'e9 adds byte 0xE9, which is decoded
            // with the rest at the next flush.
            if (n == '\'' && i + 2 < rtf.size()) {
                const std::string hex = rtf.substr(i + 1, 2);
                if (!skipping)
                    bytes += static_cast<char>(std::strtol(hex.c_str(), nullptr, 16));
                i += 3;
                continue;
            }
            // Of the control symbols, only the escaped backslash and braces give text; others,
            // such as \~, are dropped.
            if (!std::isalpha(static_cast<unsigned char>(n))) {
                if (!skipping && (n == '\\' || n == '{' || n == '}'))
                    bytes += n;
                ++i;
                continue;
            }
            // A control word is its letters plus an optional '-' and digits as its parameter, and
            // one following space only ends the word. "\fs24 x" gives word fs and num 24, and the
            // space is consumed before x.
            size_t e = i;
            while (e < rtf.size() && std::isalpha(static_cast<unsigned char>(rtf[e])))
                ++e;
            const std::string word = rtf.substr(i, e - i);
            size_t numEnd = e;
            if (numEnd < rtf.size() && (rtf[numEnd] == '-' || std::isdigit(static_cast<unsigned char>(rtf[numEnd]))))
                ++numEnd;
            while (numEnd < rtf.size() && std::isdigit(static_cast<unsigned char>(rtf[numEnd])))
                ++numEnd;
            const long num = numEnd > e ? std::strtol(rtf.substr(e, numEnd - e).c_str(), nullptr, 10) : 0;
            i = numEnd;
            if (i < rtf.size() && rtf[i] == ' ')
                ++i;
            // A word from kSkip marks the rest of the current group as skipped, so \fonttbl hides
            // its whole group.
            for (const char* s : kSkip)
                if (word == s)
                    skipStack.back() = true;
            if (skipStack.back())
                continue;
            if (word == "par" || word == "line") {
                bytes += '\n';
            } else if (word == "tab") {
                bytes += '\t';
            } else if (word == "uc") {
                uniSkip = static_cast<int>(num);
            } else if (word == "u") {
                flush();
                out += static_cast<char16_t>(num < 0 ? num + 65536 : num);
                // The next uniSkip characters are the fallback for readers without Unicode.
                for (int k = 0; k < uniSkip && i < rtf.size(); ++k) {
                    // A fallback written as \'hh spans four characters; any other fallback
                    // character spans one.
                    if (rtf[i] == '\\' && i + 1 < rtf.size() && rtf[i + 1] == '\'')
                        i += 4;
                    else
                        ++i;
                }
            }
            continue;
        }
        // Raw line breaks in RTF are formatting only; line breaks in the text come from \par and
        // \line.
        if (!skipping && c != '\r' && c != '\n')
            bytes += c;
        ++i;
    }
    flush();
    return out;
}

std::unique_ptr<tagMailItem> MakeStoreRecord(const PstMessage& m, const StoreHeader& header, uint64_t storeBytes)
{
    // Builds the list record for one stored message, decoding all of its 8-bit text with the
    // message code page.
    auto item = std::make_unique<tagMailItem>();
    const int cp = m.codePage;
    const std::u16string subject = m.subject.Wide(cp);
    const std::u16string name = m.senderName.Wide(cp);
    const std::u16string email = m.senderEmail.Wide(cp);
    std::u16string from;
    // From is "name <email>" only when the email holds '@' and differs from the name; otherwise it
    // is whichever one is non-empty, the name first.
    if (!email.empty() && email.find(u'@') != std::u16string::npos && email != name)
        from = name.empty() ? email : name + u" <" + email + u">";
    else
        from = name.empty() ? email : name;
    // Recipient rows come first; the display string is used only when no row of that type yields
    // any text.
    std::u16string to = JoinRecipients(m, 1, cp);
    if (to.empty())
        to = m.displayTo.Wide(cp);
    std::u16string cc = JoinRecipients(m, 2, cp);
    if (cc.empty())
        cc = m.displayCc.Wide(cp);
    // Received mail is dated when it arrived, sent mail and drafts when they were sent.
    const bool received = !m.transportHeaders.Empty();
    // The date tries the preferred time, then the other one, then the creation time. If all three
    // are missing or out of range, the date stays empty.
    const uint64_t first = received ? m.deliveryTime : m.submitTime;
    const uint64_t second = received ? m.submitTime : m.deliveryTime;
    std::string date = FileTimeText(first);
    if (date.empty())
        date = FileTimeText(second);
    if (date.empty())
        date = FileTimeText(m.creationTime);
    item->SetHeaderTexts(from, to, subject, date, ToUtf8(cc), m.messageId.Utf8(cp));
    auto ref = std::make_shared<tagStoreRef>();
    // A store's message has no bytes on the source to make its text from again: the record keeps it.
    if (!m.plainBody.Empty()) {
        ref->bodyText = m.plainBody.Wide(cp);
    } else if (!m.htmlBody.empty()) {
        // HTML is decoded with its own code page when one is set and with the message's otherwise;
        // for a Unicode HTML body, ReadMessageItem has already set 65001.
        ref->bodyText = HtmlToText(PstText{m.htmlBody, false}.Wide(FirstSetCodePage(m.htmlCodePage, cp)));
        item->bBodyFromHtml = true;
    } else if (!m.rtfBody.empty()) {
        ref->bodyText = RtfToText(m.rtfBody, cp);
    }
    // The body is already text at this point, so the record is marked as decoded.
    item->bBodyDecoded = true;
    item->bOpenedByHeader = !received;
    // Attachments that are not Readable are left out of the list entirely.
    for (const PstAttachment& a : m.attachments) {
        if (!a.Readable())
            continue;
        tagAttachment t;
        t.strDisplayName = a.DisplayName(cp);
        t.nSize = a.size;
        if (!item->pAttachments)
            item->pAttachments = std::make_unique<AttachmentArray>();
        item->pAttachments->push_back(std::move(t));
    }
    // The store's offset is split into a sector and an offset within it. With 512-byte sectors,
    // offset 1300 gives sector 2 and offset 276.
    item->nStartSector = header.offset / kSectorSize;
    item->nStartOffset = static_cast<uint16_t>(header.offset % kSectorSize);
    // These fields let ReadStoreMessage reopen the same range and find the message by origin,
    // index and identifier.
    ref->kind = header.kind;
    ref->storeOffset = header.offset;
    ref->storeBytes = storeBytes;
    ref->identifier = m.identifier;
    ref->origin = m.origin;
    ref->originIndex = m.originIndex;
    ref->folder = m.folder;
    item->pStore = std::move(ref);
    return item;
}

std::string DirectPathOf(ISectorSource& source)
{
    // Only an open raw image or device has a path the child can read as a plain file. Any other
    // source gives an empty path, and the child then reads through the sector source.
    auto* disk = dynamic_cast<CDisk*>(&source);
    if (!disk || !disk->IsOpen())
        return {};
    const std::string& f = disk->ImageFormat();
    return f == "raw" || f == "device" ? disk->Path() : std::string();
}

StoreReadResult ReadStore(ISectorSource& source, const std::string& rawPath, const StoreHeader& header,
                          const StoreReadLimits& limits, const std::atomic<int>* stop,
                          const std::function<void(PstMessage&&)>& onMessage)
{
    const auto t0 = std::chrono::steady_clock::now();
    StoreReadResult res;
    res.header = header;
    const uint64_t sourceBytes = SourceBytes(source);
    // The child gets only bytes that exist on the source. A store declared at 4 GiB with 1 GiB
    // left after its offset gets 1 GiB and is marked truncated.
    const uint64_t room = sourceBytes > header.offset ? sourceBytes - header.offset : 0;
    res.bytesAvailable = std::min(header.declaredSize, room);
    res.truncated = header.declaredSize > room;
    // When the available bytes cannot even hold a header, no child is started.
    if (res.bytesAvailable < kStoreHeaderBytes) {
        res.reason = "the store is smaller than its header";
        return res;
    }
    ChildJob job;
    job.source = &source;
    job.rawPath = rawPath;
    job.offset = header.offset;
    job.bytes = res.bytesAvailable;
    job.limits = &limits;
    bool complete = false;
    // reason holds the end text or the failure reason and is empty on success; complete stays
    // false on any failure.
    res.reason = RunInChild(
        job, ResolveLimits(limits, res.bytesAvailable), stop,
        [&](FrameType type, const std::string& payload) {
            if (type == kFrameCounts) {
                // Counts that fail to decode leave the fields as they were.
                Decoder d(payload);
                d.U64(res.otherItems);
                d.U64(res.unreadable);
                return;
            }
            if (type != kFrameMessage)
                return;
            PstMessage m;
            // A message frame that fails to decode is dropped and not counted.
            if (!DecodePstMessage(payload, m))
                return;
            ++res.messages;
            if (m.Recovered())
                ++res.recovered;
            // onMessage runs in the parent as each frame arrives, while the child is still
            // reading.
            onMessage(std::move(m));
        },
        &complete);
    res.complete = complete;
    res.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return res;
}

bool ReadStoreMessage(ISectorSource& source, const std::string& rawPath, const tagStoreRef& ref, PstMessage& out,
                      std::string* error, const StoreReadLimits& limits)
{
    // Reopens exactly the range the record kept. No stop flag is passed, so only the limits end a
    // slow read.
    ChildJob job;
    job.source = &source;
    job.rawPath = rawPath;
    job.offset = ref.storeOffset;
    job.bytes = ref.storeBytes;
    job.limits = &limits;
    job.one = &ref;
    bool got = false;
    bool complete = false;
    const std::string reason = RunInChild(
        job, ResolveLimits(limits, ref.storeBytes), nullptr,
        [&](FrameType type, const std::string& payload) {
            // Only the first frame that decodes is kept.
            if (type == kFrameMessage && !got)
                got = DecodePstMessage(payload, out);
        },
        &complete);
    // Success needs both a decoded message and an empty end text. Otherwise error gets the reason,
    // or a generic text when the reason is empty.
    if (complete && got)
        return true;
    if (error)
        *error = reason.empty() ? "the message could not be read" : reason;
    return false;
}

StorePassResult RunStorePass(ISectorSource& source, const std::vector<StoreHeader>& headers, uint64_t dropped,
                             IScanHost* host, const std::atomic<int>* stop, const RecordSink& list,
                             const StoreReadLimits& limits)
{
    const auto t0 = std::chrono::steady_clock::now();
    StorePassResult pass;
    pass.dropped = dropped;
    // The direct path is worked out once for all stores.
    const std::string rawPath = DirectPathOf(source);
    // Stores are read one after another. The stop flag is checked before each one, and during a
    // read ReadStore's child is killed when the flag is set.
    for (size_t i = 0; i < headers.size(); ++i) {
        if (stop && stop->load()) {
            pass.stopped = true;
            break;
        }
        const StoreHeader& h = headers[i];
        if (host)
            host->PhaseProgress(ScanPhase::kStores, i, headers.size());
        uint64_t storeBytes = 0;
        {
            const uint64_t sourceBytes = SourceBytes(source);
            // This is the same range as ReadStore's bytesAvailable, so each record's storeBytes
            // names exactly the bytes that were read.
            storeBytes = std::min(h.declaredSize, sourceBytes > h.offset ? sourceBytes - h.offset : 0);
        }
        StoreReadResult r = ReadStore(source, rawPath, h, limits, stop, [&](PstMessage&& m) {
            // Records go to list as each message arrives; records counts messages even when list
            // is empty.
            ++pass.records;
            if (list)
                list(MailItemPtr(MakeStoreRecord(m, h, storeBytes)));
        });
        // A store ended by the stop flag marks the pass stopped, and the check at the top of the
        // loop then ends the pass before the next store.
        if (r.reason == "stopped")
            pass.stopped = true;
        pass.stores.push_back(std::move(r));
    }
    pass.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return pass;
}

} // namespace vellox
