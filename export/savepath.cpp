/*
 * Turns a found record into the bytes of its file and into files on disk. BuildMessageBytes
 * chooses the content: the re-read message, or the .txt rendering when the message is not found
 * again, with nothing at all after a stop. SaveMessageAs writes that content to a chosen path.
 * WriteUnderFreeName writes under the first suffixed name that is not already taken. CFreeNames
 * only reserves names, checking them against a listing of the folder made once and against its own
 * earlier answers.
 */
#include "export/savepath.h"
#include "export/bodytext.h"
#include "export/storeeml.h"
#include "export/writers.h"
#include "scan/mailitem.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <dirent.h>
#include <sys/stat.h>

namespace vellox {

MessageBytes BuildMessageBytes(const tagMailItem& record, const MessageSource& from, SaveMode mode,
                               const std::atomic<int>* stop)
{
    MessageBytes out;
    if (mode == kSaveEml) {
        FetchMessageText(record, from, stop, out.content, &out.extent, &out.rebuilt);
        // The stop is checked after the fetch because the fetch may have returned only part of the
        // message.
        if (stop && stop->load() != 0) {
            // The re-read may have ended early: a message cut short is never written as if it were whole.
            out.stopped = true;
            out.content.clear();
            return out;
        }
        if (!out.content.empty()) {
            out.reread = true;
            return out;
        }
        // Not found again: the extent is cleared, and the code falls through to the rendering
        // below with `fellBack` set.
        out.extent = MessageExtent();
        out.fellBack = true;
    }
    // The text is made from the message read again; one that is not found again has none.
    BodyText body;
    // Only .txt mode reads the body, so an .eml fallback renders the record with an empty body
    // text.
    if (mode == kSaveTxt) {
        ReadBodyText(record, from, stop, body);
        if (stop && stop->load() != 0) {
            out.stopped = true;
            out.content.clear();
            return out;
        }
    }
    out.content = BuildTxtText(record, body.text);
    return out;
}

std::string WriteUnderFreeName(const std::string& dir, const std::u16string& base, const std::string& ext,
                               const ByteString& bytes, std::set<std::string>& used, std::string& error,
                               int& errorCode)
{
    errorCode = 0;
    // For base "Hi" and ext ".eml", the names tried are "Hi.eml", "Hi_1.eml", "Hi_2.eml" and so
    // on, with the base cut so the whole name fits kMaxFileNameBytes.
    for (unsigned n = 0; n < 100000; ++n) {
        const std::string suffix = n == 0 ? std::string() : "_" + std::to_string(n);
        const std::string name = SafeFileName(base, kMaxFileNameBytes - ext.size() - suffix.size()) + suffix + ext;
        if (used.count(name))
            continue;
        if (WriteWholeFile(dir + name, bytes, true, error, &errorCode)) {
            used.insert(name);
            return name;
        }
        // Only a clash with an existing file moves on to the next number; any other error ends the
        // search with the error WriteWholeFile set.
        if (errorCode != EEXIST)
            return {};
    }
    error = "no free file name";
    errorCode = EEXIST;
    return {};
}

SingleSaveResult SaveMessageAs(const tagMailItem& record, const std::string& path, SaveMode mode,
                               const MessageSource& from, const std::atomic<int>* stop)
{
    SingleSaveResult r;
    const MessageBytes bytes = BuildMessageBytes(record, from, mode, stop);
    if (bytes.stopped) {
        r.stopped = true;
        return r;
    }
    if (bytes.content.empty()) {
        r.error = "nothing to write";
        return r;
    }
    r.fellBack = bytes.fellBack;
    r.path = path;
    if (bytes.fellBack) {
        const std::string eml = ".eml";
        // The comparison ignores the case of the path, so "Mail.EML" becomes "Mail.txt". A path
        // without ".eml", such as "mail", becomes "mail.txt".
        const bool endsEml = r.path.size() >= eml.size() &&
                             std::equal(eml.rbegin(), eml.rend(), r.path.rbegin(), [](char a, char b) {
                                 return a == std::tolower(static_cast<unsigned char>(b));
                             });
        if (endsEml)
            r.path.resize(r.path.size() - eml.size());
        r.path += ".txt";
    }
    if (!WriteWholeFile(r.path, bytes.content, false, r.error))
        return r;
    r.saved = true;
    r.size = bytes.content.size();
    return r;
}

CFreeNames::CFreeNames(std::string dir) : m_dir(std::move(dir))
{
    // An unreadable directory leaves m_onDisk empty, so names are then checked only against the
    // job's own.
    if (DIR* d = ::opendir(m_dir.c_str())) {
        while (const dirent* e = ::readdir(d))
            m_onDisk.insert(e->d_name);
        ::closedir(d);
    }
}

std::string CFreeNames::Reserve(const std::u16string& base, const std::string& ext)
{
    const std::string key = SafeFileName(base) + '/' + ext; // '/' never occurs in a safe name
    // `next` is a reference into the map, so each advance is kept for later calls with the same
    // base and ext.
    unsigned& next = m_next[key];
    for (; next < 100000; ++next) {
        const std::string suffix = next == 0 ? std::string() : "_" + std::to_string(next);
        const std::string name =
            SafeFileName(base, kMaxFileNameBytes - ext.size() - suffix.size()) + suffix + ext;
        if (m_used.count(name) || m_onDisk.count(name))
            continue;
        m_used.insert(name);
        // After "Hi.eml" is given, `next` is 1, so the following call starts at "Hi_1.eml".
        ++next;
        return name;
    }
    // Once `next` reaches 100000, every later call with this key returns "" at once.
    return {};
}

} // namespace vellox
