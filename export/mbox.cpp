/*
 * Writes found messages into mboxrd files, one per folder, and reads such files back. MboxrdQuote
 * adds one '>' to every line that is '>'s followed by "From ". Append puts an envelope line from
 * MboxEnvelope in front of the quoted message and an empty line after it, and ReadMboxrd undoes
 * both. RunMboxSaveJob groups the records by folder and opens a free file name for each folder
 * through CMboxWriter. It appends each message re-read from the source, and marks messages saved
 * only after the writer's Commit succeeds.
 */
#include "export/mbox.h"
#include "export/savepath.h"
#include "mime/codepage.h"
#include "scan/mailitem.h"
#include "source/disk.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <sys/stat.h>

namespace vellox {

namespace {

// ">*From " at `p`: the line is a from-line of mboxrd.
bool IsFromLine(const ByteString& s, size_t p)
{
    // Any number of '>' may lead, so ">>From x" counts as a from-line just as "From x" does:
    // quoting adds one level and reading removes one.
    while (p < s.size() && s[p] == '>')
        ++p;
    // When p reaches the end, the compare sees an empty rest and fails, so a line of only '>' is
    // no from-line.
    return s.compare(p, 5, "From ") == 0;
}

// The address of a From value: inside its angle brackets, else its first word with an '@'.
std::string EnvelopeAddress(const ByteString& from)
{
    std::string a;
    const size_t lt = from.find('<');
    const size_t gt = lt == ByteString::npos ? ByteString::npos : from.find('>', lt);
    // A '<' with no later '>' falls through to the '@' search below.
    if (gt != ByteString::npos) {
        a = from.substr(lt + 1, gt - lt - 1);
    } else {
        size_t at = from.find('@');
        if (at != ByteString::npos) {
            size_t b = at, e = at;
            // Word characters stop at space, tab, quote, comma and semicolon: in `Name x@y, z` the
            // word taken is `x@y`.
            auto word = [](char c) { return c != ' ' && c != '\t' && c != '"' && c != ',' && c != ';'; };
            while (b > 0 && word(from[b - 1]))
                --b;
            while (e < from.size() && word(from[e]))
                ++e;
            a = from.substr(b, e - b);
        }
    }
    // The envelope is one line of words: an address with spaces, controls or no '@' is no address.
    for (char c : a)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7F)
            return "MAILER-DAEMON";
    if (a.find('@') == std::string::npos)
        return "MAILER-DAEMON";
    return a;
}

std::string AscTime(const ByteString& date)
{
    int y, mo, d, h, mi, s;
    char tail;
    std::tm t{};
    // The date must have exactly six fields with nothing after the seconds. A trailing character
    // makes sscanf return 7, and that, any other shape, or a field out of range takes the
    // fallback.
    if (std::sscanf(date.c_str(), "%4d-%2d-%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &tail) == 6 &&
        mo >= 1 && mo <= 12 && d >= 1 && d <= 31 && h >= 0 && h < 24 && mi >= 0 && mi < 60 && s >= 0 && s <= 60 &&
        y >= 1900 && y <= 9999) {
        t.tm_year = y - 1900;
        t.tm_mon = mo - 1;
        t.tm_mday = d;
        t.tm_hour = h;
        t.tm_min = mi;
        t.tm_sec = s;
        // The weekday, without the local zone's say: the date is taken as it is written.
        std::tm copy = t;
        // timegm reads the copy's fields as UTC, so the weekday follows the written wall-clock
        // fields, and t keeps them as written.
        const time_t when = timegm(&copy);
        std::tm back{};
        gmtime_r(&when, &back);
        t.tm_wday = back.tm_wday;
    } else {
        // An unreadable date gives the epoch's first day; tm_mon stays 0, and weekday 4 is the
        // Thursday that day fell on.
        t.tm_year = 70;
        t.tm_mday = 1;
        t.tm_wday = 4;
    }
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    char buf[64];
    // This is the asctime layout without its newline, with the day padded to two places.
    std::snprintf(buf, sizeof buf, "%s %s %2d %02d:%02d:%02d %d", kDays[t.tm_wday], kMonths[t.tm_mon], t.tm_mday,
                  t.tm_hour, t.tm_min, t.tm_sec, t.tm_year + 1900);
    return buf;
}

} // namespace

ByteString MboxrdQuote(const ByteString& message)
{
    ByteString out;
    // One spare byte per 64 leaves room for a few added '>' without regrowing; the real count is
    // known only after the walk.
    out.reserve(message.size() + message.size() / 64);
    size_t p = 0;
    while (p < message.size()) {
        size_t e = message.find('\n', p);
        // Each piece runs through its '\n', and the last runs to the end even without one, so
        // every byte is kept in order.
        e = e == ByteString::npos ? message.size() : e + 1;
        if (IsFromLine(message, p))
            out += '>';
        out.append(message, p, e - p);
        p = e;
    }
    return out;
}

ByteString MboxEnvelope(const tagMailItem& record)
{
    // The decoded sender keeps its address as written: encoded words hold names, not addresses.
    return "From " + EnvelopeAddress(ToUtf8(record.FromText())) + " " + AscTime(record.Date()) + "\n";
}

std::vector<ByteString> ReadMboxrd(const ByteString& mbox)
{
    std::vector<ByteString> out;
    ByteString* cur = nullptr;
    size_t p = 0;
    bool afterBlank = true; // the file's start counts as behind an empty line
    while (p < mbox.size()) {
        size_t e = mbox.find('\n', p);
        e = e == ByteString::npos ? mbox.size() : e + 1;
        // Only a line starting exactly "From " after an empty line, or at the file's start, opens
        // a message; the writer quoted such lines inside messages. Text before the first envelope
        // belongs to no message and is dropped.
        if (afterBlank && mbox.compare(p, 5, "From ") == 0) {
            // The empty line in front of an envelope belongs to the writer, not to the message before.
            if (cur && !cur->empty() && cur->back() == '\n')
                cur->pop_back();
            out.emplace_back();
            cur = &out.back();
        } else if (cur) {
            // A quoted from-line loses exactly one '>'; every other line, including other '>'
            // lines, is copied unchanged.
            if (IsFromLine(mbox, p) && mbox[p] == '>')
                cur->append(mbox, p + 1, e - p - 1);
            else
                cur->append(mbox, p, e - p);
        }
        const size_t len = e - p;
        // An LF line and a CR LF line both count as empty, so an envelope after either one is
        // seen.
        afterBlank = (len == 1 && mbox[p] == '\n') || (len == 2 && mbox[p] == '\r' && mbox[p + 1] == '\n');
        p = e;
    }
    // Round trip: Append writes the message, a '\n' if it lacks one, then another '\n'. Dropping
    // one '\n' here gives the message back with its line end.
    if (cur && !cur->empty() && cur->back() == '\n')
        cur->pop_back();
    return out;
}

bool CMboxWriter::Open(const std::string& path, std::string& error, int* errorCode)
{
    // The name search in RunMboxSaveJob treats an EEXIST code from here as a name already taken.
    return m_file.Open(path, true, error, errorCode);
}

bool CMboxWriter::Append(const tagMailItem& record, const ByteString& message, std::string& error, int* errorCode)
{
    ByteString block = MboxEnvelope(record) + MboxrdQuote(message);
    if (block.empty() || block.back() != '\n')
        block += '\n';
    // This empty line is what lets ReadMboxrd see the next envelope, and ReadMboxrd strips it
    // again.
    block += '\n';
    return m_file.Write(block, error, errorCode);
}

SaveJobResult RunMboxSaveJob(const std::vector<tagMailItem*>& records, const std::vector<std::u16string>& folders,
                             const std::string& directory, const MessageSource& given, ISaveHost* host,
                             const std::atomic<int>* stop)
{
    SaveJobResult result;
    // Both vectors are indexed like `records`; `folders` is read at the same index, so it needs at
    // least as many entries.
    result.files.assign(records.size(), std::string());
    result.messages.assign(records.size(), SavedMessage());
    // The job reads through a handle of its own, opened once.
    MessageSource from = given;
    CDisk own;
    // A source given with a path but no open handle is opened here once and used for every message
    // of the job.
    if (!from.open && !from.path.empty() && own.Open(from.path))
        from.open = &own;
    struct stat st {};
    // Only a missing directory is made. If that fails, the host still gets SaveEnded, with the
    // error and no files.
    if (::stat(directory.c_str(), &st) != 0 && ::mkdir(directory.c_str(), 0755) != 0) {
        result.error = directory + ": " + std::strerror(errno);
        if (host)
            host->SaveEnded(result);
        return result;
    }
    result.directoryReady = true;
    std::string dir = directory;
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    result.leftoversRemoved = RemoveLeftoverTempFiles(dir);
    if (host)
        host->SaveStarted(records.size());

    // The folders in the order their first message comes.
    std::vector<std::u16string> order;
    std::map<std::u16string, std::vector<size_t>> members;
    for (size_t k = 0; k < records.size(); ++k) {
        // The std::map keeps each folder's records in record order, and `order` keeps folders by
        // first appearance. Folders A, B, A give file A first, holding records 0 and 2.
        auto& v = members[folders[k]];
        if (v.empty())
            order.push_back(folders[k]);
        v.push_back(k);
    }
    // This counts across all folders, so progress runs from 1 to records.size() over the whole
    // job.
    size_t done = 0;
    for (const std::u16string& folder : order) {
        if (result.stopped)
            break;
        // A free name: "<folder>.mbox", "<folder>_1.mbox", ...
        CMboxWriter w;
        std::string name, error;
        int code = 0;
        for (unsigned n = 0; n < 100000; ++n) {
            const std::string suffix = n == 0 ? std::string() : "_" + std::to_string(n);
            // Five bytes are kept for ".mbox" plus the suffix's bytes, so "_12" costs three more
            // and the name stays within kMaxFileNameBytes.
            name = SafeFileName(folder, kMaxFileNameBytes - 5 - suffix.size()) + suffix + ".mbox";
            code = 0;
            // Only EEXIST moves on to the next number. If all 100000 names are taken, code is
            // still EEXIST and the folder fails.
            if (w.Open(dir + name, error, &code) || code != EEXIST)
                break;
        }
        const std::vector<size_t>& ks = members[folder];
        // Every message of the folder fails with the opening error, and one failure line names the
        // folder.
        if (code != 0) {
            for (size_t k : ks) {
                result.messages[k].status = SaveStatus::kFailed;
                result.messages[k].error = error;
            }
            result.failures.push_back(ToUtf8(folder) + ": " + error);
            continue;
        }
        std::vector<size_t> appended;
        for (size_t k : ks) {
            if ((stop && stop->load() != 0) || (host && host->StopRequested())) {
                result.stopped = true;
                break;
            }
            const tagMailItem& rec = *records[k];
            SavedMessage& out = result.messages[k];
            if (host)
                host->SaveProgress(++done, SaveJobBaseName(rec));
            MessageBytes bytes = BuildMessageBytes(rec, from, kSaveEml, stop);
            if (bytes.stopped) {
                result.stopped = true;
                break;
            }
            // A message that is not found again fails alone, and the rest of the folder goes on.
            if (!bytes.reread) {
                out.status = SaveStatus::kFailed;
                out.error = "the message was not found again on the source";
                result.failures.push_back(ToUtf8(SaveJobBaseName(rec)) + ": " + out.error);
                continue;
            }
            if (host)
                host->MessageContent(k, bytes.content, true);
            // A failed append ends the whole job, because result.stopped also breaks the folder
            // loop. Messages appended before it are still committed below.
            if (!w.Append(rec, bytes.content, error, &code)) {
                out.status = SaveStatus::kFailed;
                out.error = error;
                result.failures.push_back(ToUtf8(SaveJobBaseName(rec)) + ": " + error);
                result.diskFull = code == ENOSPC || code == EDQUOT;
                result.stopped = true;
                break;
            }
            // The fields are filled now, but the status stays unset until Commit succeeds.
            out.reread = true;
            out.rebuilt = bytes.rebuilt;
            out.extent = std::move(bytes.extent);
            out.size = bytes.content.size();
            out.sha256 = Sha256Hex(bytes.content);
            appended.push_back(k);
        }
        // What was appended is whole; the file is kept with it, also after a stop.
        if (appended.empty())
            continue;
        if (w.Commit(error, &code)) {
            for (size_t k : appended) {
                result.messages[k].status = SaveStatus::kSaved;
                result.messages[k].file = name;
                result.files[k] = name;
                ++result.written;
            }
        } else {
            // A failed Commit resets each appended entry, dropping its size and digest, so none of
            // them reads as saved.
            for (size_t k : appended) {
                result.messages[k] = SavedMessage();
                result.messages[k].status = SaveStatus::kFailed;
                result.messages[k].error = error;
            }
            result.failures.push_back(ToUtf8(folder) + ": " + error);
            // The || keeps a full disk seen earlier in the job.
            result.diskFull = result.diskFull || code == ENOSPC || code == EDQUOT;
        }
    }
    if (host)
        host->SaveEnded(result);
    return result;
}

} // namespace vellox
