// Mail records and the found-mail list.
//
// A record keeps where its message begins on the source, the header values (raw 8-bit and decoded UTF-16),
// the decoded plain text and the attachments' names and sizes; never the message itself, which is read
// again from the source when it is needed.
//
// Ownership: records are held by shares. The scan's record store (CMailItemList, owned by its scan context)
// holds one from the moment a record is listed until the next scan clears it or the chain pass replaces
// the record; a save job, the preview and the
// desktop's folders hold their own, so a record lives on while any of them still uses it. A record owns
// its attachment arrays; list rows only refer to records.
//
// Threads: the fields the mail list shows (addresses, subject, date, priority, whether there are
// attachments) are final before the record is handed to the front end. The body and attachment fields
// may still change on the scan thread afterwards; they are guarded by the record's m_lock, and readers on
// other threads take a Snapshot() or hold the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "source/fsindex.h"

namespace vellox {

using ByteString = std::string; // raw 8-bit bytes, no charset attached

struct tagAttachment {
    ByteString strFileName;      // name as read from the message, before decoding
    std::u16string strDisplayName; // decoded name, shown to the user
    ByteString strEncodingLine;  // the part's whole "Content-Transfer-Encoding: " line; empty for X-Attachment
    uint64_t nSize = 0;          // bytes: decoded size of a base64 part, or the X-Attachment figure
};

using AttachmentArray = std::vector<tagAttachment>;

// (byte position on the source of a .dbx block's header, bytes of message data in the block)
using DbxBlockList = std::vector<std::pair<uint64_t, uint32_t>>;

// The .dbx block chain a record was found in: every block of the chain, in chain order. Records found in
// one chain share its list, so a chain of many blocks holding many records costs its list once. The
// re-read works out which of the blocks hold the record's message.
struct tagDbxChainRef {
    std::shared_ptr<const DbxBlockList> chain; // never null
    bool broken = false; // the chain ended at a block that was missing, damaged or already used
};

struct tagStoreRef; // scan/pststore.h

struct tagMailItem : std::enable_shared_from_this<tagMailItem> {
    ByteString strSubject;
    ByteString strFrom;
    ByteString strTo;
    ByteString strCc;
    ByteString strBoundary;
    ByteString strDate;
    ByteString strContentType;
    ByteString strTransferEncoding;
    ByteString strBody; // guarded by m_lock while the record is current
    ByteString strPartContentType;
    ByteString strPartTransferEncoding;
    ByteString strInnerBoundary;
    ByteString strMessageId;
    std::u16string strToText;
    std::u16string strFromText;
    std::u16string strSubjectText;
    std::u16string strBodyText; // guarded by m_lock while the record is current
    uint64_t nStartSector = 0;  // sector holding the first byte of the opening "Received: " line
    uint16_t nStartOffset = 0;  // that byte's offset in its sector, 0..511
    int16_t nPriority = 0;
    bool bBodyDecoded = false;  // the message's part walk has ended: body and attachments are final
    bool bBodyFromHtml = false; // the message has no plain-text part; the text is its HTML part's
    bool bOpenedByHeader = false; // found by its header block, without a trace line (sent mail, drafts)
    bool bPartsCapped = false;    // its multiparts nest deeper than the part walk follows
    bool bCharsetUnconverted = false; // a field or the text names a charset no converter here serves:
                                      // it shows its raw text
    std::unique_ptr<AttachmentArray> pAttachments;        // shown and saved; never empty once created
    std::unique_ptr<AttachmentArray> pPendingAttachments; // found during the scan, not yet merged
    std::unique_ptr<tagDbxChainRef> pDbxChain; // set when the message was rebuilt from a .dbx block chain
    // Set when the message was read from an Outlook store: it has no bytes of its own on the source, and
    // its .eml is rebuilt from the store's properties. Shared, so that the type may stay incomplete here.
    std::shared_ptr<const tagStoreRef> pStore;
    // Where the message lies in the partitions and file systems (set after the sweep, under m_lock; read it
    // with Location()). Null when that is not known.
    std::unique_ptr<FsLocation> pFsLocation;

    mutable std::mutex m_lock;

    // The subject as the list shows it: "（无主题）" for a message without one.
    [[nodiscard]] std::u16string DisplaySubject() const;

    // Byte offset of the record's first byte on the source.
    [[nodiscard]] uint64_t StartByte() const { return nStartSector * 512 + nStartOffset; }

    // A copy of pFsLocation, taken under the lock.
    [[nodiscard]] std::optional<FsLocation> Location() const;
    void SetLocation(std::optional<FsLocation> where);

    // The fields that may change after the record became visible, copied under the lock.
    struct Snapshot {
        ByteString strBody;
        std::u16string strBodyText;
        AttachmentArray attachments; // merged and pending, in order
        bool bBodyDecoded = false;
    };
    [[nodiscard]] Snapshot TakeSnapshot() const;
};

// Undoes the transfer encoding of strBody in place and converts it to strBodyText with its charset
// (the ANSI code page when none is named or known). Sets bBodyDecoded. The caller holds the record's lock
// when other threads may read it.
void DecodeBody(tagMailItem& item);

// Appends copies of the pending attachments to pAttachments and drops the pending array.
// Takes the record's lock.
void MergeAttachments(tagMailItem& item);
// Same, for a caller that already holds the lock.
void MergeAttachmentsLocked(tagMailItem& item);

using MailItemPtr = std::shared_ptr<tagMailItem>;

// The folder a record is shown and saved in. Mail that passed a mail server carries a trace line
// ("Received: "); a message found by its header block alone never left its sender's machine, so it is
// sent mail or a draft. A message read from an Outlook store goes to its store's own folder.
enum class MailFolder { kInbox, kSent, kStore };
[[nodiscard]] MailFolder FolderOf(const tagMailItem& item);

// The found-mail list: every record of a scan, in the order found. Each scan context owns one.
class CMailItemList {
public:
    void Add(MailItemPtr item);
    void Clear();
    // Removes the records from position `from` on and hands them to the caller, in order.
    std::vector<MailItemPtr> TakeFrom(size_t from);
    // Replaces every record by `items`; the list lets go of the records not handed back, which end
    // with the last share of them.
    void ReplaceAll(std::vector<MailItemPtr> items);
    [[nodiscard]] size_t Size() const;
    [[nodiscard]] tagMailItem* At(size_t i) const;
    [[nodiscard]] std::vector<tagMailItem*> All() const;
    // A share of every record, for a user that must keep them past the next scan or chain pass.
    [[nodiscard]] std::vector<MailItemPtr> Shares() const;

private:
    mutable std::mutex m_cs; // g_csMailItem
    std::vector<MailItemPtr> m_items;
};

} // namespace vellox
