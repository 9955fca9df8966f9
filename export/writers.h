// Writing found messages to files: the .eml file (the message bytes as found), the .txt rendering
// (four labelled header lines, a separator and the decoded text), and the file names of both.
#pragma once

#include <string>

namespace vellox {

struct tagMailItem;
using ByteString = std::string;

// Replaces " < : > | ? \ / * and control characters with spaces, in place.
void SanitizeFileName(std::u16string& name);

// "<first 20 characters of the subject> [<date>" + extensionText, sanitised ("].eml" or "].txt").
std::u16string SingleMessageFileName(const tagMailItem& item, const std::u16string& extensionText);

// "<first 20 characters of the subject>_[<date>]", sanitised: the base name a save job gives a message.
std::u16string SaveJobBaseName(const tagMailItem& item);

// The .txt rendering, in UTF-8: "Subject: ", "From: ", "To: ", "Date: " lines with the decoded values, the
// separator line and the decoded body text (export/bodytext.h makes it). Lines end in CR LF; the body keeps
// its own line ends.
ByteString BuildTxtText(const tagMailItem& item, const std::u16string& bodyText);

// A file name in UTF-8 of at most maxBytes bytes, cut at a character boundary.
std::string Utf8FileName(const std::u16string& name, size_t maxBytes = 255);

// The most bytes a name may have on the file systems mail is saved to.
inline constexpr size_t kMaxFileNameBytes = 255;

// A name that is safe to create and cannot mislead, in UTF-8, of at most maxBytes bytes: the characters
// SanitizeFileName replaces, and the C1 control characters, become spaces; bidirectional embeddings, overrides and isolates (U+202A..U+202E,
// U+2066..U+2069), which can make "gnp.exe" show as "exe.png", are removed; leading and trailing spaces and
// dots go, so no name is "." or ".." or hides itself; a name reserved on Windows (CON, PRN, AUX, NUL, COM1-9,
// LPT1-9, with or without an extension) gets a leading "_". The name is cut at a character boundary. An
// empty result becomes "_".
std::string SafeFileName(const std::u16string& name, size_t maxBytes = kMaxFileNameBytes);

// Writes `data` to the file at `path`, so that the file never exists under that name unless whole: the
// bytes go to a temporary file in the same folder (kTempFilePrefix, the writer's process id, a random
// part), are flushed to the disk, and the file is then renamed to `path`. With exclusive set, an existing
// file is never touched (EEXIST). On any failure the temporary file is removed and false is returned with
// a one-line reason.
bool WriteWholeFile(const std::string& path, const ByteString& data, bool exclusive, std::string& error,
                   int* errorCode = nullptr);

// A file written in pieces that appears under its name only once whole: the bytes go to a temporary file
// in the same folder, which Commit flushes to the disk and renames. A file never committed is removed.
class CAtomicFile {
public:
    CAtomicFile() = default;
    CAtomicFile(const CAtomicFile&) = delete;
    CAtomicFile& operator=(const CAtomicFile&) = delete;
    ~CAtomicFile() { Abort(); }
    // Creates the temporary file for `path`; with exclusive set, an existing file at `path` fails (EEXIST),
    // here when `lookFirst` (before any byte is written), else when Publish or Commit gives the name. A
    // caller that has just chosen the name as free (a save job, from the folder's listing) leaves the look
    // out: it is a lookup in a folder of many thousand files for every file.
    bool Open(const std::string& path, bool exclusive, std::string& error, int* errorCode = nullptr,
              bool lookFirst = true);
    bool Write(const char* data, size_t size, std::string& error, int* errorCode = nullptr);
    bool Write(const ByteString& data, std::string& error, int* errorCode = nullptr)
    {
        return Write(data.data(), data.size(), error, errorCode);
    }
    bool Commit(std::string& error, int* errorCode = nullptr);
    // The two halves of Commit for a writer that makes many files durable at once (one syncfs for all of
    // them): Close ends the writing and keeps the temporary file; Publish, once the caller has made its
    // data durable, renames it to `path`. A Publish that fails with EEXIST keeps the temporary file, so it
    // may be published under another name; the folder is not synced (the caller syncs it once).
    bool Close(std::string& error, int* errorCode = nullptr);
    bool Publish(const std::string& path, std::string& error, int* errorCode = nullptr);
    void Abort();
    [[nodiscard]] uint64_t Size() const { return m_size; }

private:
    bool Fail(int code, std::string& error, int* errorCode);
    std::string m_path, m_temp;
    int m_fd = -1;
    bool m_exclusive = false;
    uint64_t m_size = 0;
};

// Names of the temporary files of WriteWholeFile begin with this.
inline constexpr const char kTempFilePrefix[] = ".vellox-partial-";

// Removes the temporary files that a run killed while writing left in `dir` (those of processes that
// have ended); returns how many it removed.
size_t RemoveLeftoverTempFiles(const std::string& dir);

} // namespace vellox
