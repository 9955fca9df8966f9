#include "export/attachments.h"
#include "export/reread.h"
#include "export/savejob.h"
#include "export/writers.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "mime/encodedword.h"
#include "mime/linereader.h"
#include "mime/partwalker.h"
#include "mime/transfer.h"

#include <unicode/unistr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <set>
#include <sys/stat.h>

namespace vellox {

namespace {

// An extension longer than this is no extension but part of the name, and is cut with it.
constexpr size_t kMaxExtensionBytes = 16;

// Extensions for attachments that come without a name, so that the file opens with the right program.
// Only types whose extension nobody disputes.
const char* ExtensionForType(const std::string& type)
{
    static const std::pair<const char*, const char*> kTable[] = {
        {"application/pdf", ".pdf"},   {"application/zip", ".zip"},     {"application/msword", ".doc"},
        {"image/jpeg", ".jpg"},        {"image/png", ".png"},           {"image/gif", ".gif"},
        {"image/bmp", ".bmp"},         {"image/tiff", ".tif"},          {"text/plain", ".txt"},
        {"text/html", ".html"},        {"text/calendar", ".ics"},       {"text/vcard", ".vcf"},
        {"text/x-vcard", ".vcf"},      {"message/rfc822", ".eml"},      {"audio/mpeg", ".mp3"},
        {"video/mp4", ".mp4"},
    };
    for (const auto& [t, ext] : kTable)
        if (type == t)
            return ext;
    return "";
}

bool EndsWithNoCase(const std::u16string& s, const std::u16string& tail)
{
    if (s.size() < tail.size())
        return false;
    for (size_t i = 0; i < tail.size(); ++i) {
        char16_t c = s[s.size() - tail.size() + i];
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c + 32);
        if (c != tail[i])
            return false;
    }
    return true;
}

// The first `maxBytes` bytes of UTF-8 text, cut at a character boundary.
std::string CutUtf8(const std::string& s, size_t maxBytes)
{
    if (s.size() <= maxBytes)
        return s;
    size_t n = maxBytes;
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

// Names that the target may hold as one file: case folded, as a file system that ignores case compares.
std::string Folded(const std::string& utf8)
{
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(utf8);
    u.foldCase();
    std::string out;
    u.toUTF8String(out);
    return out;
}

std::u16string DecodeNamePiece(const ByteString& raw, const std::string& charset)
{
    if (!charset.empty())
        return DecodeLabelledText(raw, charset); // an RFC 2231 name is in the charset it names
    ByteString copy = raw;
    return DecodeHeaderValue(copy); // as the scanner names it, so the list and the files agree
}

} // namespace

std::u16string AttachmentDisplayName(const WalkedAttachment& info)
{
    // A NUL byte (RFC 2231 allows "%00") would end the name where the text decoders stop, and
    // "evil.exe%00.pdf" would be saved as "evil.exe": the NUL is kept as a character, which the file name
    // rules then turn into a space.
    if (info.name.find('\0') == std::string::npos || ResolveCharset(info.nameCharset).IsWide())
        return DecodeNamePiece(info.name, info.nameCharset);
    std::u16string out;
    size_t from = 0;
    for (size_t nul; (nul = info.name.find('\0', from)) != std::string::npos; from = nul + 1)
        out += DecodeNamePiece(info.name.substr(from, nul - from), info.nameCharset) + u'\0';
    return out + DecodeNamePiece(info.name.substr(from), info.nameCharset);
}

namespace {

// Damaged ranges of the source, as (begin, end) positions in the message's text.
std::vector<std::pair<size_t, size_t>> DamageInText(const MessageExtent* extent)
{
    std::vector<std::pair<size_t, size_t>> out;
    if (!extent || extent->damagedRanges.empty())
        return out;
    std::vector<std::pair<uint64_t, uint64_t>> runs = extent->runs;
    if (runs.empty())
        runs.emplace_back(extent->offset, extent->length);
    for (const auto& [at, len] : extent->damagedRanges) {
        size_t pos = 0;
        for (const auto& [runAt, runLen] : runs) {
            const uint64_t b = std::max(at, runAt), e = std::min(at + len, runAt + runLen);
            if (b < e)
                out.emplace_back(pos + static_cast<size_t>(b - runAt), pos + static_cast<size_t>(e - runAt));
            pos += static_cast<size_t>(runLen);
        }
    }
    return out;
}

// Collects the stored bytes of each attachment part as the walk passes them and decodes them when the
// part ends.
class CAttachmentCollector : public IAttachmentSink {
public:
    CAttachmentCollector(const ByteString& text, const MessageExtent* extent, const CPartWalker& walker,
                         const std::function<bool(MessageAttachment&)>& take)
        : m_text(text), m_walker(walker), m_take(take), m_damage(DamageInText(extent)),
          m_truncated(extent && extent->truncated)
    {
    }

    // Where the line about to be fed begins; a line that may be a delimiter may begin a part.
    void NoteLine(size_t at, bool dashes)
    {
        m_lineStart = at;
        if (dashes)
            m_partStart = at;
    }

    void AttachmentBegin(const WalkedAttachment& info, TransferEncoding te) override
    {
        m_open = !m_done && m_count < kMaxAttachmentsPerMessage;
        m_te = te;
        m_raw.clear();
        m_pendingEol = 0;
        // The part reaches from its delimiter line: damage in its header can have joined another part's
        // data to it.
        m_first = m_partStart;
    }

    void AttachmentLine(const char* line, size_t len, size_t eol) override
    {
        if (!m_open)
            return;
        // Quoted-printable: white space at a line's end was added in transport and is not data (RFC 2045
        // section 6.7 rule 3), so "=" before it is still a soft line break.
        if (m_te == TransferEncoding::kQuotedPrintable)
            while (len > 0 && (line[len - 1] == ' ' || line[len - 1] == '\t'))
                --len;
        // The line end in front of the delimiter belongs to the delimiter (RFC 2046 section 5.1.1): a line
        // end is kept only once another line follows it.
        if (m_pendingEol == 2)
            m_raw += "\r\n";
        else if (m_pendingEol == 1)
            m_raw += '\n';
        m_raw.append(line, len);
        m_pendingEol = static_cast<uint32_t>(eol);
    }

    void AttachmentEnd(const WalkedAttachment& info, bool closed) override
    {
        if (!m_open)
            return;
        m_open = false;
        MessageAttachment a;
        a.name = AttachmentDisplayName(info);
        a.contentType = info.contentType;
        a.message = info.message;
        // Data that ran out before its part did: the multipart never closed, or the message was cut.
        a.partial = !closed && (m_walker.IsMultipart() || m_truncated);
        switch (m_te) {
        case TransferEncoding::kBase64: {
            a.data = Base64Decode(m_raw.data(), m_raw.size());
            // One character left over of a group is six bits of a byte whose rest is missing.
            size_t chars = 0;
            for (char c : m_raw) {
                if (c == '=')
                    break;
                const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                                   c == '+' || c == '/';
                chars += alpha ? 1 : 0;
            }
            if (chars % 4 == 1)
                a.partial = true;
            break;
        }
        case TransferEncoding::kQuotedPrintable:
            a.data = QuotedPrintableDecode(m_raw.data(), m_raw.size());
            break;
        case TransferEncoding::kUuencode: {
            UudecodeResult u = Uudecode(m_raw.data(), m_raw.size());
            if (u.begun) {
                a.data = std::move(u.data);
                a.partial = a.partial || !u.ended;
                if (a.name.empty())
                    a.name = FromUtf8(u.name);
            } else {
                a.data = m_raw; // nothing to decode: kept as stored, and not taken for the file
                a.partial = true;
            }
            break;
        }
        case TransferEncoding::kIdentity:
            a.data = std::move(m_raw);
            break;
        }
        m_raw.clear();
        // ... to the delimiter that ended it (damage before that can have held more of its data), or to the
        // message's end.
        const size_t last = closed ? m_lineStart : m_text.size();
        for (const auto& [b, e] : m_damage)
            if (m_first < e && b < last)
                a.partial = true;
        ++m_count;
        if (!m_take(a))
            m_done = true;
    }

    [[nodiscard]] bool Done() const { return m_done; }
    [[nodiscard]] size_t Count() const { return m_count; }

private:
    const ByteString& m_text;
    const CPartWalker& m_walker;
    const std::function<bool(MessageAttachment&)>& m_take;
    std::vector<std::pair<size_t, size_t>> m_damage;
    bool m_truncated;
    bool m_open = false;
    bool m_done = false;
    size_t m_count = 0;
    TransferEncoding m_te = TransferEncoding::kIdentity;
    ByteString m_raw;
    uint32_t m_pendingEol = 0;
    size_t m_first = 0, m_lineStart = 0, m_partStart = 0;
};

// Makes the folder, or takes the one that is there; the names in it count as taken.
bool PrepareFolder(const std::string& folder, std::set<std::string>& used, std::string& error, int& code)
{
    if (::mkdir(folder.c_str(), 0755) == 0)
        return true;
    code = errno;
    struct stat st {};
    if (code != EEXIST || ::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = folder + ": " + (code == EEXIST ? std::string("exists and is not a folder") : std::strerror(code));
        return false;
    }
    code = 0;
    if (DIR* d = ::opendir(folder.c_str())) {
        while (dirent* e = ::readdir(d))
            used.insert(Folded(e->d_name));
        ::closedir(d);
    }
    return true;
}

} // namespace

size_t ForEachAttachment(const ByteString& text, const MessageExtent* extent,
                         const std::function<bool(MessageAttachment&)>& take)
{
    CPartWalker w(0); // no body text is kept: only the attachments are wanted
    CAttachmentCollector sink(text, extent, w, take);
    w.SetAttachmentSink(&sink);
    w.BeginAtHeader();
    const auto* d = reinterpret_cast<const uint8_t*>(text.data());
    size_t p = 0;
    while (p < text.size() && !sink.Done()) {
        const LineSpan l = ReadLine(d, text.size(), p);
        sink.NoteLine(l.start, l.length >= 2 && text[l.start] == '-' && text[l.start + 1] == '-');
        w.Feed(text.data() + l.start, l.length, l.eol);
        if (l.eol == 0 || w.Ended())
            break;
        p = l.End();
    }
    if (!sink.Done()) {
        sink.NoteLine(text.size(), false);
        w.Finish();
    }
    return sink.Count();
}

std::vector<MessageAttachment> DecodeAttachments(const ByteString& text, const MessageExtent* extent)
{
    std::vector<MessageAttachment> out;
    ForEachAttachment(text, extent, [&](MessageAttachment& a) {
        out.push_back(std::move(a));
        return true;
    });
    return out;
}

std::string AttachmentFileName(const MessageAttachment& a, unsigned n)
{
    std::u16string name = a.name;
    if (std::all_of(name.begin(), name.end(), [](char16_t c) { return c == u' ' || c == u'\t'; }))
        name = a.message ? u"message" : u"attachment" + FromUtf8(ExtensionForType(a.contentType));
    // An attached message is a message file whatever its subject says.
    if (a.message && !EndsWithNoCase(name, u".eml"))
        name += u".eml";
    const std::string whole = SafeFileName(name, SIZE_MAX);
    std::string stem = whole, ext;
    const size_t dot = whole.rfind('.');
    if (dot != std::string::npos && dot > 0 && whole.size() - dot > 1 && whole.size() - dot <= kMaxExtensionBytes &&
        whole.find(' ', dot) == std::string::npos) {
        stem = whole.substr(0, dot);
        ext = whole.substr(dot);
    }
    const std::string suffix = n == 0 ? std::string() : "_" + std::to_string(n);
    const size_t room = kMaxAttachmentNameBytes - ext.size() - suffix.size();
    if (stem.size() > room) {
        stem = CutUtf8(stem, room);
        // A cut may leave a space or a dot at the stem's end, which some systems drop from a name.
        while (!stem.empty() && (stem.back() == ' ' || stem.back() == '.'))
            stem.pop_back();
    }
    if (stem.empty())
        stem = "_";
    return stem + suffix + ext;
}

AttachmentSaveResult SaveAttachments(const ByteString& text, const MessageExtent* extent, const std::string& folder,
                                     const std::string& prefix, const std::atomic<int>* stop)
{
    AttachmentSaveResult r;
    std::set<std::string> used;
    bool folderTried = false, folderReady = false;
    std::string folderError;
    ForEachAttachment(text, extent, [&](MessageAttachment& a) {
        ++r.found;
        const std::string shown = ToUtf8(a.name);
        if (stop && stop->load() != 0) {
            r.stopped = true;
            return false;
        }
        if (!folderTried) {
            folderTried = true;
            int code = 0;
            folderReady = PrepareFolder(folder, used, folderError, code);
            if (code == ENOSPC || code == EDQUOT) {
                r.diskFull = r.stopped = true;
                r.failures.push_back((shown.empty() ? AttachmentFileName(a) : shown) + ": " + folderError);
                return false;
            }
        }
        if (!folderReady) {
            r.failures.push_back((shown.empty() ? AttachmentFileName(a) : shown) + ": " + folderError);
            return true;
        }
        std::string error = "no free file name";
        int code = EEXIST;
        for (unsigned n = 0; n < 100000 && code == EEXIST; ++n) {
            const std::string file = AttachmentFileName(a, n);
            if (used.count(Folded(file)))
                continue;
            if (WriteWholeFile(folder + "/" + file, a.data, true, error, &code)) {
                used.insert(Folded(file));
                SavedAttachment s;
                s.name = shown;
                s.file = prefix + file;
                s.size = a.data.size();
                s.sha256 = Sha256Hex(a.data);
                s.partial = a.partial;
                s.message = a.message;
                r.saved.push_back(std::move(s));
                return true;
            }
        }
        r.failures.push_back((shown.empty() ? AttachmentFileName(a) : shown) + ": " + error);
        if (code == ENOSPC || code == EDQUOT) {
            // Every attachment after this one would fail as well.
            r.diskFull = r.stopped = true;
            return false;
        }
        return true;
    });
    return r;
}

bool SaveAttachmentAs(const MessageAttachment& a, const std::string& path, SavedAttachment& out, std::string& error,
                      int* errorCode)
{
    if (!WriteWholeFile(path, a.data, false, error, errorCode))
        return false;
    out = SavedAttachment();
    out.name = ToUtf8(a.name);
    const size_t slash = path.rfind('/');
    out.file = slash == std::string::npos ? path : path.substr(slash + 1);
    out.size = a.data.size();
    out.sha256 = Sha256Hex(a.data);
    out.partial = a.partial;
    out.message = a.message;
    return true;
}

} // namespace vellox
