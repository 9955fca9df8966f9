// Header recognition and record assembly: the lines after a "Received: " line fill the header state, and
// the empty line that ends the header block (or the first boundary line) makes the record once From, To
// and Date have been seen. The record then stays open, and its part walk reads the body, until its
// message ends.
#include "mime/charset.h"
#include "mime/encodedword.h"
#include "mime/headerblock.h"
#include "mime/htmltext.h"
#include "mime/maildate.h"
#include "mime/mimeparams.h"
#include "mime/transfer.h"
#include "scan/blockscanner.h"
#include "scan/formats.h"

#include <cstdlib>
#include <string_view>

namespace vellox {

namespace {

std::u16string TrimCrLf(const std::u16string& s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == u'\r' || s[b] == u'\n'))
        ++b;
    while (e > b && (s[e - 1] == u'\r' || s[e - 1] == u'\n'))
        --e;
    return s.substr(b, e - b);
}

// "name, size" (the sender's own note of an attachment).
void AddXAttachment(const ByteString& a, AttachmentArray& out)
{
    const size_t comma = a.find(',');
    if (comma == ByteString::npos || comma == 0)
        return;
    ByteString name = a.substr(0, comma);
    const long long size = std::atoll(comma + 2 <= a.size() ? a.c_str() + comma + 2 : "");
    std::u16string display = DecodeHeaderValue(name);
    if (!name.empty() && size > 0)
        out.push_back({display, static_cast<uint64_t>(size)});
}

} // namespace

void CBlockScanner::CommitField()
{
    tagMailHeader& H = m_header;
    if (H.pOpen == &H.xAttachment) {
        AddXAttachment(H.xAttachment, H.attachments);
        H.xAttachment.clear();
    }
    if (H.pOpen == &H.contentType && H.boundary.empty()) {
        const MimeFieldValue ct = ParseMimeFieldValue(H.contentType);
        H.charset = ct.Get("charset");
        if (ct.token.rfind("multipart/", 0) == 0) {
            H.boundary = ct.Get("boundary");
            if (H.boundary.size() > kMaxBoundary)
                H.boundary.clear();
        }
    }
    H.pOpen = nullptr;
}

void CBlockScanner::ParseHeaderLine(const char* line, size_t len)
{
    tagMailHeader& H = m_header;
    if (len == 0) {
        // The empty line ends the header block (RFC 5322 section 2.1).
        CommitField();
        if (H.HasAddressAndDate())
            MakeRecord();
        else
            DropCandidate();
        return;
    }
    if (line[0] == ' ' || line[0] == '\t') {
        if (!H.pOpen)
            return;
        if (H.pOpen == &H.from || H.pOpen == &H.to || H.pOpen == &H.cc) {
            // An address list folds between addresses; the fold reads as one space.
            size_t b = 0;
            while (b < len && (line[b] == ' ' || line[b] == '\t'))
                ++b;
            if (!H.pOpen->empty() && b < len)
                H.pOpen->push_back(' ');
            AppendUnfolded(*H.pOpen, reinterpret_cast<const uint8_t*>(line + b), len - b);
            return;
        }
        AppendUnfolded(*H.pOpen, reinterpret_cast<const uint8_t*>(line), len);
        return;
    }
    CommitField();
    // A boundary line before any empty line: the header block ended without one.
    if (!H.boundary.empty() && len >= 2 && line[0] == '-' && line[1] == '-') {
        if (MatchDelimiter(std::string_view(line, len), H.boundary) != Delimiter::kNone && H.HasAddressAndDate()) {
            MakeRecord();
            FeedOpenRecords(line, len, 2);
            return;
        }
    }
    size_t colon = 0;
    const std::string_view text(line, len);
    if (!IsHeaderFieldName(text, &colon)) {
        // A block without a trace line is a message's header only when every line is a field; in one
        // opened by a trace line, damaged mail's stray line is passed over.
        if (H.bByHeader)
            DropCandidate();
        return;
    }
    const std::string_view name = text.substr(0, colon);
    ByteString* field = nullptr;
    switch (name.size()) {
    case 2:
        if (FieldNameIs(name, "to"))
            field = &H.to;
        else if (FieldNameIs(name, "cc"))
            field = &H.cc;
        break;
    case 4:
        if (FieldNameIs(name, "from"))
            field = &H.from;
        else if (FieldNameIs(name, "date"))
            field = &H.date;
        break;
    case 7:
        if (FieldNameIs(name, "subject"))
            field = &H.subject;
        break;
    case 10:
        if (FieldNameIs(name, "message-id")) {
            field = &H.messageId;
            H.bIdentity = true;
        } else if (FieldNameIs(name, "x-priority")) {
            field = &H.priority;
        } else if (FieldNameIs(name, "newsgroups")) {
            H.bNewsgroups = true;
        }
        break;
    case 12:
        if (FieldNameIs(name, "content-type"))
            field = &H.contentType;
        else if (FieldNameIs(name, "x-attachment"))
            field = &H.xAttachment;
        else if (FieldNameIs(name, "mime-version"))
            H.bIdentity = true;
        break;
    case 19:
        if (FieldNameIs(name, "content-disposition"))
            field = &H.disposition;
        break;
    case 25:
        if (FieldNameIs(name, "content-transfer-encoding"))
            field = &H.transferEncoding;
        break;
    default:
        break;
    }
    // The first value of each field counts; every X-Attachment entry does.
    if (!field || (!field->empty() && field != &H.xAttachment))
        return;
    field->clear();
    AppendUnfolded(*field, reinterpret_cast<const uint8_t*>(line + colon + 1), len - colon - 1);
    H.pOpen = field;
}

tagMailItem* CBlockScanner::BuildMailItem()
{
    tagMailHeader& H = m_header;
    auto* item = new (std::nothrow) tagMailItem;
    if (!item)
        return nullptr;
    // 8-bit header text without encoded words is often in the charset the message declares.
    const ByteString& charset = H.charset;
    bool unconverted = false;
    const std::u16string from = DecodeHeaderValue(H.from, charset, &unconverted);
    const std::u16string to = DecodeHeaderValue(H.to, charset, &unconverted);
    const std::u16string subject = TrimCrLf(DecodeHeaderValue(H.subject, charset, &unconverted));
    NormalizeMailDate(H.date);
    if (!item->SetHeaderTexts(from, to, subject, H.date, H.cc, H.messageId)) {
        delete item;
        return nullptr;
    }
    item->bCharsetUnconverted = unconverted;
    item->nStartSector = H.nStartSector;
    item->nStartOffset = H.nStartOffset;
    item->bOpenedByHeader = H.bByHeader;
    item->nPriority = static_cast<int16_t>(std::atoi(H.priority.c_str()));
    if (!H.attachments.empty())
        MergeAttachmentsLocked(*item, H.attachments); // nobody else sees the record yet
    return item;
}

void CBlockScanner::MakeRecord()
{
    // A single-part message has no end of its own: the one before this one ends where this one's header
    // began, and the lines read into it since then are taken back.
    for (size_t i = m_open.size(); i-- > 0;) {
        OpenRecord& o = m_open[i];
        if (o.walker->WaitingAtDamage()) {
            o.walker->EndAtDamage(); // a new message: the damage was the end of this one
            EndRecord(i);
            continue;
        }
        if (!o.marked)
            continue;
        o.walker->Rollback(o.mark);
        EndRecord(i);
    }
    while (m_open.size() >= kMaxOpenRecords)
        EndRecord(0);
    for (auto& o : m_open)
        o.marked = false;

    MailItemPtr item(BuildMailItem());
    if (item) {
        OpenRecord o;
        o.item = item;
        // The walk keeps no text: the record needs only which part gives it, and the text is made from the
        // message read again when it is asked for.
        o.walker = std::make_unique<CPartWalker>(0);
        o.walker->BeginBody(m_header.contentType, m_header.transferEncoding, m_header.disposition);
        m_open.push_back(std::move(o));
        ++m_records;
        if (m_sink)
            m_sink(item);
    }
    const uint64_t opened = m_header.nOpenedAt;
    m_header.Reset();
    if (item && m_sync && m_open.size() == 1 && Unmoved(m_linePos) && m_sync->Made(opened, m_linePos))
        m_synced = true;
}

void CBlockScanner::FeedOpenRecords(const char* line, size_t len, size_t eol)
{
    for (size_t i = 0; i < m_open.size();) {
        CPartWalker& w = *m_open[i].walker;
        w.Feed(line, len, eol);
        if (w.Ended())
            EndRecord(i);
        else
            ++i;
    }
}

void CBlockScanner::HitBinary(size_t bytes)
{
    for (size_t i = m_open.size(); i-- > 0;)
        if (!m_open[i].walker->FeedBinary(bytes))
            EndRecord(i);
}

void CBlockScanner::EndRecord(size_t index)
{
    OpenRecord o = std::move(m_open[index]);
    m_open.erase(m_open.begin() + static_cast<long>(index));
    o.walker->Finish();
    tagMailItem& m = *o.item;
    // The body text is not kept: it is made again from the message when it is asked for. The record keeps
    // which part gives it, its attachments and whether the walk was capped.
    AttachmentArray found;
    found.reserve(o.walker->Attachments().size());
    for (const WalkedAttachment& a : o.walker->Attachments()) {
        tagAttachment t;
        if (!a.nameCharset.empty()) {
            // An RFC 2231 name: its bytes are in the charset it names.
            t.strDisplayName = DecodeLabelledText(a.name, a.nameCharset);
        } else {
            ByteString name = a.name;
            t.strDisplayName = DecodeHeaderValue(name);
        }
        t.nSize = a.size;
        found.push_back(std::move(t));
    }
    {
        std::lock_guard<std::mutex> lock(m.Lock());
        m.bBodyFromHtml = !o.walker->Body() && o.walker->Html();
        m.bBodyDecoded = true;
        m.bPartsCapped = o.walker->DepthCapped();
        MergeAttachmentsLocked(m, std::move(found));
    }
}

void CBlockScanner::EndCurrentRecord()
{
    while (!m_open.empty())
        EndRecord(m_open.size() - 1);
}

} // namespace vellox
