// The one way a found message becomes a file, used by the save job, the command line and the desktop's
// single-message save alike: the bytes to write (the message re-read from its source, or the .txt
// rendering), and the write itself, under a temporary name until the file is whole.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <set>
#include <unordered_set>
#include <string>

#include "export/reread.h"

namespace vellox {

class ISectorSource;
struct tagMailItem;

enum SaveMode { kSaveEml = 0, kSaveTxt = 1 };

// The bytes of one message as they go into its file.
struct MessageBytes {
    ByteString content;
    bool reread = false;     // the message itself, read again from the source
    bool rebuilt = false;    // that message was rebuilt from an Outlook store's properties
    bool fellBack = false;   // .eml was asked for, the message was not found again: the .txt rendering
    bool stopped = false;    // a stop request cut the re-read short; nothing is to be written
    MessageExtent extent;    // where the message lies on the source; meaningful when `reread`
};

// The .eml content is the message re-read from `from` (its open source, or else its source string, opened
// for the call), or rebuilt from its Outlook store;
// when it cannot be found, the .txt rendering, and `fellBack` says so. `.txt` is always the rendering.
MessageBytes BuildMessageBytes(const tagMailItem& record, const MessageSource& from, SaveMode mode,
                               const std::atomic<int>* stop);

// Writes `bytes` into `dir` (ending in '/') as base + ext, or with _1, _2, ... where that name is taken in
// `used` or on the disk. The name is cut to fit the file system. Returns the file name, or "" with `error`
// and `errorCode` set.
std::string WriteUnderFreeName(const std::string& dir, const std::u16string& base, const std::string& ext,
                               const ByteString& bytes, std::set<std::string>& used, std::string& error,
                               int& errorCode);

// One message saved by itself into the file the user chose (the desktop's single-message save).
struct SingleSaveResult {
    bool saved = false;
    bool fellBack = false; // .eml was asked for, the message was not found again: its text was saved
    bool stopped = false;  // a stop request cut the re-read short; nothing was written
    std::string path;      // the file written: `path`, or with ".txt" for ".eml" when it fell back
    uint64_t size = 0;     // bytes in the file
    std::string error;     // one-line reason when not saved
};

// The bytes BuildMessageBytes gives, written as WriteWholeFile writes (an existing file at `path` is
// replaced: the file dialog has asked). A message not found again is written as its .txt rendering, under
// the chosen name with ".txt" in place of ".eml", so that a text is never taken for the message itself.
SingleSaveResult SaveMessageAs(const tagMailItem& record, const std::string& path, SaveMode mode,
                               const MessageSource& from, const std::atomic<int>* stop);

// The names a save job gives its files: base + ext, or with _1, _2, ... where that name is taken in the job
// or on the disk, cut to fit the file system as WriteUnderFreeName cuts them. Names are handed out in the
// order asked for, so the same records get the same names however many threads write them. A job of many
// messages with one subject goes on from the last number it gave, instead of trying every taken one again.
// What is on the disk is the folder's listing when the job began: a job holds its lock while it names, and
// a look at the disk for each name would make every writer wait on the folder. A name taken on the disk
// since then is met when the file is given its name, which never replaces a file.
// Not thread-safe: the caller serialises Reserve.
class CFreeNames {
public:
    explicit CFreeNames(std::string dir);
    // The first free name, now the job's; "" when none of 100000 is free.
    std::string Reserve(const std::u16string& base, const std::string& ext);

private:
    std::string m_dir; // ends in '/'
    std::unordered_set<std::string> m_onDisk;
    std::set<std::string> m_used;
    std::map<std::string, unsigned> m_next; // per base and ext: the first number not yet tried
};

} // namespace vellox
