// vellox-cli: finds the e-mail messages in a disk, partition, image or mailbox file and saves them.
#include "cli/clihost.h"
#include "cli/report.h"
#include "export/bodytext.h"
#include "export/copies.h"
#include "export/mbox.h"
#include "export/reread.h"
#include "export/savejob.h"
#include "export/writers.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "scan/mailitem.h"
#include "scan/scanrun.h"
#include "source/disk.h"
#include "source/sourcelist.h"

#include <CLI/CLI.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace vellox;

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr int kExitInterrupted = 130; // 128 + SIGINT, as shells report it
constexpr size_t kNamesShown = 3;
// What a user without rights to a disk can do about it; the desktop program asks the disk service instead.
constexpr const char* kAccessHowTo = "reading disks and partitions needs root or the disk group: run it with sudo, "
                                     "or join the group (sudo usermod -aG disk $USER) and log in again";

// True when `path` is a device that exists but that this user may not read.
bool IsDeviceWithoutRights(const std::string& path)
{
    struct stat st {};
    if (path.empty() || ::stat(path.c_str(), &st) != 0 || !(S_ISBLK(st.st_mode) || S_ISCHR(st.st_mode)))
        return false;
    return ::access(path.c_str(), R_OK) != 0 && (errno == EACCES || errno == EPERM);
}

// The stop token of the saving and of the reading for the report, apart from the scan's. g_nSavingStopped
// says the same to the save host.
std::atomic<int> g_nStopSaving{0};
std::atomic<int> g_nSignal{0};
std::atomic<int> g_nScanOver{0};
// The running scan's stop token, for the handler; set before the handlers are installed.
std::atomic<std::atomic<int>*> g_pScanStop{nullptr};
static_assert(std::atomic<std::atomic<int>*>::is_always_lock_free);

void OnInterrupt(int sig)
{
    g_nSignal = sig;
    if (++g_nInterrupts >= 2 || g_nScanOver.load()) {
        g_nStopSaving = 1;
        g_nSavingStopped = 1;
    }
    if (std::atomic<int>* stop = g_pScanStop.load())
        stop->store(1);
}

void InstallInterruptHandlers()
{
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    // Under a file-size limit a write then fails with EFBIG and is reported, instead of ending the run
    // before the report is written.
    std::signal(SIGXFSZ, SIG_IGN);
}

struct ScanArgs {
    unsigned threads = 0;    // 0: one per core
    uint32_t pageChunks = kPageChunks;
    std::string source;
    std::string outDir;
    std::string format = "eml";
    std::string reportPath;
    std::string dfxmlPath;
    bool quiet = false;
    bool traceOnly = false;
    bool noFs = false;
    bool allCopies = false;
    bool attachments = false; // each message's attachments as files beside it
};

// A name without '/' is a file in the current directory when one exists there; only otherwise a
// partition name.
std::string SourceStringFor(const std::string& source)
{
    struct stat st {};
    if (source.find('/') == std::string::npos && !source.empty() && ::stat(source.c_str(), &st) == 0)
        return "./" + source;
    return source;
}

// True when a file can be made in `dir` (tried for real: permission bits say nothing for root or for a
// read-only file system).
bool CanCreateIn(const std::string& dir, std::string& error)
{
    std::string probe = dir + (dir.empty() || dir.back() == '/' ? "" : "/") + ".vellox-probe-XXXXXX";
    const int fd = ::mkstemp(probe.data());
    if (fd < 0) {
        error = dir + ": cannot create files there: " + std::strerror(errno);
        return false;
    }
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

std::string ParentOf(const std::string& path)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : p.substr(0, slash);
}

// --out must be a writable directory, or a new one whose parent exists: made here, before the scan.
bool PrepareOutputDirectory(const std::string& dir, std::string& error)
{
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (!S_ISDIR(st.st_mode)) {
            error = dir + ": exists and is not a directory";
            return false;
        }
        return CanCreateIn(dir, error);
    }
    if (errno != ENOENT) {
        error = dir + ": " + std::strerror(errno);
        return false;
    }
    const std::string parent = ParentOf(dir);
    if (::stat(parent.c_str(), &st) != 0) {
        error = dir + ": the folder " + parent + " does not exist";
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        error = dir + ": " + parent + " is not a directory";
        return false;
    }
    if (::mkdir(dir.c_str(), 0755) != 0) {
        error = dir + ": cannot create it: " + std::strerror(errno);
        return false;
    }
    return CanCreateIn(dir, error);
}

// A report file must be creatable where it is asked for; an existing one is replaced at the end.
bool CheckFileTarget(const std::string& path, std::string& error)
{
    if (path == "-")
        return true;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        error = path + ": is a directory";
        return false;
    }
    const std::string parent = ParentOf(path);
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        error = path + ": the folder " + parent + " does not exist";
        return false;
    }
    return CanCreateIn(parent, error);
}

bool WriteOutput(const std::string& path, const std::string& text, std::string& error)
{
    if (path == "-") {
        if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
            error = "standard output: " + std::string(std::strerror(errno));
            return false;
        }
        return true;
    }
    return WriteWholeFile(path, text, false, error);
}

// The reason part of "path: reason".
std::string ReasonOf(const std::string& error)
{
    const size_t colon = error.rfind(": ");
    return colon == std::string::npos ? error : error.substr(colon + 2);
}

void PrintSaveFailures(const std::vector<tagMailItem*>& records, const SaveJobResult& r, const std::string& ext)
{
    std::map<std::string, std::vector<std::string>> byReason;
    size_t failed = 0;
    for (size_t k = 0; k < r.messages.size(); ++k)
        if (r.messages[k].status == SaveStatus::kFailed) {
            ++failed;
            byReason[ReasonOf(r.messages[k].error)].push_back(ToUtf8(SaveJobBaseName(*records[k])) + ext);
        }
    if (!failed)
        return;
    auto most = byReason.begin();
    for (auto it = byReason.begin(); it != byReason.end(); ++it)
        if (it->second.size() > most->second.size())
            most = it;
    std::string names;
    for (size_t i = 0; i < most->second.size() && i < kNamesShown; ++i)
        names += (i ? ", " : "") + most->second[i];
    if (most->second.size() > kNamesShown)
        names += ", ...";
    std::string line = std::to_string(failed) + (failed == 1 ? " message" : " messages") + " not saved: " +
                       most->first + " (" + names + ")";
    if (byReason.size() > 1)
        line += "; " + std::to_string(failed - most->second.size()) + " for other reasons";
    std::fprintf(stderr, "vellox-cli: %s; the report lists each one\n", line.c_str());
}

// One line for the attachments that could not be written: how many, the first reason, the first names.
void PrintAttachmentFailures(const SaveJobResult& r)
{
    std::vector<std::string> lines;
    for (const SavedMessage& m : r.messages)
        lines.insert(lines.end(), m.attachmentFailures.begin(), m.attachmentFailures.end());
    if (lines.empty())
        return;
    std::string names;
    for (size_t i = 0; i < lines.size() && i < kNamesShown; ++i) {
        const size_t colon = lines[i].find(": ");
        names += (i ? ", " : "") + lines[i].substr(0, colon);
    }
    if (lines.size() > kNamesShown)
        names += ", ...";
    std::fprintf(stderr, "vellox-cli: %zu %s not saved: %s (%s); the report lists each one\n", lines.size(),
                 lines.size() == 1 ? "attachment" : "attachments", ReasonOf(lines.front()).c_str(), names.c_str());
}

void PrintFailedReads(const ScanSummary& sum)
{
    if (sum.failedReads.empty())
        return;
    uint64_t sectors = 0;
    for (const auto& f : sum.failedReads)
        sectors += f.sectors;
    const FailedRead& first = sum.failedReads.front();
    std::fprintf(stderr,
                 "vellox-cli: %llu sectors in %zu ranges could not be read and were scanned as zeros (first: "
                 "sectors %llu to %llu, %s)\n",
                 static_cast<unsigned long long>(sectors), sum.failedReads.size(),
                 static_cast<unsigned long long>(first.firstSector),
                 static_cast<unsigned long long>(first.firstSector + first.sectors - 1), first.error.c_str());
}

// One line: how many messages lie in live files, deleted files, slack, unallocated space and metadata,
// and why the others have no location.
void PrintLocations(FILE* say, const ScanSummary& sum, const std::vector<tagMailItem*>& records, bool skipped)
{
    if (skipped || records.empty())
        return;
    std::vector<std::optional<FsLocation>> where;
    for (const tagMailItem* r : records)
        where.push_back(r->Location());
    std::string line;
    for (const auto& [name, n] : CountByState(where))
        if (n && name != "none")
            line += (line.empty() ? "" : ", ") + std::to_string(n) + " " + name;
    const size_t none = CountByState(where).back().second;
    if (none) {
        std::string why = !sum.fsIndex ? "file systems not read" : sum.fsIndex->Reason();
        if (why.empty())
            why = "in partitions whose file system could not be read";
        line += (line.empty() ? "" : ", ") + std::to_string(none) + " without a location (" + why + ")";
    }
    std::fprintf(say, "where: %s", line.c_str());
    if (sum.fsIndex && sum.fsIndex->Applies())
        std::fprintf(say, "; %zu partitions, %llu files, %llu runs indexed in %.2f s",
                     sum.fsIndex->Partitions().size(), static_cast<unsigned long long>(sum.fsIndex->FileCount()),
                     static_cast<unsigned long long>(sum.fsIndex->RunCount()), sum.fsSeconds);
    std::fprintf(say, "\n");
    if (sum.fsIndex)
        for (const FsPartition& p : sum.fsIndex->Partitions())
            if (!p.error.empty())
                std::fprintf(stderr, "vellox-cli: partition %u (%s): %s\n", p.number, p.type.c_str(), p.error.c_str());
}

// Records do not keep their body text: the report's comes from the message read again.
void KeepBodyText(const tagMailItem& record, const std::string& message, RecordFacts& facts)
{
    const BodyText body = MakeBodyText(record, message, &facts.extent);
    facts.bodyText = ToUtf8(body.text);
    facts.bodyUnconverted = body.unconverted;
}

int RunScanCommand(const ScanArgs& o, const std::vector<std::string>& commandLine)
{
    RunFacts run;
    run.commandLine = commandLine;
    run.started = NowIso();
    run.source = o.source;
    run.outDir = o.outDir;
    run.format = o.format;
    run.sectorSize = kSectorSize;
    // With the report on standard output, everything meant for people goes to standard error.
    FILE* say = o.reportPath == "-" || o.dfxmlPath == "-" ? stderr : stdout;

    const std::string openAs = SourceStringFor(o.source);
    CDisk disk;
    if (!disk.Open(openAs)) {
        const std::string howTo = IsDeviceWithoutRights(disk.Path()) ? std::string("; ") + kAccessHowTo : "";
        if (openAs == o.source && o.source.find('/') == std::string::npos)
            std::fprintf(stderr, "vellox-cli: cannot open %s: there is no file of that name here, and %s%s\n",
                         o.source.c_str(), disk.LastError().c_str(), howTo.c_str());
        else
            std::fprintf(stderr, "vellox-cli: cannot open %s: %s%s\n", o.source.c_str(), disk.LastError().c_str(),
                         howTo.c_str());
        return kExitFailure;
    }
    run.sourcePath = disk.Path();
    run.sourceBytes = disk.GetSizeBytes();

    // Every output is checked before the first sector is read: a typo must not cost a whole scan.
    std::string error;
    if (!o.outDir.empty() && !PrepareOutputDirectory(o.outDir, error)) {
        std::fprintf(stderr, "vellox-cli: --out %s\n", error.c_str());
        return kExitFailure;
    }
    for (const std::string* path : {&o.reportPath, &o.dfxmlPath})
        if (!path->empty() && !CheckFileTarget(*path, error)) {
            std::fprintf(stderr, "vellox-cli: %s %s\n", path == &o.reportPath ? "--report" : "--dfxml", error.c_str());
            return kExitFailure;
        }

    // Files that a killed run left half written under their temporary names go before anything is written.
    {
        std::set<std::string> folders;
        if (!o.outDir.empty())
            folders.insert(o.outDir);
        for (const std::string* path : {&o.reportPath, &o.dfxmlPath})
            if (!path->empty() && *path != "-")
                folders.insert(ParentOf(*path));
        for (const std::string& folder : folders)
            if (const size_t n = RemoveLeftoverTempFiles(folder))
                std::fprintf(stderr, "vellox-cli: removed %zu unfinished %s that an interrupted run left in %s\n", n,
                             n == 1 ? "file" : "files", folder.c_str());
    }

    const ProgressStyle style = o.quiet                     ? ProgressStyle::kNone
                                : ::isatty(STDERR_FILENO) ? ProgressStyle::kTerminal
                                                          : ProgressStyle::kPlain;
    ScanOptions scanOptions;
    scanOptions.traceOnly = o.traceOnly;
    scanOptions.fsLocation = !o.noFs;
    scanOptions.threads = SweepThreads(o.threads);
    scanOptions.pageChunks = o.pageChunks;
    ScanContext ctx(openAs, scanOptions);
    // The messages are read again through the scan's own handle, by the scan's rules.
    const MessageSource from = ctx.ReadSource(&disk);
    CliHost host(style, &ctx);
    g_pScanStop = &ctx.StopToken();
    struct ForgetStop {
        ~ForgetStop() { g_pScanStop = nullptr; }
    } forgetStop; // before the context goes
    run.fsSkipped = o.noFs;
    g_nInterrupts = 0;
    g_nStopSaving = 0;
    g_nSavingStopped = 0;
    g_nScanOver = 0;
    InstallInterruptHandlers();

    const auto t0 = std::chrono::steady_clock::now();
    ScanSummary sum;
    std::thread worker([&] { sum = RunScan(ctx, disk, host); });
    worker.join();
    sum.imageFormat = disk.ImageFormat();
    g_nScanOver = 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.scan = sum;
    const auto records = ctx.Records().All();
    const double mb = static_cast<double>(sum.sectorsRead) * kSectorSize / 1e6;
    std::fprintf(say, "%s (%s): %llu sectors read, %zu messages found (%llu candidates), %.2f s, %.1f MB/s%s\n",
                 o.source.c_str(), sum.imageFormat.c_str(), static_cast<unsigned long long>(sum.sectorsRead), records.size(),
                 static_cast<unsigned long long>(sum.candidates), seconds, seconds > 0 ? mb / seconds : 0.0,
                 sum.stopped ? " (stopped before the end)" : "");
    if (sum.chainRecords)
        std::fprintf(say, "%llu messages rebuilt from .dbx block chains (%llu the sweep had missed), %.2f s\n",
                     static_cast<unsigned long long>(sum.chainRecords),
                     static_cast<unsigned long long>(sum.chainAdded), sum.chainSeconds);
    for (const StoreReadResult& st : sum.stores) {
        std::fprintf(say, "Outlook data file (%s) at byte %llu: %llu messages (%llu recovered), %.2f s%s\n",
                     StoreKindName(st.header.kind), static_cast<unsigned long long>(st.header.offset),
                     static_cast<unsigned long long>(st.messages), static_cast<unsigned long long>(st.recovered),
                     st.seconds, st.truncated ? ", truncated" : "");
        if (!st.complete)
            std::fprintf(stderr, "vellox-cli: Outlook data file at byte %llu not read to its end: %s\n",
                         static_cast<unsigned long long>(st.header.offset), st.reason.c_str());
    }
    if (sum.storesDropped)
        std::fprintf(stderr, "vellox-cli: %llu more Outlook data file headers were not read (at most %zu per scan)\n",
                     static_cast<unsigned long long>(sum.storesDropped), kMaxStoresPerScan);
    PrintLocations(say, sum, records, o.noFs);
    if (sum.dbxIndexCapped)
        std::fprintf(stderr, "vellox-cli: the .dbx block index was full after %llu blocks; later blocks were not chained\n",
                     static_cast<unsigned long long>(sum.dbxBlocks));
    std::fflush(say);
    PrintFailedReads(sum);
    int status = kExitOk;
    if (!sum.error.empty()) {
        std::fprintf(stderr, "vellox-cli: %s\n", sum.error.c_str());
        status = kExitFailure;
    }

    // What the report and the saving learn about each record; a scan that neither saves nor reports keeps
    // nothing per record beyond the records themselves.
    const bool perRecordFacts = !o.outDir.empty() || !o.reportPath.empty() || !o.dfxmlPath.empty();
    std::vector<RecordFacts> facts(perRecordFacts ? records.size() : 0);
    // Copies: each message is read once and known by the hash of its bytes (and by its Message-ID, Date,
    // From and body); one file per message is written unless --all-copies asks for every copy.
    std::vector<size_t> keptOf(records.size());
    for (size_t k = 0; k < records.size(); ++k)
        keptOf[k] = k;
    std::vector<CopyKey> keys(perRecordFacts ? records.size() : 0);
    // Each message is read again once, for the folding and the report alike: where it lies, its Message-ID
    // and its dated zone come from the message itself. A message that is not found again (or a read cut
    // short by Ctrl+C) leaves its record as the scan made it. When every copy is saved as it was found, the
    // save reads each message anyway, and the folding takes the bytes from it; else the folding comes first,
    // as it decides what is saved.
    const bool foldWhileSaving = perRecordFacts && o.allCopies && !o.outDir.empty() && o.format == "eml";
    std::vector<uint8_t> learned(perRecordFacts ? records.size() : 0);
    auto learn = [&](size_t k, const std::string& text, const MessageExtent& extent, const Digest* digest) {
        keys[k] = MakeCopyKey(text, extent, digest);
        facts[k].located = true;
        facts[k].extent = extent;
        facts[k].messageId = TopHeaderValue(text, "Message-ID");
        facts[k].dateHeader = TopHeaderValue(text, "Date");
        if (!o.reportPath.empty())
            KeepBodyText(*records[k], text, facts[k]);
        learned[k] = 1;
    };
    auto readAndFold = [&]() {
        std::vector<tagMailItem*> toRead;
        std::vector<size_t> readAt; // index in `records` of each record read
        for (size_t k = 0; k < records.size(); ++k)
            if (!records[k]->pStore && !learned[k]) { // a store's message is rebuilt, not read: it is its own
                toRead.push_back(records[k]);
                readAt.push_back(k);
            }
        // On every core: each call fills only its own record's slots.
        if (!toRead.empty()) {
            ReReadEach(
                toRead, from, &g_nStopSaving, scanOptions.threads,
                [&](size_t i, std::string& text, MessageExtent& extent) {
                    if (text.empty() || g_nSavingStopped.load())
                        return;
                    learn(readAt[i], text, extent, nullptr);
                },
                [&](size_t done) { host.StepProgress("reading messages:", done, toRead.size()); });
            host.EndLine();
        }
        keptOf = FoldCopies(keys);
        size_t distinct = 0;
        for (size_t k = 0; k < records.size(); ++k) {
            facts[k].folded = true;
            facts[k].copyOf = keptOf[k];
            if (keptOf[k] == k)
                ++distinct;
            else
                facts[keptOf[k]].copies.push_back(k);
        }
        run.folded = true;
        run.distinct = distinct;
        std::fprintf(say, "%zu messages, %zu distinct\n", records.size(), distinct);
    };
    if (perRecordFacts && !records.empty() && !foldWhileSaving)
        readAndFold();

    if (!o.outDir.empty() && !records.empty()) {
        run.allCopies = o.allCopies;
        run.attachments = o.attachments;
        std::vector<tagMailItem*> toSave;
        std::vector<size_t> at; // index in `records` of each record saved
        for (size_t k = 0; k < records.size(); ++k) {
            if (o.allCopies || keptOf[k] == k) {
                toSave.push_back(records[k]);
                at.push_back(k);
            } else {
                facts[k].saveRequested = true;
                facts[k].saved.status = SaveStatus::kCopy;
            }
        }
        const bool mbox = o.format == "mbox";
        const SaveMode mode = o.format == "txt" ? kSaveTxt : kSaveEml;
        SaveJobResult r;
        if (mbox) {
            // One file per folder, as the desktop shows them.
            std::vector<std::u16string> folders;
            for (const tagMailItem* m : toSave)
                folders.push_back(FolderOf(*m) == MailFolder::kStore
                                      ? FromUtf8(m->pStore->folder.empty() ? "Outlook" : m->pStore->folder)
                                  : FolderOf(*m) == MailFolder::kSent ? u"已发送邮件"
                                                                       : u"收件箱");
            r = RunMboxSaveJob(toSave, folders, o.outDir, from, &host, &g_nStopSaving);
        } else {
            if (foldWhileSaving)
                host.onRead = [&](size_t i, const std::string& text, const MessageExtent& extent,
                                  const Digest& digest) {
                    if (!g_nSavingStopped.load())
                        learn(at[i], text, extent, &digest);
                };
            r = RunSaveJob(toSave, o.outDir, mode, from, &host, &g_nStopSaving, o.attachments,
                           scanOptions.threads);
            host.onRead = nullptr;
        }
        run.saveStopped = r.stopped;
        run.fellBackToTxt = r.fellBackToTxt;
        if (!r.directoryReady) {
            std::fprintf(stderr, "vellox-cli: --out %s\n", r.error.c_str());
            status = kExitFailure;
        }
        const std::string ext = mbox ? ".mbox" : mode == kSaveEml && !r.fellBackToTxt ? ".eml" : ".txt";
        for (size_t i = 0; i < toSave.size(); ++i) {
            const size_t k = at[i];
            facts[k].saveRequested = true;
            facts[k].saved = r.messages[i];
            facts[k].savedAs = mbox ? "mbox" : r.messages[i].reread ? "eml" : "txt";
            // A rebuilt message has no bytes on the source to point at.
            if (r.messages[i].reread && !r.messages[i].rebuilt) {
                facts[k].located = true;
                facts[k].extent = r.messages[i].extent;
            }
        }
        // A copy whose bytes equal its kept copy's is held whole by the kept copy's file: the report names
        // that file for it too, so every record found points at a file with exactly its bytes.
        for (size_t k = 0; k < records.size(); ++k) {
            const size_t kept = keptOf[k];
            if (kept == k || facts[k].saved.status != SaveStatus::kCopy || !keys[k].known || !keys[kept].known ||
                keys[k].bytes != keys[kept].bytes)
                continue;
            const SavedMessage& s = facts[kept].saved;
            if (s.status == SaveStatus::kSaved && s.reread && !s.rebuilt) {
                facts[k].saved.file = s.file;
                facts[k].saved.size = s.size;
                facts[k].saved.sha256 = s.sha256;
                facts[k].saved.reread = true;
                facts[k].saved.attachments = s.attachments; // the same bytes hold the same attachments
            }
        }
        for (auto& [i, top] : host.TakeHeaders()) {
            if (i >= at.size())
                continue;
            facts[at[i]].messageId = TopHeaderValue(top, "Message-ID");
            facts[at[i]].dateHeader = TopHeaderValue(top, "Date");
        }
        PrintSaveFailures(toSave, r, ext);
        PrintAttachmentFailures(r);
        std::fprintf(say, "%zu of %zu messages saved to %s%s\n", r.written, toSave.size(), o.outDir.c_str(),
                     toSave.size() < records.size() ? " (one file per distinct message; --all-copies writes every copy)" : "");
        if (o.attachments)
            std::fprintf(say, "%zu attachments saved beside their messages%s\n", r.attachmentsWritten,
                         r.attachmentsPartial ? (", " + std::to_string(r.attachmentsPartial) +
                                                 " of them partial: their data ends early, the report says which")
                                                    .c_str()
                                              : "");
        if (r.leftoversRemoved)
            std::fprintf(stderr, "vellox-cli: removed %zu unfinished files that an interrupted run left in %s\n",
                         r.leftoversRemoved, o.outDir.c_str());
        if (r.diskFull && o.attachments)
            std::fprintf(stderr,
                         "vellox-cli: the disk of %s is full; saving stopped after %zu messages and %zu attachments, "
                         "each file whole (the report lists them)\n",
                         o.outDir.c_str(), r.written, r.attachmentsWritten);
        else if (r.diskFull)
            std::fprintf(stderr, "vellox-cli: the disk of %s is full; saving stopped after %zu messages, each of them whole\n",
                         o.outDir.c_str(), r.written);
        if (r.stopped) {
            size_t left = 0;
            for (const auto& m : r.messages)
                left += m.status == SaveStatus::kNotSaved ? 1 : 0;
            std::fprintf(stderr, "vellox-cli: saving stopped; %zu messages were not saved (the report lists them)\n",
                         left);
        }
        if (!r.failures.empty())
            status = kExitFailure;
    }
    // The messages the save did not read (a stop, a store's message, a failure) are read for the folding now.
    if (foldWhileSaving && !records.empty())
        readAndFold();

    // Where each message lies: from its extent when it was read again, else from where the scan found it.
    for (size_t k = 0; k < facts.size(); ++k) {
        if (facts[k].located && sum.fsIndex)
            facts[k].where = LocateExtent(*sum.fsIndex, facts[k].extent);
        if (!facts[k].where)
            facts[k].where = records[k]->Location();
    }

    run.interrupted = g_nInterrupts.load() > 0;
    run.ended = NowIso();
    if (!o.reportPath.empty() && !WriteOutput(o.reportPath, BuildJsonReport(run, records, facts), error)) {
        std::fprintf(stderr, "vellox-cli: cannot write the report: %s\n", error.c_str());
        status = kExitFailure;
    }
    if (!o.dfxmlPath.empty() && !WriteOutput(o.dfxmlPath, BuildDfxmlReport(run, records, facts), error)) {
        std::fprintf(stderr, "vellox-cli: cannot write the DFXML report: %s\n", error.c_str());
        status = kExitFailure;
    }
    if (run.interrupted)
        return g_nSignal.load() == SIGTERM ? 128 + SIGTERM : kExitInterrupted;
    return status;
}

int RunSourcesCommand()
{
    const auto list = ListOpenableSources();
    for (const auto& e : list)
        std::printf("%s\t%s\t%llu\n", e.source.c_str(), e.caption.c_str(),
                    static_cast<unsigned long long>(e.sectors * kSectorSize));
    const auto disks = ListWholeDisks();
    const auto parts = ListPartitions();
    const size_t all = disks.size() + parts.size();
    if (all == 0) {
        std::fprintf(stderr, "vellox-cli: no disks or partitions found (nothing listed in /sys/block)\n");
    } else if (list.size() < all) {
        // Say why with the first one that does not open: most often the rights.
        std::string why;
        for (const auto& p : parts) {
            CDisk d;
            if (!d.Open(p)) {
                why = d.LastError();
                break;
            }
        }
        for (size_t n = 0; why.empty() && n < disks.size(); ++n) {
            CDisk d;
            if (!d.Open("HD" + std::to_string(n)))
                why = d.LastError();
        }
        std::fprintf(stderr, "vellox-cli: %zu of %zu disks and partitions could not be opened (%s); %s\n",
                     all - list.size(), all, why.c_str(), kAccessHowTo);
    }
    return kExitOk;
}

} // namespace

int main(int argc, char** argv)
{
    CLI::App app{"vellox-cli: recovers e-mail messages from a disk, partition, disk image or mailbox file"};
    app.set_version_flag("--version", std::string(kToolName) + " " + VELLOX_VERSION);
    app.require_subcommand(1);

    ScanArgs o;
    auto* scan = app.add_subcommand("scan", "Scan SOURCE sector by sector for e-mail messages");
    scan->add_option("SOURCE", o.source, "A file (image or mailbox), HDn, or a partition name such as sdb1")
        ->required();
    scan->add_option("--out", o.outDir, "Save every message found into DIR (checked before the scan)");
    scan->add_option("--format", o.format, "File format of --out: eml, txt, or mbox (one file per folder)")
        ->check(CLI::IsMember({"eml", "txt", "mbox"}));
    scan->add_flag("--all-copies", o.allCopies, "Save every copy of a message, not one file per distinct message");
    scan->add_flag("--attachments", o.attachments,
                   "With --out: also save each message's attachments, decoded, into a folder named like its file");
    scan->add_option("--report", o.reportPath, "Write the JSON report to FILE ('-': standard output)");
    scan->add_option("--dfxml", o.dfxmlPath, "Write a DFXML report to FILE ('-': standard output)");
    scan->add_flag("--quiet", o.quiet, "No progress on stderr");
    scan->add_flag("--trace-only", o.traceOnly,
                   "Only a Received: line opens a message (no sent mail or drafts found by their header)");
    scan->add_flag("--no-fs", o.noFs,
                   "Do not read the partitions and file systems to say in which file each message lies");
    scan->add_option("--threads", o.threads, "Sweep with N threads (default: one per core)")
        ->check(CLI::Range(1u, 256u));
    // Small pages put many page edges into a small image; for checking that every thread count agrees.
    scan->add_option("--page-chunks", o.pageChunks, "MiB per page of the parallel sweep")
        ->check(CLI::Range(1u, 1u << 20))
        ->group("");
    auto* sources = app.add_subcommand("sources", "List the disks and partitions that can be opened");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        const int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }
    if (o.attachments && (o.outDir.empty() || o.format == "mbox")) {
        std::fprintf(stderr, "vellox-cli: --attachments saves beside each message's file: it needs --out, and "
                             "--format eml or txt\n");
        return kExitUsage;
    }
    if (o.reportPath == "-" && o.dfxmlPath == "-") {
        std::fprintf(stderr, "vellox-cli: --report and --dfxml cannot both go to standard output\n");
        return kExitUsage;
    }
    InitEncodeTypes();
    if (*sources)
        return RunSourcesCommand();
    return RunScanCommand(o, std::vector<std::string>(argv, argv + argc));
}
