#include "export/bodytext.h"
#include "export/reread.h"
#include "mime/charset.h"
#include "mime/headerblock.h"
#include "mime/htmltext.h"
#include "mime/linereader.h"
#include "mime/mimeparams.h"
#include "mime/partwalker.h"
#include "mime/transfer.h"
#include "scan/blockscanner.h"
#include "scan/mailitem.h"
#include "scan/pststore.h"
#include "scan/scancontext.h"

#include <string_view>

namespace vellox {

namespace {

// The top header's Content-Type, Content-Transfer-Encoding and Content-Disposition, read the way the
// sweep read them when it made the record: from its opening line on (the lines above a trace line were
// never part of the record's header), the first value of each field unfolded, a line that is no field
// passed over, and the header ended by its empty line or by a delimiter of the boundary it declared.
// `pos` moves to the first line of the body.
struct TopFields {
    ByteString contentType, transferEncoding, disposition;
};

TopFields ReadTopFields(const ByteString& text, size_t& pos)
{
    TopFields top;
    ByteString boundary;
    ByteString* open = nullptr;
    const auto* d = reinterpret_cast<const uint8_t*>(text.data());
    auto commit = [&]() {
        if (open == &top.contentType && boundary.empty()) {
            const MimeFieldValue ct = ParseMimeFieldValue(top.contentType);
            if (ct.token.rfind("multipart/", 0) == 0) {
                boundary = ct.Get("boundary");
                if (boundary.size() > kMaxBoundary)
                    boundary.clear();
            }
        }
        open = nullptr;
    };
    while (pos < text.size()) {
        const LineSpan l = ReadLine(d, text.size(), pos);
        const char* line = text.data() + l.start;
        const size_t len = l.length;
        if (len == 0) {
            commit();
            pos = l.End();
            return top;
        }
        if (line[0] == ' ' || line[0] == '\t') {
            if (open)
                AppendUnfolded(*open, reinterpret_cast<const uint8_t*>(line), len);
        } else {
            commit();
            if (!boundary.empty() && MatchDelimiter(std::string_view(line, len), boundary) != Delimiter::kNone)
                return top; // the delimiter is the body's first line
            size_t colon = 0;
            const std::string_view name(line, len);
            if (IsHeaderFieldName(name, &colon)) {
                ByteString* field = nullptr;
                const std::string_view n = name.substr(0, colon);
                if (FieldNameIs(n, "content-type"))
                    field = &top.contentType;
                else if (FieldNameIs(n, "content-transfer-encoding"))
                    field = &top.transferEncoding;
                else if (FieldNameIs(n, "content-disposition"))
                    field = &top.disposition;
                if (field && field->empty()) {
                    AppendUnfolded(*field, reinterpret_cast<const uint8_t*>(line + colon + 1), len - colon - 1);
                    open = field;
                }
            }
        }
        if (l.eol == 0)
            break;
        pos = l.End();
    }
    pos = text.size();
    return top;
}

// Where the record's opening line lies in the message's text: the text is the message's runs on the
// source, one after the other.
size_t OpeningLineAt(const tagMailItem& record, const MessageExtent* extent)
{
    if (!extent)
        return 0;
    const uint64_t start = record.StartByte();
    uint64_t at = 0;
    for (const auto& [offset, length] : extent->runs) {
        if (start >= offset && start < offset + length)
            return static_cast<size_t>(at + (start - offset));
        at += length;
    }
    return 0;
}

} // namespace

BodyText MakeBodyText(const tagMailItem& record, const ByteString& text, const MessageExtent* extent)
{
    BodyText out;
    if (record.pStore) {
        out.text = record.pStore->bodyText;
        out.fromHtml = record.bBodyFromHtml;
        return out;
    }
    if (text.empty())
        return out;
    // The walk the sweep ran on the message's body, with the top header's values it read, and the same
    // cap on the text kept.
    size_t p = OpeningLineAt(record, extent);
    const TopFields top = ReadTopFields(text, p);
    CPartWalker w(kMaxTextPart);
    w.BeginBody(top.contentType, top.transferEncoding, top.disposition);
    FeedMessageText(w, text, p);
    if (const WalkedText* body = w.Body()) {
        ByteString raw = body->raw;
        // A part without its own encoding or charset takes the message's (RFC 2045 section 6.1, 5.2).
        const ByteString& te = body->transferEncoding.empty() ? top.transferEncoding : body->transferEncoding;
        out.text = DecodeBodyText(raw, te, GetCharsetParam(top.contentType, AsciiLower(body->contentType)),
                                  &out.unconverted);
    } else if (const WalkedText* html = w.Html()) {
        ByteString raw = html->raw;
        const ByteString charset = ParseMimeFieldValue(html->contentType).Get("charset");
        out.text = HtmlToText(DecodeHtmlBody(raw, html->transferEncoding, charset, &out.unconverted));
        out.fromHtml = true;
    }
    return out;
}

bool ReadBodyText(const tagMailItem& record, const MessageSource& from, const std::atomic<int>* stop, BodyText& out)
{
    out = BodyText();
    if (record.pStore) {
        out = MakeBodyText(record, {}, nullptr);
        return true;
    }
    ByteString text;
    MessageExtent extent;
    if (!ReReadMessage(record, from, stop, text, &extent) || text.empty())
        return false;
    if (stop && stop->load() != 0)
        return false;
    out = MakeBodyText(record, text, &extent);
    return true;
}

} // namespace vellox
