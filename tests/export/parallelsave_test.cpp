// Saving on every core: the files, their names and what the job says of each are those of one thread,
// whatever the number of workers; nothing is overwritten and no temporary file stays behind; a source that
// must not be read by two threads at once is read by one at a time.
#include "export/reread.h"
#include "export/savejob.h"
#include "export/writers.h"
#include "mime/charset.h"
#include "savesupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <sys/stat.h>
#include <unistd.h>

using namespace vellox;
using namespace vellox::test;

namespace {

// 60 messages under four subjects, so most names need a number, a few of them long.
std::string ManyMessagesImage(std::vector<std::string>& messages)
{
    std::string image(512, '\0');
    for (int i = 0; i < 60; ++i) {
        const std::string subject = i % 4 == 3 ? "report " + std::string(300, 'x') : "report " + std::to_string(i % 4);
        const std::string body = "message " + std::to_string(i) + "\r\n" + std::string(static_cast<size_t>(i) * 97, 'b') + "\r\n";
        messages.push_back(SimpleMessage(subject, body));
        image += "\r\n" + messages.back();
        image.resize((image.size() + 511) / 512 * 512 + 512, '\0');
    }
    return image;
}

// A source whose reads must never overlap (as an image library's handle): it says if two ever did.
class OneReaderSource : public MemorySource {
public:
    using MemorySource::MemorySource;
    bool ReadSectors(void* buf, size_t bytes, uint64_t firstSector) override
    {
        if (m_inside.fetch_add(1) != 0)
            m_overlapped = true;
        std::this_thread::yield();
        const bool ok = MemorySource::ReadSectors(buf, bytes, firstSector);
        m_inside.fetch_sub(1);
        return ok;
    }
    std::atomic<bool> m_overlapped{false};

private:
    std::atomic<int> m_inside{0};
};

struct ThreadRow {
    const char* name;
    unsigned threads;
};

const ThreadRow kThreads[] = {{"one", 1}, {"two", 2}, {"eight", 8}};

// Each row scans the same image of many messages, through a source that notices reads that overlap.
class SaveJobThreads : public ::testing::TestWithParam<ThreadRow> {
protected:
    void SetUp() override
    {
        InitEncodeTypes();
        scanned = std::make_unique<ScannedImage<OneReaderSource>>(ManyMessagesImage(messages));
        ASSERT_EQ(scanned->recs.size(), messages.size());
    }
    std::vector<std::string> messages;
    std::unique_ptr<ScannedImage<OneReaderSource>> scanned;
};

} // namespace

TEST_P(SaveJobThreads, SameFilesAndNamesAsOneThreadAndNothingOverwritten)
{
    OneReaderSource& src = scanned->src;
    const auto& recs = scanned->recs;

    // The reference: one thread into a folder of its own.
    const std::string refDir = FreshDir(std::string("ref_") + GetParam().name);
    std::atomic<int> stop{0};
    const SaveJobResult ref = RunSaveJob(recs, refDir, kSaveEml, &src, nullptr, &stop, false, 1);
    ASSERT_EQ(ref.written, messages.size());

    // A folder that already holds a file under the second message's name: it stays as it was.
    const std::string dir = FreshDir(GetParam().name);
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string taken = ref.messages[1].file;
    std::ofstream(dir + "/" + taken) << "kept";
    const SaveJobResult r = RunSaveJob(recs, dir, kSaveEml, &src, nullptr, &stop, false, GetParam().threads);
    EXPECT_FALSE(src.m_overlapped.load());
    EXPECT_EQ(r.written, messages.size());
    EXPECT_FALSE(r.stopped);
    EXPECT_TRUE(r.failures.empty());
    EXPECT_EQ(ReadFile(dir + "/" + taken), "kept");
    std::map<std::string, size_t> byName;
    for (size_t k = 0; k < messages.size(); ++k) {
        ASSERT_NO_FATAL_FAILURE(ExpectSavedWhole(r, k, dir, messages[k], *recs[k]));
        const SavedMessage& m = r.messages[k];
        EXPECT_TRUE(byName.emplace(m.file, k).second) << "two messages under one name: " << m.file;
        EXPECT_NE(m.file, taken);
    }
    // With the one file in the way, only the messages of its subject take other numbers.
    for (size_t k = 0; k < messages.size(); ++k) {
        if (SaveJobBaseName(*recs[k]) != SaveJobBaseName(*recs[1])) {
            EXPECT_EQ(r.messages[k].file, ref.messages[k].file) << k;
        }
    }
    // Nothing but the saved files and the one that was there: no temporary file is left.
    const auto files = ListDir(dir);
    EXPECT_EQ(files.size(), messages.size() + 1);
    for (const std::string& f : files)
        EXPECT_EQ(f.find(kTempFilePrefix), std::string::npos) << f;

    // The same job again into a clean folder gives exactly the reference's names.
    const std::string again = FreshDir(std::string("again_") + GetParam().name);
    const SaveJobResult r2 = RunSaveJob(recs, again, kSaveEml, &src, nullptr, &stop, false, GetParam().threads);
    for (size_t k = 0; k < messages.size(); ++k) {
        EXPECT_EQ(r2.messages[k].file, ref.messages[k].file) << k;
        EXPECT_EQ(r2.messages[k].sha256, ref.messages[k].sha256) << k;
    }
}

TEST_P(SaveJobThreads, ReReadEachGivesEveryRecordItsMessage)
{
    OneReaderSource& src = scanned->src;
    const auto& recs = scanned->recs;
    std::vector<std::string> texts(recs.size());
    std::vector<MessageExtent> extents(recs.size());
    std::vector<size_t> progress;
    std::mutex lock;
    ReReadEach(
        recs, &src, nullptr, GetParam().threads,
        [&](size_t k, std::string& text, MessageExtent& extent) {
            texts[k] = text;
            extents[k] = extent;
        },
        [&](size_t done) {
            std::lock_guard<std::mutex> g(lock);
            progress.push_back(done);
        });
    EXPECT_FALSE(src.m_overlapped.load());
    for (size_t k = 0; k < recs.size(); ++k) {
        EXPECT_EQ(texts[k], messages[k]) << k;
        EXPECT_EQ(extents[k].offset, recs[k]->StartByte());
        EXPECT_EQ(extents[k].length, messages[k].size());
    }
    ASSERT_EQ(progress.size(), recs.size());
    for (size_t i = 0; i < progress.size(); ++i)
        EXPECT_EQ(progress[i], i + 1);
}

INSTANTIATE_TEST_SUITE_P(Threads, SaveJobThreads, ::testing::ValuesIn(kThreads),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SaveJobParallel, AStopKeepsEveryFileThatWasNamedWholeAndNoOther)
{
    InitEncodeTypes();
    std::vector<std::string> messages;
    const std::string image = ManyMessagesImage(messages);
    ScannedImage scanned(image);
    MemorySource& src = scanned.src;
    const auto& recs = scanned.recs;
    ASSERT_EQ(recs.size(), messages.size());

    // Asks to stop when the 20th message's turn comes, with eight workers busy around it.
    class StopAt : public ISaveHost {
    public:
        explicit StopAt(std::atomic<int>& stop) : m_stop(stop) {}
        void SaveProgress(size_t k, const std::u16string&) override
        {
            if (k == 20)
                m_stop = 1;
        }

    private:
        std::atomic<int>& m_stop;
    };
    const std::string dir = FreshDir("stop");
    std::atomic<int> stop{0};
    StopAt save(stop);
    const SaveJobResult r = RunSaveJob(recs, dir, kSaveEml, &src, &save, &stop, false, 8);
    EXPECT_TRUE(r.stopped);
    EXPECT_EQ(r.written, 19u);
    for (size_t k = 0; k < messages.size(); ++k) {
        if (k < 19) {
            ASSERT_EQ(r.messages[k].status, SaveStatus::kSaved) << k;
            EXPECT_EQ(ReadFile(dir + "/" + r.messages[k].file), messages[k]);
        } else {
            EXPECT_EQ(r.messages[k].status, SaveStatus::kNotSaved) << k;
            EXPECT_TRUE(r.messages[k].file.empty());
        }
    }
    EXPECT_EQ(ListDir(dir).size(), 19u);
}

// The folder is listed once when the job begins: a file that another program writes under a name the job
// has just chosen is met when the job's file is given that name, and the job's file takes the next free
// name instead. The other program's file is never replaced.
TEST(SaveJobParallel, AFileThatAppearsUnderAChosenNameIsNeverReplaced)
{
    InitEncodeTypes();
    std::vector<std::string> messages;
    const std::string image = ManyMessagesImage(messages);
    MemorySource src(image);
    RecordingHost host;
    ScanContext ctx;
    RunScan(ctx, src, host);
    auto recs = ctx.Records().All();
    ASSERT_EQ(recs.size(), messages.size());
    const std::string refDir = FreshDir("intruder_ref");
    const SaveJobResult ref = RunSaveJob(recs, refDir, kSaveEml, &src, nullptr, nullptr, false, 1);
    ASSERT_EQ(ref.written, messages.size());

    // When message 5's bytes are ready (before it is named), a file appears under the name it will get.
    class Intruder : public ISaveHost {
    public:
        Intruder(std::string path) : m_path(std::move(path)) {}
        void MessageContent(size_t index, const std::string&, bool) override
        {
            if (index == 5)
                std::ofstream(m_path) << "another program's file";
        }

    private:
        std::string m_path;
    };
    const std::string dir = FreshDir("intruder");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    const std::string taken = ref.messages[5].file;
    Intruder save(dir + "/" + taken);
    const SaveJobResult r = RunSaveJob(recs, dir, kSaveEml, &src, &save, nullptr, false, 2);
    EXPECT_EQ(r.written, messages.size());
    EXPECT_TRUE(r.failures.empty());
    EXPECT_EQ(ReadFile(dir + "/" + taken), "another program's file");
    std::set<std::string> names;
    for (size_t k = 0; k < messages.size(); ++k) {
        ASSERT_EQ(r.messages[k].status, SaveStatus::kSaved) << k;
        EXPECT_TRUE(names.insert(r.messages[k].file).second) << r.messages[k].file;
        EXPECT_EQ(ReadFile(dir + "/" + r.messages[k].file), messages[k]) << k;
        EXPECT_EQ(r.files[k], r.messages[k].file);
    }
    EXPECT_NE(r.messages[5].file, taken);
    EXPECT_EQ(ListDir(dir).size(), messages.size() + 1);
}
