// mbox files for mail programs, in the mboxrd convention: each message behind an envelope line
// "From <address> <asctime date>", every line that begins with "From " or with one or more '>' and then
// "From " given one more '>', and an empty line after each message, so that reading the file back gives
// every message's bytes exactly.
#pragma once

#include <string>
#include <vector>

#include "export/savejob.h"
#include "export/writers.h"

namespace vellox {

struct tagMailItem;

// The message with its from-lines quoted (one more '>').
ByteString MboxrdQuote(const ByteString& message);

// "From <address> <asctime date>\n": the sender's address from the record's From value, or
// MAILER-DAEMON; the record's date ("YYYY-MM-DD HH:MM:SS") as "Sun Nov 15 08:12:31 2009", or the start of
// 1970 when it has none that can be read.
ByteString MboxEnvelope(const tagMailItem& record);

// Splits an mboxrd file into its messages and undoes the quoting: the inverse of the writer.
std::vector<ByteString> ReadMboxrd(const ByteString& mbox);

// One mbox file written message by message; it appears under its name only when committed whole.
class CMboxWriter {
public:
    bool Open(const std::string& path, std::string& error, int* errorCode = nullptr);
    bool Append(const tagMailItem& record, const ByteString& message, std::string& error, int* errorCode = nullptr);
    bool Commit(std::string& error, int* errorCode = nullptr) { return m_file.Commit(error, errorCode); }
    [[nodiscard]] uint64_t Size() const { return m_file.Size(); }

private:
    CAtomicFile m_file;
};

// Saves the records as mbox files in `directory`, one per folder: records[k] goes into the file of
// folders[k] ("<folder>.mbox", or with _1, _2, ... when that name is taken; an existing file is never
// touched). Each file appears only when whole; a stop or a failure keeps the messages written before it.
// A message that is not found again on the source is not saved (an mbox holds messages, not renderings).
// The messages are read from `from` (its open source, or its source string opened once for the job); the
// job only reads `stop`, its own token.
// Per record, SavedMessage names the mbox file and gives the message's own size and SHA-256.
SaveJobResult RunMboxSaveJob(const std::vector<tagMailItem*>& records, const std::vector<std::u16string>& folders,
                             const std::string& directory, const MessageSource& from, ISaveHost* host,
                             const std::atomic<int>* stop);

} // namespace vellox
