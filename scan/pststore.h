// Reading the mail of an Outlook data file (.pst, .ost) found on a source, in place, through libpff.
//
// libpff is a C library, and a store found on a damaged disk is hostile input: its B-tree pages may loop,
// its sizes may be forged. So each store is read in a child process with limits on its address space
// (RLIMIT_AS) and its CPU time (RLIMIT_CPU), and under a wall-clock deadline kept by the parent. The child
// sends one framed message per item over a pipe as it reads; a crash, a limit or a hang costs that store
// only, and the items that came through before it are kept.
//
// The store is read where it lies: a plain file or a device through a libbfio file range on its path,
// any other source (E01, VMDK, ...) through a libbfio handle over the source's own reads
// (source/bfiohandle.h). Nothing is copied, and the source is never opened for writing.
//
// Memory: the parent holds one frame at a time (at most kMaxFrameBytes); a record keeps the item's text
// fields and at most kMaxStoreBodyBytes of its body, never its attachments, which are read again when the
// message is saved (ReadStoreMessage).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scan/pstfind.h"
#include "scan/scancontext.h"

namespace vellox {

class ISectorSource;
class IScanHost;
struct tagMailItem;

// A string property as stored: UTF-16LE for the Unicode property type, else 8-bit text in the message's
// code page.
struct PstText {
    std::string bytes;
    bool utf16 = false;

    [[nodiscard]] bool Empty() const { return bytes.empty(); }
    // The text in UTF-16; 8-bit text is read with `codePage` (the ANSI code page when 0 or unknown).
    [[nodiscard]] std::u16string Wide(int codePage) const;
    [[nodiscard]] std::string Utf8(int codePage) const;
};

struct PstRecipient {
    uint32_t type = 0; // 1 To, 2 Cc, 3 Bcc
    PstText name;
    PstText email;
};

struct PstMessage;

struct PstAttachment {
    int method = 0;       // 'd' data, 'i' an attached item, 'r' a reference
    PstText longName;     // PR_ATTACH_LONG_FILENAME
    PstText shortName;    // PR_ATTACH_FILENAME
    PstText mimeType;     // PR_ATTACH_MIME_TAG
    PstText contentId;    // PR_ATTACH_CONTENT_ID
    uint64_t size = 0;    // bytes of the attachment's data (of the attached item's data for 'i')
    bool hasData = false; // `data` holds the attachment's bytes (read only when a message is saved)
    std::string data;
    std::unique_ptr<PstMessage> item; // the attached item, for 'i', when it could be read

    PstAttachment();
    PstAttachment(PstAttachment&&) noexcept;
    PstAttachment& operator=(PstAttachment&&) noexcept;
    ~PstAttachment();
    // Whether anything of it could be read: a recovered item's attachments are often gone, leaving an
    // entry without a name, data or item, which is left out of the record and the saved file.
    [[nodiscard]] bool Readable() const { return !longName.Empty() || !shortName.Empty() || size > 0 || item; }
    // The file name shown: the long name, else the short one.
    [[nodiscard]] std::u16string DisplayName(int codePage) const;
};

// How an item was reached, so that it can be found again.
enum class PstItemOrigin : uint8_t {
    Folder = 0,    // in the folder tree, by its identifier
    Recovered = 1, // among the items libpff recovers from the store's unallocated space, by position
    Orphan = 2,    // an allocated item that no folder lists any more, by position
};

struct PstMessage {
    std::string folder;       // UTF-8 folder path, "/Top of Personal Folders/Inbox"; "" for recovered items
    std::string messageClass; // "IPM.Note", "REPORT.IPM.Note.NDR", ...
    uint32_t identifier = 0;
    PstItemOrigin origin = PstItemOrigin::Folder;
    int32_t originIndex = -1; // position among the recovered or orphan items
    int32_t codePage = 0;     // PR_MESSAGE_CODEPAGE, else PR_INTERNET_CPID; 0 when absent
    int32_t htmlCodePage = 0; // PR_INTERNET_CPID: the code page of the HTML body
    PstText subject;
    PstText senderName;
    PstText senderEmail;
    PstText displayTo;
    PstText displayCc;
    PstText messageId;
    PstText transportHeaders;
    PstText plainBody;
    std::string htmlBody; // bytes in htmlCodePage
    std::string rtfBody;  // decompressed RTF
    bool bodyCut = false; // the body was longer than the record keeps
    uint64_t deliveryTime = 0; // FILETIME, 0 when absent
    uint64_t submitTime = 0;   // FILETIME, 0 when absent
    uint64_t creationTime = 0; // FILETIME, 0 when absent: the date of a draft that was never sent
    std::vector<PstRecipient> recipients;
    std::vector<PstAttachment> attachments;

    [[nodiscard]] bool Recovered() const { return origin != PstItemOrigin::Folder; }
};

// Whether a message class is mail: IPM.Note, its sub-classes (IPM.Note.SMIME, ...) and the delivery
// reports REPORT.IPM.Note.*. Compared without case.
bool IsMailClass(const std::string& messageClass);

// Frames between the child and the parent. Encoding is private to this pair; decoding checks every length
// against what is there, so a child that went wrong cannot make the parent read out of bounds.
std::string EncodePstMessage(const PstMessage& m);
[[nodiscard]] bool DecodePstMessage(const std::string& bytes, PstMessage& out);

// Limits of one child. 0 picks the default: memory 1 GiB above what the process already maps; CPU
// 30 seconds plus one per 4 MiB of store; wall clock twice the CPU limit plus 30 seconds.
struct StoreReadLimits {
    uint64_t memoryBytes = 0;
    unsigned cpuSeconds = 0;
    unsigned wallSeconds = 0;
    // Called in the child after each message is sent (tests use it to kill the child on purpose).
    std::function<void(size_t sent)> childAfterMessage;
};

struct StoreReadResult {
    StoreHeader header;
    uint64_t bytesAvailable = 0; // bytes of the store that lie on the source (its size, unless truncated)
    bool truncated = false;      // the declared size runs past the source's end
    bool complete = false;       // the child read the whole store and ended normally
    std::string reason;          // why not complete: "open failed: ...", "crashed (signal 11)", ...
    uint64_t messages = 0;       // mail items received from the child
    uint64_t recovered = 0;      // of those, recovered or orphan items
    uint64_t otherItems = 0;     // items of other classes (appointments, contacts, ...) passed over
    uint64_t unreadable = 0;     // items that libpff could not read
    double seconds = 0;
};

// Reads the mail of the store `header` names. `rawPath` is the path of a plain file or device that
// `source` reads directly ("" for any other source). `onMessage` runs in this process, for each mail
// item, in the order the child sends them.
StoreReadResult ReadStore(ISectorSource& source, const std::string& rawPath, const StoreHeader& header,
                          const StoreReadLimits& limits, const std::atomic<int>* stop,
                          const std::function<void(PstMessage&&)>& onMessage);

// Where a record read from a store came from.
struct tagStoreRef {
    StoreKind kind = StoreKind::Pst;
    uint64_t storeOffset = 0;   // byte offset of the store's header on the source
    uint64_t storeBytes = 0;    // bytes of the store read (its size, or what the source holds of it)
    uint32_t identifier = 0;    // the item's identifier in the store
    PstItemOrigin origin = PstItemOrigin::Folder;
    int32_t originIndex = -1;
    std::string folder;         // UTF-8 folder path inside the store
    std::u16string bodyText;    // the message's text (plain, else from its HTML or RTF body)
};

// Reads one message again, whole, with its attachments' data and attached items, for saving. False with
// a one-line reason when the store or the item cannot be read.
bool ReadStoreMessage(ISectorSource& source, const std::string& rawPath, const tagStoreRef& ref,
                      PstMessage& out, std::string* error, const StoreReadLimits& limits = {});

// The record of a store's message (the list's fields, the text, the attachments' names and sizes).
std::unique_ptr<tagMailItem> MakeStoreRecord(const PstMessage& m, const StoreHeader& header, uint64_t storeBytes);

// FILETIME (100 ns since 1601) as "YYYY-MM-DD HH:MM:SS" in UTC; "" for 0 or out of range.
std::string FileTimeText(uint64_t filetime);
// Seconds since 1970, or nothing for 0 or out of range.
std::optional<int64_t> FileTimeToUnix(uint64_t filetime);

// Plain text of an RTF body: control words and groups of destinations dropped, \par as line ends,
// \'hh escapes read in `codePage`.
std::u16string RtfToText(const std::string& rtf, int codePage);

// Every store found during a sweep, read after it. Each record goes to `list` as it arrives; the host
// hears how many stores have been read.
struct StorePassResult {
    std::vector<StoreReadResult> stores;
    uint64_t dropped = 0; // headers beyond kMaxStoresPerScan
    uint64_t records = 0;
    bool stopped = false;
    double seconds = 0;
};
StorePassResult RunStorePass(ISectorSource& source, const std::vector<StoreHeader>& headers, uint64_t dropped,
                             IScanHost* host, const std::atomic<int>* stop, const RecordSink& list,
                             const StoreReadLimits& limits = {});

// The path that `source` reads directly (a CDisk on a plain file or device), or "".
std::string DirectPathOf(ISectorSource& source);

} // namespace vellox
