#include "export/preview.h"
#include "export/attachments.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "mime/headerblock.h"
#include "mime/htmltext.h"
#include "mime/mimeparams.h"
#include "mime/partwalker.h"
#include "mime/transfer.h"
#include "scan/mailitem.h"

#include <algorithm>
#include <cstdio>

namespace vellox {

namespace {

constexpr size_t npos = ByteString::npos;

std::u16string DecodePart(const ByteString& bytes, const ByteString& charset)
{
    return DecodeLabelledText(bytes, charset);
}

// The message walked once: the part walk that the scanner ran on it, now over the re-read bytes.
CPartWalker Walk(const ByteString& text, const ByteString& captureId = {}, size_t captureMax = 0)
{
    CPartWalker w;
    if (!captureId.empty())
        w.CapturePart(captureId, captureMax);
    w.BeginAtHeader();
    FeedMessageText(w, text);
    return w;
}

// A text part's bytes, transfer-decoded. A part that names no encoding is read as quoted-printable, which
// leaves 7bit and 8bit text as it is but for stray "=XX" runs.
ByteString DecodedBytes(const WalkedText& t)
{
    // The binary decoders: UTF-16 and UTF-32 text holds NUL bytes, and the charset step cuts 8-bit text.
    ByteString b;
    if (t.transferEncoding.find("base64") != npos)
        b = Base64Decode(t.raw.data(), t.raw.size());
    else if (t.transferEncoding.empty() || t.transferEncoding.find("quoted") != npos)
        b = QuotedPrintableDecode(t.raw.data(), t.raw.size());
    return b.empty() ? t.raw : b;
}

} // namespace

std::optional<ByteString> FindInlinePart(const ByteString& text, const ByteString& contentId, size_t maxBytes)
{
    if (NormaliseContentId(contentId).empty())
        return std::nullopt;
    // Base64 takes four bytes for three, plus line ends: a part stored bigger than that cannot fit.
    const CPartWalker w = Walk(text, contentId, maxBytes / 3 * 4 + maxBytes / 8 + 1024);
    const auto& part = w.Captured();
    if (!part.found || part.overflow)
        return std::nullopt;
    // Pictures hold NUL bytes: the binary decoders, not the text ones that stop at the first NUL.
    ByteString body = part.raw;
    if (part.transferEncoding == "base64")
        body = Base64Decode(body.data(), body.size());
    else if (part.transferEncoding == "quoted-printable")
        body = QuotedPrintableDecode(body.data(), body.size());
    if (body.empty() || body.size() > maxBytes)
        return std::nullopt;
    return body;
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

std::u16string SaveAttachmentLink(const std::u16string& token, size_t n)
{
    return u"app:save-attachment/" + token + u"/" + FromUtf8(std::to_string(n));
}

std::optional<size_t> ParseSaveAttachmentLink(const std::u16string& link, const std::u16string& token)
{
    const std::u16string prefix = u"app:save-attachment/" + token + u"/";
    if (token.empty() || link.size() <= prefix.size() || link.compare(0, prefix.size(), prefix) != 0 ||
        link.size() - prefix.size() > 9)
        return std::nullopt;
    size_t n = 0;
    for (size_t i = prefix.size(); i < link.size(); ++i) {
        if (link[i] < u'0' || link[i] > u'9')
            return std::nullopt;
        n = n * 10 + static_cast<size_t>(link[i] - u'0');
    }
    return n;
}

std::u16string BuildPreviewHtml(const tagMailItem& record, const ByteString& text, const std::u16string& saveLinkToken)
{
    if (text.empty())
        return {};
    const CPartWalker w = Walk(text);
    // Which part of the message each listed attachment is: the first one of its name not yet taken. A
    // name an X-Attachment line gives without a part has none to save.
    std::vector<bool> taken(w.Attachments().size(), false);
    const auto snap = record.TakeSnapshot();
    std::u16string block;
    for (const auto& a : snap.attachments) {
        block += u"附件： " + HtmlEscape(a.strDisplayName) + u"， 大小 " + FormatAttachmentSize(a.nSize);
        for (size_t i = 0; !saveLinkToken.empty() && i < taken.size(); ++i) {
            if (taken[i] || AttachmentDisplayName(w.Attachments()[i]) != a.strDisplayName)
                continue;
            taken[i] = true;
            block += u"  <a href=\"" + HtmlEscape(SaveAttachmentLink(saveLinkToken, i)) + u"\">另存为</a>";
            break;
        }
        block += u"\r\n";
    }
    if (!block.empty())
        block = u"<pre>" + block + u"\r\n" + std::u16string(60, u'-') + u"\r\n\r\n</pre>";

    // The HTML part shows as HTML; else the plain-text part, escaped, shows as written.
    for (const WalkedText* part : {w.Html(), w.Body()}) {
        if (!part)
            continue;
        ByteString bytes = DecodedBytes(*part);
        if (bytes.empty())
            continue;
        const ByteString charset = ParseMimeFieldValue(part->contentType).Get("charset");
        const std::u16string body =
            part == w.Html() ? DecodeHtmlBody(bytes, {}, charset) : DecodePart(bytes, charset);
        return block + (part == w.Html() ? body : u"<pre>" + HtmlEscape(body) + u"</pre>");
    }
    // No text part gives anything: the raw text after the header, so that the pane is never blank for a
    // message that has a body.
    const auto* d = reinterpret_cast<const uint8_t*>(text.data());
    const HeaderBlockEnd h = ForEachHeaderField(d, text.size(), 0, [](std::string_view, std::string_view) { return true; });
    if (h.bodyStart >= text.size())
        return block.empty() ? std::u16string() : block;
    return block + u"<pre>" + HtmlEscape(AnsiToWide(text.substr(h.bodyStart))) + u"</pre>";
}

} // namespace vellox
