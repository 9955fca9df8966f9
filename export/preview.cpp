#include "export/preview.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "mime/transfer.h"
#include "scan/mailitem.h"

#include <algorithm>
#include <cstdio>

namespace vellox {

namespace {

constexpr size_t npos = ByteString::npos;

// The earliest of several markers at or after `from`, or npos.
size_t FindFirst(const ByteString& hay, const std::vector<ByteString>& needles, size_t from)
{
    size_t best = npos;
    for (const auto& n : needles) {
        if (n.empty())
            continue;
        size_t k = hay.find(n, from);
        if (k < best)
            best = k;
    }
    return best;
}

std::u16string DecodePart(const ByteString& bytes, const ByteString& charset)
{
    if (!charset.empty()) {
        int row = FindEncodeTypeByCharset(charset);
        if (row >= 0) {
            std::u16string s = g_arrEncodeType[static_cast<size_t>(row)].DecodeBytes(bytes);
            if (!s.empty())
                return s;
        }
    }
    return AnsiToWide(bytes);
}

ByteString TrimSpace(const ByteString& s)
{
    const size_t b = s.find_first_not_of(" \t\r\n");
    if (b == npos)
        return {};
    const size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A Content-ID as written in a header or a cid: reference: without white space and angle brackets,
// lower case, so that "<Part1.X@Y>" and "part1.x@y" are the same id.
ByteString NormaliseContentId(const ByteString& id)
{
    ByteString v = TrimSpace(id);
    if (v.size() >= 2 && v.front() == '<' && v.back() == '>')
        v = TrimSpace(v.substr(1, v.size() - 2));
    return AsciiLower(v);
}

// The value of the header line whose name ends at `valueAt`, with folded continuation lines joined
// (RFC 5322 section 2.2.3).
ByteString HeaderValue(const ByteString& text, size_t valueAt)
{
    ByteString value;
    size_t from = valueAt;
    for (;;) {
        size_t eol = text.find('\n', from);
        if (eol == npos)
            eol = text.size();
        value += text.substr(from, eol - from);
        if (eol + 1 < text.size() && (text[eol + 1] == ' ' || text[eol + 1] == '\t'))
            from = eol + 1;
        else
            return value;
    }
}

// Where `type` stands as the value of a Content-Type header line, or npos. The re-read text often runs
// past the message into whatever lies behind it on the disk, and a bare "text/html" in a body or in that
// trailing data is not a part.
size_t FindContentType(const ByteString& lower, const ByteString& type)
{
    static const ByteString kName = "content-type:";
    for (size_t k = lower.find(kName); k != npos; k = lower.find(kName, k + 1)) {
        if (k > 0 && lower[k - 1] != '\n')
            continue;
        size_t v = k + kName.size();
        while (v < lower.size() && (lower[v] == ' ' || lower[v] == '\t' || lower[v] == '\r' || lower[v] == '\n'))
            ++v;
        if (lower.compare(v, type.size(), type) == 0)
            return v;
    }
    return npos;
}

} // namespace

std::optional<ByteString> FindInlinePart(const ByteString& text, const ByteString& contentId, size_t maxBytes)
{
    const ByteString want = NormaliseContentId(contentId);
    if (want.empty())
        return std::nullopt;
    const ByteString lower = AsciiLower(text);
    static const ByteString kName = "content-id:";
    for (size_t k = lower.find(kName); k != npos; k = lower.find(kName, k + 1)) {
        if (k > 0 && lower[k - 1] != '\n')
            continue; // inside another header's name or value, or in a body
        if (NormaliseContentId(HeaderValue(text, k + kName.size())) != want)
            continue;
        // The part's header runs from the delimiter line above it to the first empty line below it.
        const size_t crlf = lower.find("\r\n\r\n", k);
        const size_t lf = lower.find("\n\n", k);
        size_t bodyStart = npos, headerEnd = npos;
        if (crlf != npos && (lf == npos || crlf < lf)) {
            headerEnd = crlf;
            bodyStart = crlf + 4;
        } else if (lf != npos) {
            headerEnd = lf;
            bodyStart = lf + 2;
        }
        if (bodyStart == npos)
            return std::nullopt;
        size_t headerStart = lower.rfind("\n--", k);
        headerStart = headerStart == npos ? 0 : headerStart;
        ByteString encoding;
        static const ByteString kCte = "content-transfer-encoding:";
        for (size_t c = lower.find(kCte, headerStart); c != npos && c < headerEnd; c = lower.find(kCte, c + 1)) {
            if (c > 0 && lower[c - 1] != '\n')
                continue;
            encoding = AsciiLower(TrimSpace(HeaderValue(text, c + kCte.size())));
            break;
        }
        // The body ends before the next delimiter line ("--" at a line start), else at the message's end.
        size_t end = text.find("\n--", bodyStart > 0 ? bodyStart - 1 : 0);
        if (end == npos)
            end = text.size();
        else if (end > bodyStart && text[end - 1] == '\r')
            --end;
        if (end < bodyStart)
            end = bodyStart;
        // Base64 takes four bytes for three, plus line ends: refuse before decoding what cannot fit.
        if (end - bodyStart > maxBytes / 3 * 4 + maxBytes / 8 + 1024)
            return std::nullopt;
        // Pictures hold NUL bytes: the binary decoders, not the text ones that stop at the first NUL.
        ByteString body = text.substr(bodyStart, end - bodyStart);
        if (encoding == "base64")
            body = Base64Decode(body.data(), body.size());
        else if (encoding == "quoted-printable")
            body = QuotedPrintableDecode(body.data(), body.size());
        if (body.empty() || body.size() > maxBytes)
            return std::nullopt;
        return body;
    }
    return std::nullopt;
}

std::u16string HtmlEscape(const std::u16string& text)
{
    std::u16string out;
    out.reserve(text.size());
    for (char16_t c : text) {
        switch (c) {
        case u'&': out += u"&amp;"; break;
        case u'<': out += u"&lt;"; break;
        case u'>': out += u"&gt;"; break;
        case u'"': out += u"&quot;"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

std::u16string FormatAttachmentSize(uint64_t bytes)
{
    char buf[64];
    if (bytes > 1073741824ull || bytes == 0)
        return {};
    if (bytes > 1048576ull)
        std::snprintf(buf, sizeof buf, "%0.1f MB", static_cast<double>(bytes) / 1024.0 / 1024.0);
    else if (bytes > 1024ull)
        std::snprintf(buf, sizeof buf, "%0.1f KB", static_cast<double>(bytes) / 1024.0);
    else
        std::snprintf(buf, sizeof buf, "%d B", static_cast<int>(bytes));
    return FromUtf8(buf);
}

std::optional<BodyPart> ExtractBodyPart(const ByteString& text, const ByteString& lower, size_t at,
                                        const ByteString& marker, const std::vector<ByteString>& boundaries)
{
    std::vector<ByteString> delimiters;
    for (const auto& b : boundaries)
        if (!b.empty())
            delimiters.push_back("--" + b);
    const size_t m = at < text.size() ? lower.find("\r\n\r\n", at) : npos;
    if (m == npos)
        return std::nullopt;

    // The transfer encoding and charset of this part are in its own header, between `at` and `m`.
    ByteString encoding = "quoted";
    size_t k = lower.find("content-transfer-encoding: ", at);
    if (k != npos && k < m) {
        const size_t eol = lower.find("\r\n", k);
        const size_t v = k + 27;
        if (eol == npos || eol <= v)
            return std::nullopt;
        encoding = lower.substr(v, eol - v);
    }
    BodyPart part;
    size_t c = lower.find("charset=", at);
    if (c != npos && c < m) {
        ByteString value = lower.substr(c + 8, m - c - 8);
        size_t cut = value.find_first_of("\r\n");
        if (cut != npos)
            value.resize(cut);
        part.charset = GetCharsetParam("", "charset=" + value);
    }

    const size_t start = m + 4;
    const size_t searchFrom = std::min(m + 10, text.size());
    size_t end = npos;
    if (encoding == "base64") {
        end = text.find("\r\n\r\n", searchFrom);
        if (end == npos)
            end = FindFirst(text, delimiters, searchFrom);
        if (end == npos)
            end = lower.find("eturn-path", searchFrom);
        // A single-part message has no marker after its body: the body runs to the message's end.
        if (end == npos)
            end = text.size();
        part.bytes = text.substr(start, end > start ? end - start : 0);
        Base64DecodeString(part.bytes);
    } else {
        if (!marker.empty())
            end = lower.find(marker, searchFrom);
        if (end == npos)
            end = FindFirst(text, delimiters, searchFrom);
        if (end == npos)
            end = lower.find("eturn-path", searchFrom);
        if (end == npos)
            end = encoding.find("quoted") != npos ? text.size() - 1 : text.size();
        part.bytes = text.substr(start, end > start ? end - start : 0);
        if (encoding.find("quoted") != npos)
            QuotedPrintableDecodeString(part.bytes);
    }
    if (part.bytes.empty())
        return std::nullopt;
    return part;
}

std::u16string BuildPreviewHtml(const tagMailItem& record, const ByteString& text)
{
    const auto snap = record.TakeSnapshot();
    std::u16string block;
    for (const auto& a : snap.attachments)
        block += u"附件： " + HtmlEscape(a.strDisplayName) + u"， 大小 " + FormatAttachmentSize(a.nSize) + u"\r\n";
    if (!block.empty())
        block = u"<pre>" + block + u"\r\n" + std::u16string(60, u'-') + u"\r\n\r\n</pre>";

    const ByteString lower = AsciiLower(text);
    std::vector<ByteString> boundaries{record.strBoundary, record.strInnerBoundary};
    size_t at = FindContentType(lower, "text/html");
    bool plain = false;
    if (at == npos) {
        at = FindContentType(lower, "text/plain");
        plain = at != npos;
    }
    if (at != npos && at > 0) {
        // A text part that gives nothing (an empty encoding value, a header cut off in the data behind
        // the message) falls back to the raw text below rather than leaving the pane blank.
        if (auto part = ExtractBodyPart(text, lower, at, "</html>", boundaries)) {
            std::u16string body = DecodePart(part->bytes, part->charset);
            if (plain)
                body = u"<pre>" + HtmlEscape(body) + u"</pre>";
            return block + body;
        }
    }
    const size_t h = lower.find("\r\n\r\n");
    if (h == npos || h == 0)
        return {};
    size_t e = lower.find("eturn-path", h + 4);
    if (e == npos) {
        std::vector<ByteString> delimiters;
        for (const auto& b : boundaries)
            if (!b.empty())
                delimiters.push_back("--" + b);
        e = FindFirst(text, delimiters, h + 4);
    }
    if (e == npos)
        e = text.size() - 1;
    if (e <= h)
        return {};
    return block + u"<pre>" + HtmlEscape(AnsiToWide(text.substr(h, e - h))) + u"</pre>";
}

} // namespace vellox
