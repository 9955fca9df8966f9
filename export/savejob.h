// The save job: writes every message of a folder into a directory, one file per message, as .eml (the
// message re-read from its source) or .txt (the rendering of the record). Runs on a worker thread.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "export/attachments.h"
#include "export/reread.h"
#include "export/savepath.h"
#include "scan/mailitem.h"

namespace vellox {

class ISectorSource;

// What became of one record.
enum class SaveStatus {
    kNotSaved, // the job stopped before this record was written (or never reached it)
    kSaved,    // the file is complete on disk
    kFailed,   // the file could not be written; `error` says why
    kEmpty,    // there was nothing to write
    kCopy,     // not written: a copy of a message whose kept copy was saved in its stead
};

struct SavedMessage {
    SaveStatus status = SaveStatus::kNotSaved;
    std::string file;    // name inside the directory, "" unless saved
    uint64_t size = 0;   // bytes in the file
    std::string sha256;  // of the file's bytes, 64 lower-case hex digits
    bool reread = false; // the file holds the message as re-read from the source, not the .txt rendering
    bool rebuilt = false; // that message was rebuilt from an Outlook store's properties (export/storeeml.h)
    MessageExtent extent; // where the message lies on the source; meaningful when `reread`
    std::string error;   // why it failed
    // With attachments asked for: those written into the folder named like the file without its
    // extension (each `file` relative to the job's directory), and one line per attachment not written.
    std::vector<SavedAttachment> attachments;
    std::vector<std::string> attachmentFailures;
};

struct SaveJobResult {
    bool directoryReady = false;
    std::string error;        // one-line reason when the directory could not be made ("path: reason")
    size_t written = 0;       // files complete on disk
    bool stopped = false;
    bool fellBackToTxt = false; // the source could not be opened, so .txt files were written
    bool diskFull = false;      // the job stopped because the disk (or the user's quota) was full
    size_t leftoversRemoved = 0; // temporary files of an earlier run, killed while writing, removed first
    std::vector<std::string> files;    // per record: file name inside the directory, "" when not written
    std::vector<std::string> failures; // one line per message that was not written
    std::vector<SavedMessage> messages; // per record, in the order given
    size_t attachmentsWritten = 0;      // attachment files complete on disk (partial ones included)
    size_t attachmentsPartial = 0;      // of those, the ones whose data ended early
};

class ISaveHost {
public:
    virtual ~ISaveHost() = default;
    virtual void SaveStarted(size_t count) {}
    // k counts from 1; `name` is the record's file name without its extension (each front end says it
    // in its own words).
    virtual void SaveProgress(size_t k, const std::u16string& name) {}
    // The bytes about to be written for record `index` (0-based); `reread` tells whether they are the
    // message itself. Called on the job's thread, before the file is written.
    virtual void MessageContent(size_t index, const std::string& content, bool reread) {}
    // A message read again from the source (not rebuilt, not its .txt rendering), and where it lies, as
    // soon as its worker has it: before its turn, on any worker, at the same time as for other records.
    // A caller that needs every message's bytes anyway (the command line's copy folding) takes them here
    // instead of reading each message once more.
    // `sha256` is the digest of `content` (the file's, made once for both).
    virtual void MessageRead(size_t index, const std::string& content, const MessageExtent& extent,
                             const std::array<uint8_t, 32>& sha256) {}
    // Polled before each message, beside the job's stop token.
    virtual bool StopRequested() { return false; }
    virtual void SaveEnded(const SaveJobResult& result) {}
};

// Writes the records into `directory`, creating its last level when missing. Names are
// "<subject>_[<date>]" with _1, _2, ... added where needed: unique within the job and never the name of
// a file that already exists. The messages are read from `from`: its open source, or else its source string,
// opened once for the job. `stop` is the job's own token (may be null): the job only reads it, so that it
// never clears a stop request made before it began, nor touches a scan's.
// A message whose re-read a stop request cut short is not written. With `attachments`, each message's
// attachments are written as files too (SaveAttachments), into a folder beside its file named like it
// without the extension; a message saved as its .txt rendering because it was not found again has none.
//
// The messages are re-read and written by `threads` workers (0: one per core); the host's calls come one at
// a time in record order, and each record gets the name a single thread would give it. Files are written
// under temporary names and published in batches: one syncfs makes a batch's data durable, then each file
// is renamed to its name (never over an existing file), and the folder is synced before the job ends. A
// failed sync fails every file of its batch, whose temporary files are removed. Reads of an open source
// that is no plain file or device (an image library's handle) take turns.
SaveJobResult RunSaveJob(const std::vector<tagMailItem*>& records, const std::string& directory, SaveMode mode,
                         const MessageSource& from, ISaveHost* host, const std::atomic<int>* stop,
                         bool attachments = false, unsigned threads = 0);

// The same for records the caller holds shares of: they stay alive until the job ends, whatever a new
// scan or the chain pass does to the record store meanwhile.
SaveJobResult RunSaveJob(const std::vector<MailItemPtr>& records, const std::string& directory, SaveMode mode,
                         const MessageSource& from, ISaveHost* host, const std::atomic<int>* stop,
                         bool attachments = false, unsigned threads = 0);

// Re-reads every record's message on `threads` workers (0: one per core) and hands each to `each(k, text,
// extent)` (an empty text: not found), on whichever worker read it, so `each` must only touch what belongs
// to record k. `progress(done)` is called one call at a time. A stop ends the reading; records not reached
// are not handed over.
void ReReadEach(const std::vector<tagMailItem*>& records, const MessageSource& from, const std::atomic<int>* stop,
                unsigned threads, const std::function<void(size_t, ByteString&, MessageExtent&)>& each,
                const std::function<void(size_t)>& progress = {});

// SHA-256 of `data` as 64 lower-case hex digits.
std::string Sha256Hex(const std::string& data);

} // namespace vellox
