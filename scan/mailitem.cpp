#include "scan/mailitem.h"
#include "mime/transfer.h"
#include "scan/scanrun.h"

#include <cstring>

namespace vellox {

std::optional<FsLocation> tagMailItem::Location() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (!pFsLocation)
        return std::nullopt;
    return *pFsLocation;
}

void tagMailItem::SetLocation(std::optional<FsLocation> where)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (where)
        pFsLocation = std::make_unique<FsLocation>(std::move(*where));
    else
        pFsLocation.reset();
}

void DecodeBody(tagMailItem& item)
{
    item.bBodyDecoded = true;
    if (item.strBody.empty())
        return;
    const ByteString& te = item.strPartTransferEncoding.empty() ? item.strTransferEncoding : item.strPartTransferEncoding;
    bool unconverted = false;
    item.strBodyText =
        DecodeBodyText(item.strBody, te, GetCharsetParam(item.strContentType, item.strPartContentType), &unconverted);
    item.bCharsetUnconverted = item.bCharsetUnconverted || unconverted;
}

std::u16string tagMailItem::DisplaySubject() const
{
    return strSubjectText.empty() ? std::u16string(kNoSubjectText) : strSubjectText;
}

tagMailItem::Snapshot tagMailItem::TakeSnapshot() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    Snapshot s;
    s.strBody = strBody;
    s.strBodyText = strBodyText;
    s.bBodyDecoded = bBodyDecoded;
    if (pAttachments)
        s.attachments = *pAttachments;
    if (pPendingAttachments)
        s.attachments.insert(s.attachments.end(), pPendingAttachments->begin(), pPendingAttachments->end());
    return s;
}

void MergeAttachmentsLocked(tagMailItem& item)
{
    if (!item.pPendingAttachments)
        return;
    if (!item.pPendingAttachments->empty()) {
        if (!item.pAttachments)
            item.pAttachments = std::make_unique<AttachmentArray>();
        item.pAttachments->insert(item.pAttachments->end(), item.pPendingAttachments->begin(),
                                  item.pPendingAttachments->end());
    }
    item.pPendingAttachments.reset();
}

void MergeAttachments(tagMailItem& item)
{
    std::lock_guard<std::mutex> lock(item.m_lock);
    MergeAttachmentsLocked(item);
}

void CMailItemList::Add(MailItemPtr item)
{
    std::lock_guard<std::mutex> lock(m_cs);
    m_items.push_back(std::move(item));
}

void CMailItemList::Clear()
{
    std::vector<MailItemPtr> old;
    {
        std::lock_guard<std::mutex> lock(m_cs);
        old.swap(m_items);
    }
}

std::vector<MailItemPtr> CMailItemList::TakeFrom(size_t from)
{
    std::lock_guard<std::mutex> lock(m_cs);
    std::vector<MailItemPtr> out;
    if (from >= m_items.size())
        return out;
    out.reserve(m_items.size() - from);
    for (size_t i = from; i < m_items.size(); ++i)
        out.push_back(std::move(m_items[i]));
    m_items.resize(from);
    return out;
}

void CMailItemList::ReplaceAll(std::vector<MailItemPtr> items)
{
    // The old shares are let go outside the lock.
    std::vector<MailItemPtr> old;
    {
        std::lock_guard<std::mutex> lock(m_cs);
        old.swap(m_items);
        m_items = std::move(items);
    }
}

size_t CMailItemList::Size() const
{
    std::lock_guard<std::mutex> lock(m_cs);
    return m_items.size();
}

tagMailItem* CMailItemList::At(size_t i) const
{
    std::lock_guard<std::mutex> lock(m_cs);
    return i < m_items.size() ? m_items[i].get() : nullptr;
}

std::vector<tagMailItem*> CMailItemList::All() const
{
    std::lock_guard<std::mutex> lock(m_cs);
    std::vector<tagMailItem*> v;
    v.reserve(m_items.size());
    for (const auto& p : m_items)
        v.push_back(p.get());
    return v;
}

std::vector<MailItemPtr> CMailItemList::Shares() const
{
    std::lock_guard<std::mutex> lock(m_cs);
    return m_items;
}

MailFolder FolderOf(const tagMailItem& item)
{
    if (item.pStore)
        return MailFolder::kStore;
    return item.bOpenedByHeader ? MailFolder::kSent : MailFolder::kInbox;
}

} // namespace vellox
