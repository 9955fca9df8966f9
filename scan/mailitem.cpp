/*
 * Keeps mail records small and shareable across threads. CPackedText stores six header texts in
 * one heap block: a table of 32-bit end offsets, then the bytes. UTF-16 fields pass through
 * PackWide on the way in and UnpackWide on the way out, and every setter rebuilds the whole block
 * through SetAll. A record's late-changing fields (attachments, body flags, location, the cached
 * known extent) are read and written under Lock(), a mutex picked from a shared stripe array by
 * the record's address. CMailItemList guards its vector of shares with its own mutex and hands out
 * either raw pointers or copied shares.
 */
#include "scan/mailitem.h"
#include "scan/scanrun.h"

#include <cstring>
#include <iterator>
#include <new>

namespace vellox {

namespace {

// Each field's end is a 32-bit offset: one header value may run to the header block's cap (256 KiB).
constexpr size_t kTableBytes = CPackedText::kFieldCount * sizeof(uint32_t);

// Enough mutexes that two threads seldom wait on each other's records, few enough to cost nothing.
constexpr size_t kLockStripes = 64;
// Every record uses one of these stripes, so two records can land on the same mutex. Code must
// never hold one record's lock while taking another's, because both may be the same std::mutex.
std::mutex g_recordLocks[kLockStripes];

bool IsHighSurrogate(char16_t c)
{
    return c >= 0xD800 && c <= 0xDBFF;
}
bool IsLowSurrogate(char16_t c)
{
    return c >= 0xDC00 && c <= 0xDFFF;
}

} // namespace

std::string PackWide(const std::u16string& text)
{
    std::string out;
    // One byte per UTF-16 unit is the least the output can take; non-ASCII units make the string
    // grow past this.
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t c = text[i];
        // Only a high surrogate followed by a low one is joined. A lone surrogate of either kind
        // falls through to the three-byte branch as its own code point, and UnpackWide turns those
        // three bytes back into the same unit.
        if (IsHighSurrogate(text[i]) && i + 1 < text.size() && IsLowSurrogate(text[i + 1])) {
            // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which the
            // four-byte branch writes as F0 9F 98 80.
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00u);
            ++i;
        }
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (c >> 18)));
            out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::u16string UnpackWide(std::string_view bytes)
{
    // Only PackWide's output comes here, so every sequence is whole.
    std::u16string out;
    // One UTF-16 unit per byte is always enough: sequences of 1, 2 and 3 bytes give one unit each,
    // and 4 bytes give two.
    out.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    for (size_t i = 0; i < n;) {
        const unsigned char b = p[i];
        uint32_t c = 0;
        size_t len = 1;
        if (b < 0x80) {
            c = b;
        } else if (b < 0xE0) {
            c = b & 0x1Fu;
            len = 2;
        } else if (b < 0xF0) {
            c = b & 0x0Fu;
            len = 3;
        } else {
            c = b & 0x07u;
            len = 4;
        }
        // A sequence cut short by the end of the bytes stops the decoding; the units decoded
        // before it are kept.
        if (i + len > n)
            break;
        for (size_t k = 1; k < len; ++k)
            c = (c << 6) | (p[i + k] & 0x3Fu);
        i += len;
        // Code points above 0xFFFF go back to a surrogate pair, undoing PackWide's join: 0x1F600
        // gives D83D then DE00.
        if (c >= 0x10000) {
            c -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(c));
        }
    }
    return out;
}

CPackedText& CPackedText::operator=(const CPackedText& o)
{
    if (this == &o)
        return *this;
    // A source with no block has only empty fields, so this object's block is dropped rather than
    // copied.
    if (!o.m_block) {
        m_block.reset();
        return *this;
    }
    // The last field's end equals the total text length, so the table plus that many bytes is the
    // whole block.
    const size_t size = kTableBytes + o.End(kFieldCount - 1);
    std::unique_ptr<char[]> block(new char[size]);
    std::memcpy(block.get(), o.m_block.get(), size);
    // The old block is replaced only after the copy is complete, so a throwing allocation leaves
    // this object unchanged.
    m_block = std::move(block);
    return *this;
}

uint32_t CPackedText::End(size_t f) const
{
    // With no block every end reads as 0, so every field is an empty view.
    if (!m_block)
        return 0;
    uint32_t e;
    // memcpy reads the offset without treating the char block as a uint32_t array.
    std::memcpy(&e, m_block.get() + f * sizeof(uint32_t), sizeof e);
    return e;
}

std::string_view CPackedText::Bytes(Field f) const
{
    if (!m_block)
        return {};
    // A field runs from the previous field's end up to its own end; field 0 starts at the first
    // byte after the table.
    const uint32_t b = f == 0 ? 0 : End(f - 1);
    return std::string_view(m_block.get() + kTableBytes + b, End(f) - b);
}

std::u16string CPackedText::Wide(Field f) const
{
    return UnpackWide(Bytes(f));
}

bool CPackedText::SetAll(const std::string_view (&fields)[kFieldCount])
{
    // The sizes are summed in 64 bits, so the check below sees a total past 4 GiB instead of a
    // wrapped 32-bit sum.
    uint64_t total = 0;
    for (const auto& v : fields)
        total += v.size();
    if (total > UINT32_MAX)
        return false;
    // All-empty texts keep no block; End and Bytes then read every field as zero-length.
    if (total == 0) {
        m_block.reset();
        return true;
    }
    // With nothrow, an allocation failure returns false and the old block stays in place
    // untouched.
    std::unique_ptr<char[]> block(new (std::nothrow) char[kTableBytes + total]);
    if (!block)
        return false;
    uint32_t end = 0;
    for (size_t f = 0; f < kFieldCount; ++f) {
        // An empty view may have no data pointer at all, which memcpy must never be given.
        if (!fields[f].empty())
            std::memcpy(block.get() + kTableBytes + end, fields[f].data(), fields[f].size());
        // The ends are cumulative: sizes 3, 0 and 5 put 3, 3 and 8 in the table. The cast cannot
        // wrap because the total was checked above.
        end += static_cast<uint32_t>(fields[f].size());
        std::memcpy(block.get() + f * sizeof(uint32_t), &end, sizeof end);
    }
    m_block = std::move(block);
    return true;
}

bool CPackedText::SetBytes(Field f, std::string_view bytes)
{
    // The new block is built from views into the old one, which lives until it is replaced.
    std::string_view fields[kFieldCount];
    for (size_t k = 0; k < kFieldCount; ++k)
        fields[k] = k == f ? bytes : Bytes(static_cast<Field>(k));
    return SetAll(fields);
}

bool CPackedText::SetWide(Field f, const std::u16string& text)
{
    // The UTF-8 temporary lives until SetBytes returns, which covers every use of the view made
    // from it.
    return SetBytes(f, PackWide(text));
}

size_t CPackedText::HeapBytes() const
{
    return m_block ? kTableBytes + End(kFieldCount - 1) : 0;
}

bool tagMailItem::SetHeaderTexts(const std::u16string& from, const std::u16string& to, const std::u16string& subject,
                                 std::string_view date, std::string_view cc, std::string_view messageId)
{
    // These locals must outlive the views built from them, and they do, since SetAll copies the
    // bytes before returning.
    const std::string f = PackWide(from), t = PackWide(to), s = PackWide(subject);
    const std::string_view fields[CPackedText::kFieldCount] = {f, t, s, date, cc, messageId};
    return m_text.SetAll(fields);
}

std::mutex& tagMailItem::Lock() const
{
    // Records are allocated at least 16 bytes apart: the low bits say nothing.
    const auto a = reinterpret_cast<uintptr_t>(this);
    // Mixes two bit ranges of the address. For address 0x1000, 0x100 ^ 0x4 = 0x104 = 260, and 260
    // % 64 selects stripe 4.
    return g_recordLocks[(a >> 4 ^ a >> 10) % kLockStripes];
}

size_t tagMailItem::FootprintBytes() const
{
    // The texts are final before the record is visible, so they are measured before the lock is
    // taken; only the attachments need it.
    size_t n = sizeof(*this) + m_text.HeapBytes();
    std::lock_guard<std::mutex> lock(Lock());
    if (pAttachments) {
        // Counts the vector's reserved slots, not just its used ones, since the heap holds the
        // full capacity.
        n += sizeof(AttachmentArray) + pAttachments->capacity() * sizeof(tagAttachment);
        for (const auto& a : *pAttachments)
            if (a.strDisplayName.size() > 7) // beyond the string's own room
                n += (a.strDisplayName.capacity() + 1) * sizeof(char16_t);
    }
    return n;
}

std::optional<FsLocation> tagMailItem::Location() const
{
    std::lock_guard<std::mutex> lock(Lock());
    if (!pFsLocation)
        return std::nullopt;
    return *pFsLocation;
}

std::optional<tagMailItem::KnownRun> tagMailItem::KnownExtent() const
{
    std::lock_guard<std::mutex> lock(Lock());
    // m_known counts only after a SetKnownExtent that came later than the last SetLocation or
    // attachment merge.
    if (!m_knownSet)
        return std::nullopt;
    return m_known;
}

void tagMailItem::SetKnownExtent(const KnownRun& run) const
{
    std::lock_guard<std::mutex> lock(Lock());
    // The method is const because the extent is only a cache: m_known and m_knownSet are mutable
    // and are written only under the lock.
    m_known = run;
    m_knownSet = true;
}

void tagMailItem::SetLocation(std::optional<FsLocation> where)
{
    std::lock_guard<std::mutex> lock(Lock());
    m_knownSet = false; // a message that is a whole file ends with the file
    // The location is moved into a new heap object; nullopt frees it, and Location() then returns
    // nothing.
    if (where)
        pFsLocation = std::make_unique<FsLocation>(std::move(*where));
    else
        pFsLocation.reset();
}


std::u16string tagMailItem::DisplaySubject() const
{
    std::u16string s = SubjectText();
    // An empty subject, including one that was never set, is shown as kNoSubjectText.
    return s.empty() ? std::u16string(kNoSubjectText) : s;
}

tagMailItem::Snapshot tagMailItem::TakeSnapshot() const
{
    std::lock_guard<std::mutex> lock(Lock());
    Snapshot s;
    s.bBodyDecoded = bBodyDecoded;
    s.bBodyFromHtml = bBodyFromHtml;
    // The attachments are copied while the lock is held, so a merge running on the scan thread
    // cannot leave the snapshot half-updated.
    if (pAttachments)
        s.attachments = *pAttachments;
    return s;
}

void MergeAttachmentsLocked(tagMailItem& item, AttachmentArray found)
{
    // Returning before any array is made keeps the rule that pAttachments is never empty once
    // created.
    if (found.empty())
        return;
    item.m_knownSet = false; // the read window grows with the attachments' sizes
    if (!item.pAttachments) {
        item.pAttachments = std::make_unique<AttachmentArray>(std::move(found));
    } else {
        item.pAttachments->insert(item.pAttachments->end(), std::make_move_iterator(found.begin()),
                                  std::make_move_iterator(found.end()));
    }
    // Asks to drop the spare capacity that insert may leave; FootprintBytes counts capacity, not
    // size.
    item.pAttachments->shrink_to_fit();
}

void MergeAttachments(tagMailItem& item, AttachmentArray found)
{
    std::lock_guard<std::mutex> lock(item.Lock());
    // The caller must not already hold this record's lock or any other lock on the same stripe;
    // MergeAttachmentsLocked serves that case.
    MergeAttachmentsLocked(item, std::move(found));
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
        // A record whose last share was in the list is destroyed when old goes out of scope, after
        // m_cs is released.
        old.swap(m_items);
    }
}

std::vector<MailItemPtr> CMailItemList::TakeFrom(size_t from)
{
    std::lock_guard<std::mutex> lock(m_cs);
    std::vector<MailItemPtr> out;
    // A from at or past the end hands back nothing and leaves the list as it was.
    if (from >= m_items.size())
        return out;
    out.reserve(m_items.size() - from);
    for (size_t i = from; i < m_items.size(); ++i)
        out.push_back(std::move(m_items[i]));
    // The moved-from slots hold null shares; resize cuts them off, so no null entry stays in the
    // list.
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
    // Only a share keeps this pointer valid. After Clear, TakeFrom or ReplaceAll the record may be
    // gone, so a caller that keeps it must use Shares() instead.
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
    // Copies every share, adding a reference to each record, so the records outlive a later Clear
    // or ReplaceAll.
    return m_items;
}

MailFolder FolderOf(const tagMailItem& item)
{
    // A store reference decides first, whatever bOpenedByHeader says; otherwise a record found by
    // its header block alone goes to Sent.
    if (item.pStore)
        return MailFolder::kStore;
    return item.bOpenedByHeader ? MailFolder::kSent : MailFolder::kInbox;
}

} // namespace vellox
