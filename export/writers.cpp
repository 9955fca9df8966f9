/*
 * Makes file names for saved messages, builds the UTF-8 .txt rendering, and writes files that
 * appear under their name only once whole. CAtomicFile writes into a temporary file in the
 * target's folder, named with kTempFilePrefix, the process id and a random part. Commit then
 * flushes it, closes it, renames it (without replacing when exclusive) and syncs the folder; Close
 * followed by Publish splits that for callers that sync many files at once. Fail and the
 * destructor both go through Abort, which closes and unlinks any unpublished temporary file.
 * RemoveLeftoverTempFiles reads the process id back out of those names.
 */
#include "export/writers.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "mime/transfer.h"
#include "scan/mailitem.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace vellox {

namespace {

constexpr size_t kSubjectChars = 20;

// The first n UTF-16 units, without splitting a surrogate pair.
std::u16string Prefix(const std::u16string& s, size_t n)
{
    if (s.size() <= n)
        return s;
    // A high surrogate as the last kept unit is dropped with its partner: with n = 20 and s[19] in
    // D800..DBFF, 19 units are kept.
    if (n > 0 && s[n - 1] >= 0xD800 && s[n - 1] <= 0xDBFF)
        --n;
    return s.substr(0, n);
}

} // namespace

void SanitizeFileName(std::u16string& name)
{
    for (auto& c : name) {
        switch (c) {
        case u'"': case u'<': case u':': case u'>': case u'|': case u'?': case u'\\': case u'/': case u'*':
            c = u' ';
            break;
        default:
            // C0 controls and DEL also become spaces; all other characters, non-ASCII included,
            // are kept.
            if (c < 0x20 || c == 0x7F)
                c = u' ';
        }
    }
}

namespace {

bool IsBidiControl(char16_t c)
{
    // LRE, RLE, PDF, LRO, RLO and LRI, RLI, FSI, PDI.
    return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void TrimSpacesAndDots(std::u16string& s)
{
    auto trimmed = [](char16_t c) { return c == u' ' || c == u'.'; };
    size_t b = 0;
    while (b < s.size() && trimmed(s[b]))
        ++b;
    size_t e = s.size();
    while (e > b && trimmed(s[e - 1]))
        --e;
    // For example, " ..a. " becomes "a"; an all-dot name becomes empty.
    s = s.substr(b, e - b);
}

bool IsReservedOnWindows(const std::u16string& name)
{
    // The part before the first dot, without case.
    std::string stem;
    for (char16_t c : name) {
        if (c == u'.')
            break;
        // A non-ASCII character before the first dot means no reserved stem can match.
        if (c > 0x7F)
            return false;
        stem += static_cast<char>(c >= u'a' && c <= u'z' ? c - 32 : c);
    }
    // Trailing spaces of the stem are ignored, so "con .txt" is caught as CON.
    while (!stem.empty() && stem.back() == ' ')
        stem.pop_back();
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL")
        return true;
    // "com3.log" gives the stem "COM3" and matches; "COM0" does not, as the digit must be 1 to 9.
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

} // namespace

std::string SafeFileName(const std::u16string& name, size_t maxBytes)
{
    std::u16string s;
    s.reserve(name.size());
    for (char16_t c : name)
        if (!IsBidiControl(c))
            s += c >= 0x80 && c <= 0x9F ? u' ' : c; // C1 controls are control characters as much as C0
    // Bidi controls go before sanitising and trimming, so a control hidden between dots or spaces
    // cannot keep them from being trimmed.
    SanitizeFileName(s);
    TrimSpacesAndDots(s);
    // The check runs on the trimmed name, so " nul." is seen as "nul" and becomes "_nul".
    if (IsReservedOnWindows(s))
        s.insert(s.begin(), u'_');
    if (s.empty())
        s = u"_";
    std::string out = Utf8FileName(s, maxBytes);
    // Cutting may leave a space or a dot at the end.
    while (out.size() > 1 && (out.back() == ' ' || out.back() == '.'))
        out.pop_back();
    return out.empty() ? std::string("_") : out;
}

std::u16string SingleMessageFileName(const tagMailItem& item, const std::u16string& extensionText)
{
    // The closing bracket comes from extensionText; sanitising after joining also turns the date's
    // ':' or '/' into spaces.
    std::u16string name = Prefix(item.DisplaySubject(), kSubjectChars) + u" [" + AnsiToWide(item.Date()) + extensionText;
    SanitizeFileName(name);
    return name;
}

std::u16string SaveJobBaseName(const tagMailItem& item)
{
    std::u16string name = Prefix(item.DisplaySubject(), kSubjectChars) + u"_[" + AnsiToWide(item.Date()) + u"]";
    SanitizeFileName(name);
    return name;
}

ByteString BuildTxtText(const tagMailItem& item, const std::u16string& bodyText)
{
    // A text file on this system is UTF-8, so every piece is the decoded text, not the message's raw bytes
    // (which keep encoded words and the message's own charset).
    ByteString out;
    out += "Subject: " + ToUtf8(item.SubjectText()) + "\r\n";
    out += "From: " + ToUtf8(item.FromText()) + "\r\n";
    out += "To: " + ToUtf8(item.ToText()) + "\r\n";
    out += "Date: " + ToUtf8(AnsiToWide(item.Date())) + "\r\n";
    out += "---------- Text ---------\r\n";
    out += ToUtf8(bodyText);
    return out;
}

std::string Utf8FileName(const std::u16string& name, size_t maxBytes)
{
    std::string s = ToUtf8(name);
    if (s.size() <= maxBytes)
        return s;
    size_t n = maxBytes;
    // s[n] exists because n < s.size(); stepping back over continuation bytes cuts before a lead
    // byte. With maxBytes 255 and a 3-byte character at 254..256, s[255] is a continuation byte,
    // so 254 bytes are kept.
    while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80)
        --n;
    return s.substr(0, n);
}

namespace {

std::string FolderOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    // "a.eml" gives ".", "/x" gives "/", "d/a.eml" gives "d".
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A rename that never replaces a file: renameat2 where the file system has it, else a hard link (which
// fails on an existing name as well) and the removal of the temporary name. File systems with neither
// (FAT) get a check and a plain rename.
int RenameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    // Only these codes mean the flag or call is unsupported; EEXIST and real errors go back to the
    // caller.
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP)
        return errno;
    // link fails with EEXIST on an existing name; once linked, the temporary name is unlinked and
    // a failure there is ignored.
    if (::link(from.c_str(), to.c_str()) == 0) {
        ::unlink(from.c_str());
        return 0;
    }
    // Only file systems without hard links reach the lstat and plain rename below.
    if (errno != EPERM && errno != ENOTSUP && errno != EOPNOTSUPP)
        return errno;
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Makes the rename itself survive a power loss. Failure is not reported: the file is whole either way.
void SyncFolder(const std::string& dir)
{
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

} // namespace

bool CAtomicFile::Fail(int code, std::string& error, int* errorCode)
{
    // Abort here removes the temporary file, so a failed call after Open leaves nothing in the
    // folder.
    error = m_path + ": " + std::strerror(code);
    if (errorCode)
        *errorCode = code;
    Abort();
    return false;
}

bool CAtomicFile::Open(const std::string& path, bool exclusive, std::string& error, int* errorCode, bool lookFirst)
{
    Abort();
    m_path = path;
    m_exclusive = exclusive;
    m_size = 0;
    if (exclusive && lookFirst) {
        // The common clash is found before any byte is written.
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0)
            return Fail(EEXIST, error, errorCode);
    }
    // The temporary file sits in the target's folder so the rename stays within one file system.
    m_temp = FolderOf(path) + "/" + kTempFilePrefix + std::to_string(::getpid()) + "-XXXXXX";
    do {
        // mkostemp creates the file with mode 0600 and is retried when interrupted by a signal.
        m_fd = ::mkostemp(m_temp.data(), O_CLOEXEC);
    } while (m_fd < 0 && errno == EINTR);
    if (m_fd < 0) {
        m_temp.clear();
        return Fail(errno, error, errorCode);
    }
    ::fchmod(m_fd, 0644);
    return true;
}

bool CAtomicFile::Write(const char* data, size_t size, std::string& error, int* errorCode)
{
    if (m_fd < 0)
        return Fail(EBADF, error, errorCode);
    size_t done = 0;
    while (done < size) {
        ssize_t n = ::write(m_fd, data + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is reported as ENOSPC.
        if (n <= 0)
            return Fail(n < 0 ? errno : ENOSPC, error, errorCode);
        done += static_cast<size_t>(n);
    }
    // m_size counts the bytes of every successful Write since Open.
    m_size += size;
    return true;
}

bool CAtomicFile::Commit(std::string& error, int* errorCode)
{
    if (m_fd < 0)
        return Fail(EBADF, error, errorCode);
    // File systems that cannot sync (EINVAL, EROFS) are let through.
    if (::fsync(m_fd) != 0 && errno != EINVAL && errno != EROFS)
        return Fail(errno, error, errorCode);
    const int fd = m_fd;
    // m_fd is cleared before close, so a Fail after a failed close does not close the descriptor a
    // second time.
    m_fd = -1;
    if (::close(fd) != 0)
        return Fail(errno, error, errorCode);
    const int code =
        m_exclusive ? RenameNoReplace(m_temp, m_path) : (::rename(m_temp.c_str(), m_path.c_str()) == 0 ? 0 : errno);
    if (code != 0)
        return Fail(code, error, errorCode);
    // Cleared so the destructor's Abort leaves the published file alone.
    m_temp.clear();
    SyncFolder(FolderOf(m_path));
    if (errorCode)
        *errorCode = 0;
    return true;
}

bool CAtomicFile::Close(std::string& error, int* errorCode)
{
    if (m_fd < 0)
        return Fail(EBADF, error, errorCode);
    const int fd = m_fd;
    m_fd = -1;
    if (::close(fd) != 0)
        return Fail(errno, error, errorCode);
    return true;
}

bool CAtomicFile::Publish(const std::string& path, std::string& error, int* errorCode)
{
    m_path = path;
    // Publish needs Close first: the descriptor closed and the temporary file still there.
    if (m_fd >= 0 || m_temp.empty())
        return Fail(EBADF, error, errorCode);
    const int code =
        m_exclusive ? RenameNoReplace(m_temp, m_path) : (::rename(m_temp.c_str(), m_path.c_str()) == 0 ? 0 : errno);
    // EEXIST skips Fail, so the temporary file stays for a Publish under another name.
    if (code == EEXIST) {
        error = m_path + ": " + std::strerror(code);
        if (errorCode)
            *errorCode = code;
        return false;
    }
    if (code != 0)
        return Fail(code, error, errorCode);
    m_temp.clear();
    if (errorCode)
        *errorCode = 0;
    return true;
}

void CAtomicFile::Abort()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (!m_temp.empty()) {
        ::unlink(m_temp.c_str());
        m_temp.clear();
    }
}

bool WriteWholeFile(const std::string& path, const ByteString& data, bool exclusive, std::string& error,
                   int* errorCode)
{
    CAtomicFile f;
    // Each step runs only if the one before succeeded; a failure anywhere removes the temporary
    // file through Fail.
    return f.Open(path, exclusive, error, errorCode) && f.Write(data, error, errorCode) && f.Commit(error, errorCode);
}

size_t RemoveLeftoverTempFiles(const std::string& dir)
{
    DIR* d = ::opendir(dir.c_str());
    if (!d)
        return 0;
    const size_t prefix = std::strlen(kTempFilePrefix);
    std::vector<std::string> gone;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix, kTempFilePrefix) != 0)
            continue;
        // "<prefix><pid>-XXXXXX": a file of a process still running is being written now.
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + prefix, &end, 10);
        // The name must hold a positive decimal id followed by '-'.
        if (!end || *end != '-' || pid <= 0)
            continue;
        // Signal 0 only tests whether the process exists; EPERM means it exists under another
        // user, so its file is kept.
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)
            continue;
        gone.push_back(name);
    }
    ::closedir(d);
    size_t removed = 0;
    // Unlinking waits until the listing is closed, so the folder is not changed while it is being
    // read.
    for (const std::string& name : gone)
        if (::unlink((dir + "/" + name).c_str()) == 0)
            ++removed;
    return removed;
}

} // namespace vellox
