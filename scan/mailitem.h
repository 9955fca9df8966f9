// Mail records and the found-mail list.
//
// A record keeps where its message begins on the source, the decoded header values the list, the search,
// the report and the re-read use, and the attachments' names and sizes; never the message itself nor its
// body text, which are read again from the source when they are needed (export/bodytext.h). Ten million
// records must fit in memory, so a record is small: its texts are packed into one heap block (UTF-8, made
// back into UTF-16 on request), it keeps no raw copy of a value beside the decoded one, and it has no
// mutex of its own.
//
// Ownership: records are held by shares. The scan's record store (CMailItemList, owned by its scan context)
// holds one from the moment a record is listed until the next scan clears it or the chain pass replaces
// the record; a save job, the preview and the
// desktop's folders hold their own, so a record lives on while any of them still uses it. A record owns
// its attachment array; list rows only refer to records.
//
// Threads: the header texts, the start, the priority and bOpenedByHeader are final before the record is
// handed to the front end. The attachments, the body flags and the location are written once more after
// that, on the scan thread, under the record's lock (Lock(): one of a fixed set of mutexes shared by many
// records); readers on other threads take a Snapshot() or hold the lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "source/fsindex.h"

namespace vellox {

using ByteString = std::string; // raw 8-bit bytes, no charset attached

struct tagAttachment {
    std::u16string strDisplayName; // decoded name, shown to the user
    uint64_t nSize = 0;            // bytes: decoded size of a base64 part, or the X-Attachment figure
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

// The texts of a record in one heap block: a table of ends, then the bytes of every text one after the
// other. UTF-16 texts are stored as UTF-8 (a lone surrogate as its own three-byte sequence, so that every
// UTF-16 string comes back exactly as it went in); byte texts as they are. Empty texts cost nothing, and
// a record whose texts are all empty has no block.
class CPackedText {
public:
    enum Field : uint8_t { kFrom, kTo, kSubject, kDate, kCc, kMessageId, kFieldCount };

    CPackedText() = default;
    CPackedText(const CPackedText& o) { *this = o; }
    CPackedText& operator=(const CPackedText& o);
    CPackedText(CPackedText&&) noexcept = default;
    CPackedText& operator=(CPackedText&&) noexcept = default;

    // The field's bytes as stored (UTF-8 for the UTF-16 fields).
    [[nodiscard]] std::string_view Bytes(Field f) const;
    [[nodiscard]] std::u16string Wide(Field f) const;
    // Replaces one field; the block is made again. False when memory ran out (the texts are unchanged).
    bool SetBytes(Field f, std::string_view bytes);
    bool SetWide(Field f, const std::u16string& text);
    // Replaces every field at once, each given as stored.
    bool SetAll(const std::string_view (&fields)[kFieldCount]);
    // Heap bytes the block takes (without the allocator's own overhead).
    [[nodiscard]] size_t HeapBytes() const;

private:
    // Byte offsets, past the table, at which each field ends.
    [[nodiscard]] uint32_t End(size_t f) const;
    std::unique_ptr<char[]> m_block;
};

// UTF-16 to UTF-8 and back, lossless for every UTF-16 string (a lone surrogate is kept as the three bytes
// its code point would take).
std::string PackWide(const std::u16string& text);
std::u16string UnpackWide(std::string_view bytes);

struct tagMailItem : std::enable_shared_from_this<tagMailItem> {
    // Header texts (final before the record is visible). The decoded sender, recipient and subject (CR and
    // LF removed from both ends of the subject); the date as NormalizeMailDate left it (8-bit, read in
    // the ANSI code page); the Cc and Message-ID values as found (raw 8-bit).
    [[nodiscard]] std::u16string FromText() const { return m_text.Wide(CPackedText::kFrom); }
    [[nodiscard]] std::u16string ToText() const { return m_text.Wide(CPackedText::kTo); }
    [[nodiscard]] std::u16string SubjectText() const { return m_text.Wide(CPackedText::kSubject); }
    [[nodiscard]] ByteString Date() const { return ByteString(m_text.Bytes(CPackedText::kDate)); }
    [[nodiscard]] ByteString Cc() const { return ByteString(m_text.Bytes(CPackedText::kCc)); }
    [[nodiscard]] ByteString MessageId() const { return ByteString(m_text.Bytes(CPackedText::kMessageId)); }
    void SetFromText(const std::u16string& t) { m_text.SetWide(CPackedText::kFrom, t); }
    void SetToText(const std::u16string& t) { m_text.SetWide(CPackedText::kTo, t); }
    void SetSubjectText(const std::u16string& t) { m_text.SetWide(CPackedText::kSubject, t); }
    void SetDate(std::string_view d) { m_text.SetBytes(CPackedText::kDate, d); }
    void SetCc(std::string_view c) { m_text.SetBytes(CPackedText::kCc, c); }
    void SetMessageId(std::string_view id) { m_text.SetBytes(CPackedText::kMessageId, id); }
    // Every header text at once (one allocation): what the scanner does when it makes a record.
    bool SetHeaderTexts(const std::u16string& from, const std::u16string& to, const std::u16string& subject,
                        std::string_view date, std::string_view cc, std::string_view messageId);
    [[nodiscard]] const CPackedText& Texts() const { return m_text; }

    uint64_t nStartSector = 0;  // sector holding the first byte of the opening "Received: " line
    uint16_t nStartOffset = 0;  // that byte's offset in its sector, 0..511
    int16_t nPriority = 0;
    bool bBodyDecoded = false;  // the message's part walk has ended: attachments and body flags are final
    bool bBodyFromHtml = false; // the message has no plain-text part; the text is its HTML part's
    bool bOpenedByHeader = false; // found by its header block, without a trace line (sent mail, drafts)
    bool bPartsCapped = false;    // its multiparts nest deeper than the part walk follows
    bool bCharsetUnconverted = false; // a header field (or a store's text) names a charset no converter
                                      // here serves: it shows its raw text. The body's own charset is
                                      // learnt when the body is made (export/bodytext.h).
    std::unique_ptr<AttachmentArray> pAttachments; // shown and saved; never empty once created
    std::unique_ptr<tagDbxChainRef> pDbxChain; // set when the message was rebuilt from a .dbx block chain
    // Set when the message was read from an Outlook store: it has no bytes of its own on the source, and
    // its .eml is rebuilt from the store's properties. Shared, so that the type may stay incomplete here.
    std::shared_ptr<const tagStoreRef> pStore;
    // Where the message lies in the partitions and file systems (set after the sweep, under the lock; read
    // it with Location()). Null when that is not known.
    std::unique_ptr<FsLocation> pFsLocation;

    // The lock over the fields that change after the record became visible. Records share a fixed set of
    // mutexes, chosen by address: a lock held briefly by one reader seldom meets another record's.
    [[nodiscard]] std::mutex& Lock() const;

    // The subject as the list shows it: "（无主题）" for a message without one.
    [[nodiscard]] std::u16string DisplaySubject() const;

    // Byte offset of the record's first byte on the source.
    [[nodiscard]] uint64_t StartByte() const { return nStartSector * 512 + nStartOffset; }

    // A copy of pFsLocation, taken under the lock.
    [[nodiscard]] std::optional<FsLocation> Location() const;
    void SetLocation(std::optional<FsLocation> where);

    // Where a finished re-read found the message when it was one run of source bytes with no damage in
    // it: a later re-read (the save after the copies pass, the preview after the list) reads exactly
    // those bytes instead of looking for the message's bounds again. Whatever the bounds depend on that
    // can still change (the location, the attachments) forgets it.
    struct KnownRun {
        uint64_t offset = 0;  // byte offset on the source of the message's first byte
        uint32_t length = 0;  // bytes of the message
        uint8_t endRule = 0;  // what ended it, as the re-read names it
        bool truncated = false;
    };
    [[nodiscard]] std::optional<KnownRun> KnownExtent() const;
    void SetKnownExtent(const KnownRun& run) const; // a cache: a record read by others may keep it

    // The fields that may change after the record became visible, copied under the lock.
    struct Snapshot {
        AttachmentArray attachments;
        bool bBodyDecoded = false;
        bool bBodyFromHtml = false;
    };
    [[nodiscard]] Snapshot TakeSnapshot() const;

    // Heap and object bytes the record takes, for the benchmarks (allocator overhead left out).
    [[nodiscard]] size_t FootprintBytes() const;

private:
    friend void MergeAttachmentsLocked(tagMailItem& item, AttachmentArray found);
    CPackedText m_text;
    mutable KnownRun m_known;       // guarded by Lock(); meaningful when m_knownSet
    mutable bool m_knownSet = false;
};

// Appends `found` to the record's attachments (creating the array when there is something to add).
// Takes the record's lock.
void MergeAttachments(tagMailItem& item, AttachmentArray found);
// Same, for a caller that already holds the lock.
void MergeAttachmentsLocked(tagMailItem& item, AttachmentArray found);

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
