#include "export/savejob.h"
#include "export/attachments.h"
#include "export/reread.h"
#include "export/storeeml.h"
#include "export/writers.h"
#include "mime/codepage.h"
#include "scan/mailitem.h"
#include "source/disk.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <sys/stat.h>

namespace vellox {

namespace {

// The message boxes of the front ends add their own wording; this says only which path and why.
bool EnsureDirectory(const std::string& dir, std::string& error)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode))
            return true;
        error = dir + ": not a directory";
        return false;
    }
    if (::mkdir(dir.c_str(), 0755) == 0)
        return true;
    error = dir + ": " + std::strerror(errno);
    return false;
}

bool StopSet(const std::atomic<int>* stop, ISaveHost* host)
{
    return (stop && stop->load() != 0) || (host && host->StopRequested());
}

// The attachments of a message just saved as `file` in `dir`: into the folder named like the file without
// its extension. False when the job is to end here (a stop request, a full disk).
bool SaveMessageAttachments(const tagMailItem& rec, const MessageSource& from, const std::string& dir,
                            const std::string& file, const MessageBytes& bytes, SavedMessage& out,
                            SaveJobResult& result, const std::atomic<int>* stop)
{
    const ByteString* text = nullptr;
    const MessageExtent* extent = nullptr;
    ByteString fetched;
    MessageExtent fetchedExtent;
    bool rebuilt = false;
    if (bytes.reread) {
        text = &bytes.content;
        extent = out.rebuilt ? nullptr : &out.extent;
    } else if (!bytes.fellBack && from.open) {
        // A .txt file: the message is read for its attachments alone.
        FetchMessageText(rec, from, stop, fetched, &fetchedExtent, &rebuilt);
        if (stop && stop->load() != 0)
            return false;
        text = &fetched;
        extent = rebuilt ? nullptr : &fetchedExtent;
    }
    if (!text || text->empty())
        return true;
    const size_t dot = file.rfind('.');
    const std::string folder = dot == std::string::npos || dot == 0 ? file + "_files" : file.substr(0, dot);
    AttachmentSaveResult a = SaveAttachments(*text, extent, dir + folder, folder + "/", stop);
    for (const SavedAttachment& s : a.saved) {
        ++result.attachmentsWritten;
        result.attachmentsPartial += s.partial ? 1 : 0;
    }
    out.attachments = std::move(a.saved);
    for (const std::string& f : a.failures)
        result.failures.push_back(file + ": attachment " + f);
    out.attachmentFailures = std::move(a.failures);
    if (a.diskFull)
        result.diskFull = true;
    if (a.stopped)
        result.stopped = true;
    return !a.stopped;
}

} // namespace

std::string Sha256Hex(const std::string& data)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1)
        return {};
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(len * 2);
    for (unsigned i = 0; i < len; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

SaveJobResult RunSaveJob(const std::vector<tagMailItem*>& records, const std::string& directory, SaveMode mode,
                         const MessageSource& given, ISaveHost* host, const std::atomic<int>* stop,
                         bool attachments)
{
    SaveJobResult result;
    result.files.assign(records.size(), std::string());
    result.messages.assign(records.size(), SavedMessage());
    if (records.empty()) {
        if (host)
            host->SaveEnded(result);
        return result;
    }
    // The job reads through a handle of its own, opened once.
    MessageSource from = given;
    CDisk own;
    // Attachments are taken from the message itself, also when the files are its .txt rendering.
    if (!from.open && (mode == kSaveEml || attachments) && !from.path.empty() && own.Open(from.path))
        from.open = &own;
    if (!from.open && mode == kSaveEml) {
        // Without the source no message can be re-read; the records still give their text.
        mode = kSaveTxt;
        result.fellBackToTxt = true;
    }
    if (!EnsureDirectory(directory, result.error)) {
        if (host)
            host->SaveEnded(result);
        return result;
    }
    result.directoryReady = true;
    std::string dir = directory;
    if (dir.back() != '/')
        dir += '/';
    result.leftoversRemoved = RemoveLeftoverTempFiles(dir);
    if (host)
        host->SaveStarted(records.size());

    std::set<std::string> used;
    const std::string ext = mode == kSaveEml ? ".eml" : ".txt";
    for (size_t k = 0; k < records.size(); ++k) {
        if (StopSet(stop, host)) {
            result.stopped = true;
            break;
        }
        const tagMailItem& rec = *records[k];
        SavedMessage& out = result.messages[k];
        const std::u16string base = SaveJobBaseName(rec);
        if (host)
            host->SaveProgress(k + 1, u"正在保存 【" + base + u"】");

        MessageBytes bytes = BuildMessageBytes(rec, from, mode, stop);
        if (bytes.stopped || StopSet(stop, host)) {
            result.stopped = true;
            break;
        }
        if (bytes.content.empty()) {
            out.status = SaveStatus::kEmpty;
            continue;
        }
        out.reread = bytes.reread;
        out.rebuilt = bytes.rebuilt;
        if (bytes.reread)
            out.extent = std::move(bytes.extent);
        if (host)
            host->MessageContent(k, bytes.content, out.reread);

        std::string error;
        int code = 0;
        // A message that was not found again is saved as its text, and named so.
        const std::string name =
            WriteUnderFreeName(dir, base, bytes.fellBack ? ".txt" : ext, bytes.content, used, error, code);
        if (!name.empty()) {
            result.files[k] = name;
            ++result.written;
            out.status = SaveStatus::kSaved;
            out.file = name;
            out.size = bytes.content.size();
            out.sha256 = Sha256Hex(bytes.content);
            if (attachments && !SaveMessageAttachments(rec, from, dir, name, bytes, out, result, stop))
                break;
        } else {
            out.status = SaveStatus::kFailed;
            out.error = error.empty() ? "no free file name" : error;
            result.failures.push_back(ToUtf8(base) + ": " + out.error);
            // A full disk fails every message after this one as well: stop, and say what was saved.
            if (code == ENOSPC || code == EDQUOT) {
                result.diskFull = true;
                result.stopped = true;
                break;
            }
        }
    }
    if (host)
        host->SaveEnded(result);
    return result;
}

SaveJobResult RunSaveJob(const std::vector<MailItemPtr>& records, const std::string& directory, SaveMode mode,
                         const MessageSource& from, ISaveHost* host, const std::atomic<int>* stop,
                         bool attachments)
{
    std::vector<tagMailItem*> raw;
    raw.reserve(records.size());
    for (const MailItemPtr& r : records)
        raw.push_back(r.get());
    return RunSaveJob(raw, directory, mode, from, host, stop, attachments);
}

} // namespace vellox
