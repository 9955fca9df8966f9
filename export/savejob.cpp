#include "export/savejob.h"
#include "export/attachments.h"
#include "export/copies.h"
#include "export/reread.h"
#include "export/storeeml.h"
#include "export/writers.h"
#include "mime/codepage.h"
#include "scan/mailitem.h"
#include "source/disk.h"


#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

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
    return DigestHex(Sha256(data));
}

namespace {

// A source that several workers read: pread on a plain file or a device may run at once; an image library
// reads through one handle, so its reads take turns.
class CSharedSource {
public:
    explicit CSharedSource(const MessageSource& from) : m_from(from)
    {
        m_concurrent = from.open && from.open->ConcurrentReads();
    }
    // A view of the source for one worker.
    class CView : public ISectorSource {
    public:
        explicit CView(CSharedSource& s) : m_s(s) {}
        [[nodiscard]] uint64_t GetSectorCount() const override { return m_s.m_from.open->GetSectorCount(); }
        [[nodiscard]] bool ReadSectors(void* buf, size_t bytes, uint64_t firstSector) override
        {
            if (m_s.m_concurrent)
                return m_s.m_from.open->ReadSectors(buf, bytes, firstSector);
            std::lock_guard<std::mutex> lock(m_s.m_lock);
            return m_s.m_from.open->ReadSectors(buf, bytes, firstSector);
        }

    private:
        CSharedSource& m_s;
    };
    // Runs `fn` with the source to read `rec` from. A message of an Outlook store is rebuilt by reading the
    // store through the source itself (by its path where it is a plain file), one at a time, and so is
    // every message when there is no open source.
    template <typename Fn> auto With(const tagMailItem& rec, Fn fn)
    {
        if (rec.pStore || !m_from.open) {
            std::lock_guard<std::mutex> lock(m_lock);
            return fn(m_from);
        }
        CView view(*this);
        MessageSource mine = m_from;
        mine.open = &view;
        return fn(static_cast<const MessageSource&>(mine));
    }
    [[nodiscard]] bool Open() const { return m_from.open != nullptr; }

private:
    MessageSource m_from;
    bool m_concurrent = false;
    std::mutex m_lock;
};

unsigned WorkersFor(unsigned threads, size_t items)
{
    if (threads == 0)
        threads = std::max(1u, std::thread::hardware_concurrency());
    return static_cast<unsigned>(std::clamp<size_t>(items, 1, std::min<unsigned>(threads, 64)));
}

// Runs `worker` on as many threads as WorkersFor gives, the calling thread one of them, and waits for all.
template <typename Fn> void OnWorkers(unsigned threads, size_t items, Fn& worker)
{
    const unsigned workers = WorkersFor(threads, items);
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < workers; ++t)
        pool.emplace_back([&worker] { worker(); });
    worker();
    for (auto& t : pool)
        t.join();
}

// Files written whole under temporary names wait here to be published: one syncfs makes the data of all of
// them durable, and only then does each get its name. A file is never under its name before its bytes are
// on the disk, and a job of thousands of small files waits for the disk a few times instead of twice per
// file (its data, then its folder). The folder itself is synced once, when the job ends.
constexpr size_t kBatchFiles = 512;
constexpr uint64_t kBatchBytes = 64ull << 20;

} // namespace

SaveJobResult RunSaveJob(const std::vector<tagMailItem*>& records, const std::string& directory, SaveMode mode,
                         const MessageSource& given, ISaveHost* host, const std::atomic<int>* stop,
                         bool attachments, unsigned threads)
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

    CSharedSource shared(from);
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const std::string ext = mode == kSaveEml ? ".eml" : ".txt";

    // The messages are re-read and written on every core. What the user sees and what the names are is
    // decided in record order, one record at a time: the host's calls, the stop checks and the choice of
    // each name come in the order of a single thread, so the files are named alike however many threads
    // write them.
    std::mutex lock;            // guards everything below, and the host's calls
    std::condition_variable turnTaken;
    size_t nextToTake = 0;      // the next record a worker begins
    size_t turn = 0;            // the record whose turn it is to be named
    bool halted = false;        // a stop or a full disk: no record is named from here on
    CFreeNames names(dir);
    std::vector<std::pair<size_t, std::string>> failures;
    struct Pending {
        size_t k = 0;
        std::u16string base;
        std::string ext;
        std::unique_ptr<CAtomicFile> file;
    };
    std::vector<Pending> batch;
    uint64_t batchBytes = 0;

    auto fail = [&](size_t k, const std::u16string& base, const std::string& error, int code) {
        // The caller holds the lock.
        SavedMessage& out = result.messages[k];
        out.status = SaveStatus::kFailed;
        out.error = error.empty() ? "no free file name" : error;
        out.size = 0;
        out.sha256.clear();
        failures.emplace_back(k, ToUtf8(base) + ": " + out.error);
        // A full disk fails every message after this one as well: stop, and say what was saved.
        if (code == ENOSPC || code == EDQUOT) {
            result.diskFull = true;
            result.stopped = true;
            halted = true;
        }
    };
    // Makes the files of `files` durable and gives them their names. Called without the lock, which it
    // takes once to learn the names and once to record the outcome, not for every file.
    auto publish = [&](std::vector<Pending> files) {
        if (files.empty())
            return;
        int synced = 0;
        if (dirFd >= 0 && ::syncfs(dirFd) != 0 && errno != EINVAL && errno != EROFS)
            synced = errno;
        struct Outcome {
            std::string name;
            bool ok = false;
            std::string error;
            int code = 0;
        };
        std::vector<Outcome> outcome(files.size());
        {
            std::lock_guard<std::mutex> g(lock);
            for (size_t i = 0; i < files.size(); ++i)
                outcome[i].name = result.messages[files[i].k].file;
        }
        for (size_t i = 0; i < files.size(); ++i) {
            Pending& p = files[i];
            Outcome& o = outcome[i];
            if (synced != 0) {
                o.error = dir + ": " + std::strerror(synced);
                o.code = synced;
                p.file->Abort();
                continue;
            }
            // A file that appeared under the name since it was chosen is never replaced: the next free
            // name is taken instead.
            for (int tries = 0; tries < 100 && !o.name.empty(); ++tries) {
                o.ok = p.file->Publish(dir + o.name, o.error, &o.code);
                if (o.ok || o.code != EEXIST)
                    break;
                std::lock_guard<std::mutex> g(lock);
                o.name = names.Reserve(p.base, p.ext);
                result.messages[p.k].file = o.name;
            }
        }
        std::lock_guard<std::mutex> g(lock);
        for (size_t i = 0; i < files.size(); ++i) {
            const Pending& p = files[i];
            Outcome& o = outcome[i];
            if (o.ok) {
                result.messages[p.k].status = SaveStatus::kSaved;
                result.files[p.k] = result.messages[p.k].file;
                ++result.written;
            } else {
                result.messages[p.k].file.clear();
                fail(p.k, p.base, o.error, o.code);
            }
        }
    };

    auto worker = [&]() {
        std::unique_lock<std::mutex> g(lock);
        for (;;) {
            if (halted || nextToTake >= records.size())
                break;
            const size_t k = nextToTake++;
            g.unlock();
            const tagMailItem& rec = *records[k];
            const std::u16string base = SaveJobBaseName(rec);
            MessageBytes bytes;
            if (!(stop && stop->load() != 0))
                bytes = shared.With(rec, [&](const MessageSource& src) { return BuildMessageBytes(rec, src, mode, stop); });
            // The file's digest, made once: the host's copy folding takes it too. A message that is written
            // has bytes and was not stopped, so it always has one.
            const bool digested = !bytes.stopped && !bytes.content.empty();
            const Digest digest = digested ? Sha256(bytes.content) : Digest{};
            if (host && digested && bytes.reread && !bytes.rebuilt)
                host->MessageRead(k, bytes.content, bytes.extent, digest);
            g.lock();
            turnTaken.wait(g, [&] { return turn == k; });
            // This record's turn: the host hears of it, and it gets its name, in record order.
            SavedMessage& out = result.messages[k];
            std::string name;
            const char* fileExt = bytes.fellBack ? ".txt" : ext.c_str();
            if (!halted && StopSet(stop, host))
                halted = result.stopped = true;
            if (!halted && host)
                host->SaveProgress(k + 1, base);
            if (!halted && (bytes.stopped || StopSet(stop, host)))
                halted = result.stopped = true;
            if (!halted) {
                if (bytes.content.empty()) {
                    out.status = SaveStatus::kEmpty;
                } else {
                    out.reread = bytes.reread;
                    out.rebuilt = bytes.rebuilt;
                    if (bytes.reread)
                        out.extent = std::move(bytes.extent);
                    if (host)
                        host->MessageContent(k, bytes.content, out.reread);
                    name = names.Reserve(base, fileExt);
                    if (name.empty())
                        fail(k, base, "no free file name", EEXIST);
                    else
                        out.file = name;
                }
            }
            ++turn;
            turnTaken.notify_all();
            if (name.empty())
                continue;
            g.unlock();

            // The file is written under a temporary name beside the others in flight.
            auto file = std::make_unique<CAtomicFile>();
            std::string error;
            int code = 0;
            // The name is free as far as the folder's listing goes; one taken since is met at Publish.
            const bool written = file->Open(dir + name, true, error, &code, false) &&
                                 file->Write(bytes.content, error, &code) && file->Close(error, &code);
            const std::string sha = written ? DigestHex(digest) : std::string();
            // Its attachments go into a folder named after the file, which no other record's name can be.
            SaveJobResult extra;
            const bool goOn = !written || !attachments || shared.With(rec, [&](const MessageSource& src) {
                return SaveMessageAttachments(rec, src, dir, name, bytes, out, extra, stop);
            });
            std::vector<Pending> full;
            g.lock();
            result.attachmentsWritten += extra.attachmentsWritten;
            result.attachmentsPartial += extra.attachmentsPartial;
            for (std::string& f : extra.failures)
                failures.emplace_back(k, std::move(f));
            result.diskFull = result.diskFull || extra.diskFull;
            if (!goOn)
                halted = result.stopped = true;
            if (!written) {
                out.file.clear();
                fail(k, base, error, code);
                continue;
            }
            out.size = bytes.content.size();
            out.sha256 = sha;
            batch.push_back({k, base, fileExt, std::move(file)});
            batchBytes += bytes.content.size();
            if (batch.size() >= kBatchFiles || batchBytes >= kBatchBytes) {
                full.swap(batch);
                batchBytes = 0;
                g.unlock();
                publish(std::move(full));
                g.lock();
            }
        }
    };

    // A store's message is rebuilt in a child process forked from this one. A worker that holds a lock of
    // its own (the allocator's, a converter cache's) at that moment leaves it held in the child, which
    // then hangs until it is killed, and the message falls back to its text. With a store's message in
    // the job, one worker saves them all.
    const bool forks = std::any_of(records.begin(), records.end(), [](const tagMailItem* r) { return r->pStore != nullptr; });
    OnWorkers(forks ? 1 : threads, records.size(), worker);
    publish(std::move(batch));
    if (dirFd >= 0) {
        // The names given since the job began are on the disk before the job says they are saved.
        ::fsync(dirFd);
        ::close(dirFd);
    }
    std::sort(failures.begin(), failures.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (auto& f : failures)
        result.failures.push_back(std::move(f.second));
    if (host)
        host->SaveEnded(result);
    return result;
}

void ReReadEach(const std::vector<tagMailItem*>& records, const MessageSource& given, const std::atomic<int>* stop,
                unsigned threads, const std::function<void(size_t, ByteString&, MessageExtent&)>& each,
                const std::function<void(size_t)>& progress)
{
    MessageSource from = given;
    CDisk own;
    if (!from.open && !from.path.empty() && own.Open(from.path))
        from.open = &own;
    CSharedSource shared(from);
    std::mutex lock;
    size_t next = 0;
    size_t done = 0;
    auto worker = [&]() {
        for (;;) {
            size_t k;
            {
                std::lock_guard<std::mutex> g(lock);
                if (next >= records.size() || (stop && stop->load() != 0))
                    return;
                k = next++;
            }
            ByteString text;
            MessageExtent extent;
            shared.With(*records[k], [&](const MessageSource& src) {
                return ReReadMessage(*records[k], src, stop, text, &extent);
            });
            if (stop && stop->load() != 0)
                return;
            each(k, text, extent);
            if (progress) {
                std::lock_guard<std::mutex> g(lock);
                progress(++done);
            }
        }
    };
    OnWorkers(threads, records.size(), worker);
}

SaveJobResult RunSaveJob(const std::vector<MailItemPtr>& records, const std::string& directory, SaveMode mode,
                         const MessageSource& from, ISaveHost* host, const std::atomic<int>* stop,
                         bool attachments, unsigned threads)
{
    std::vector<tagMailItem*> raw;
    raw.reserve(records.size());
    for (const MailItemPtr& r : records)
        raw.push_back(r.get());
    return RunSaveJob(raw, directory, mode, from, host, stop, attachments, threads);
}

} // namespace vellox
