/*
 * Tests the export side: planted messages are scanned into records, then save jobs re-read each
 * record from its source and write it as .eml, .txt or mbox files into a directory, reporting
 * counts, file names, hashes and per-message status in a SaveJobResult. Other tests pin file
 * naming from subject and date, the text rendering, the sanitising of names, whole-file writes
 * under a killed process and the cleanup of their temporary files. Duplicate copies are folded
 * both as one batch (FoldCopies) and one key at a time (CopyFolder), and the two must agree.
 */
#include "export/copies.h"
#include "export/mbox.h"
#include "export/reread.h"
#include "export/savejob.h"
#include "export/writers.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "savesupport.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace vellox;
using namespace vellox::test;

TEST(WritersTest, FileNames)
{
    InitEncodeTypes();
    tagMailItem m;
    m.SetSubjectText(u"Quarterly report for the board meeting");
    m.SetDate("2009-05-12 08:30:00");
    // The expected name keeps the subject's first three words and puts the date in brackets, with
    // its colons turned into spaces.
    EXPECT_EQ(ToUtf8(SingleMessageFileName(m, u"].eml")), "Quarterly report for [2009-05-12 08 30 00].eml");
    m.SetSubjectText(u"Re: a/b?\x01");
    // The colon, slash, question mark and control byte each become a space, and an underscore
    // joins the subject to the bracketed date: "Re: a/b?\x01" gives "Re  a b  _".
    EXPECT_EQ(ToUtf8(SaveJobBaseName(m)), "Re  a b  _[2009-05-12 08 30 00]");
    // UTF-8 names are cut at a character boundary.
    const std::string cut = Utf8FileName(std::u16string(200, u'中'), 255);
    // 200 characters of three UTF-8 bytes each make 600 bytes; the cut stops at 255 or below on a
    // whole character, so the length is a multiple of 3, at most 85 characters.
    EXPECT_LE(cut.size(), 255u);
    EXPECT_EQ(cut.size() % 3, 0u);
}

TEST(WritersTest, TxtRendering)
{
    tagMailItem m;
    m.SetSubjectText(u"Hello");
    m.SetFromText(u"Alice");
    m.SetToText(u"Bob");
    m.SetDate("2009-11-15 08:12:31");
    // Subject, From, To and Date lines in that order, then the separator line, then the body
    // exactly as given, with no line end added.
    EXPECT_EQ(BuildTxtText(m, u"Hi"), "Subject: Hello\r\nFrom: Alice\r\nTo: Bob\r\nDate: 2009-11-15 08:12:31\r\n"
                               "---------- Text ---------\r\nHi");
}

TEST(SaveJobTest, EmlFilesAreTheMessagesAndNamesNeverCollide)
{
    InitEncodeTypes();
    const std::string msg = SimpleMessage("same", "body\r\n");
    std::string image(16384, '\0');
    // Three identical messages back to back give three records with the same subject and date, so
    // all three want the same file name.
    Plant(image, 512, msg + msg + msg);
    ScannedImage scanned(image);
    MemorySource& src = scanned.src;
    const auto& recs = scanned.recs;
    ASSERT_EQ(recs.size(), 3u);

    const std::string dir = FreshDir("eml");
    ::mkdir(dir.c_str(), 0755);
    // A file that was there before the job is never overwritten.
    std::ofstream(dir + "/same_[2009-11-15 08 12 31].eml") << "precious";
    std::atomic<int> stop{0};
    SaveJobResult r = RunSaveJob(recs, dir, kSaveEml, &src, nullptr, &stop);
    EXPECT_TRUE(r.directoryReady);
    EXPECT_EQ(r.written, 3u);
    EXPECT_TRUE(r.failures.empty());
    auto files = ListDir(dir);
    // The file that was already there plus one new file per record: each copy got a name of its
    // own.
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(ReadFile(dir + "/same_[2009-11-15 08 12 31].eml"), "precious");
    for (const auto& f : r.files) {
        EXPECT_NE(f, "same_[2009-11-15 08 12 31].eml");
        EXPECT_EQ(ReadFile(dir + "/" + f), msg);
    }
}

TEST(SaveJobTest, MissingSourceFallsBackToTxt)
{
    InitEncodeTypes();
    std::string image(8192, '\0');
    Plant(image, 512, SimpleMessage("gone", "text\r\n"));
    ScannedImage scanned(image);
    ScanContext& ctx = scanned.ctx;
    // With the source path pointing nowhere the eml job cannot read messages, so it writes a .txt
    // file instead and reports fellBackToTxt.
    ctx.SetSource("/nonexistent/removed.img");
    const std::string dir = FreshDir("txt");
    SaveJobResult r = RunSaveJob(scanned.recs, dir, kSaveEml, ctx.ReadSource(), nullptr, nullptr);
    EXPECT_TRUE(r.fellBackToTxt);
    ASSERT_EQ(r.written, 1u);
    EXPECT_EQ(r.files[0].substr(r.files[0].size() - 4), ".txt");
    // The record keeps no text and the message cannot be read again: the file holds the header lines alone.
    EXPECT_EQ(ReadFile(dir + "/" + r.files[0]), "Subject: gone\r\nFrom: Alice <alice@example.org>\r\nTo: Bob <bob@example.com>\r\n"
                                                "Date: 2009-11-15 08:12:31\r\n---------- Text ---------\r\n");
}

TEST(SaveJobTest, UnwritableDirectoryIsAClearError)
{
    tagMailItem m;
    std::vector<tagMailItem*> recs{&m};
    // A directory under /proc cannot be created, so directoryReady is false and nothing is
    // written.
    SaveJobResult r = RunSaveJob(recs, "/proc/vellox-cannot-exist/x", kSaveTxt, nullptr, nullptr, nullptr);
    EXPECT_FALSE(r.directoryReady);
    // The reason names the path in English; the front ends add their own wording around it.
    EXPECT_EQ(r.error.find("创建目录失败"), std::string::npos);
    EXPECT_NE(r.error.find("/proc/vellox-cannot-exist/x: "), std::string::npos);
    EXPECT_EQ(r.written, 0u);
}

namespace {

// One case: the raw Subject header, extra headers and body that are planted, plus what the decoded
// subject must equal and what the decoded body must contain.
struct TxtRow {
    const char* name;
    std::string subjectHeader;
    std::string extraHeaders;
    std::string body;
    std::string subject;  // expected decoded subject
    std::string bodyText; // expected to be in the decoded body
};

// Rows cover B and Q encoded subjects and 8bit, quoted-printable and base64 bodies in several
// charsets; the expected texts are given in UTF-8.
const TxtRow kTxtRows[] = {
    {"gb2312_encoded_subject_and_8bit_body", "=?gb2312?B?1tDOxLLiytQ=?=",
     "Content-Type: text/plain; charset=gb2312\r\nContent-Transfer-Encoding: 8bit\r\n", "\xD6\xD0\xCE\xC4\r\n",
     "中文测试", "中文"},
    {"utf8_q_subject_and_quoted_printable_body", "=?utf-8?Q?caf=C3=A9?=",
     "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n",
     "caf=C3=A9 au lait\r\n", "café", "café au lait"},
    {"big5_base64_body", "=?big5?B?pKSk5Q==?=",
     "Content-Type: text/plain; charset=big5\r\nContent-Transfer-Encoding: base64\r\n", "pKSk5Q==\r\n", "中文",
     "中文"},
    {"plain_ascii", "Hello", "", "Hi there.\r\n", "Hello", "Hi there."},
};

class TxtUtf8Test : public ::testing::TestWithParam<TxtRow> {};

bool IsUtf8(const std::string& s)
{
    // A string counts as UTF-8 when converting it to UTF-16 and back gives the same bytes.
    return ToUtf8(FromUtf8(s)) == s;
}

} // namespace

TEST_P(TxtUtf8Test, DecodedHeadersAndBodyInUtf8)
{
    InitEncodeTypes();
    const TxtRow& row = GetParam();
    std::string image(8192, '\0');
    Plant(image, 512, SimpleMessage(row.subjectHeader, row.body, row.extraHeaders));
    auto recs = ScanImage(image);
    ASSERT_EQ(recs.size(), 1u);
    // BodyOf supplies the record's body from the image; the rendering must be UTF-8, begin with
    // the exact header block, and hold the body text after it.
    const std::string txt = BuildTxtText(*recs[0], BodyOf(*recs[0], image));
    EXPECT_TRUE(IsUtf8(txt));
    const std::string head = "Subject: " + row.subject +
                             "\r\nFrom: Alice <alice@example.org>\r\nTo: Bob <bob@example.com>\r\n"
                             "Date: 2009-11-15 08:12:31\r\n---------- Text ---------\r\n";
    EXPECT_EQ(txt.substr(0, head.size()), head);
    EXPECT_NE(txt.find(row.bodyText, head.size()), std::string::npos) << txt;
}

INSTANTIATE_TEST_SUITE_P(Rows, TxtUtf8Test, ::testing::ValuesIn(kTxtRows),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(SaveJobTest, Sha256OfKnownInputs)
{
    // FIPS 180-2 test vectors.
    EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(SaveJobTest, EachSavedMessageHasItsSizeHashAndPlace)
{
    InitEncodeTypes();
    const std::string a = SimpleMessage("first", "one\r\n"), b = SimpleMessage("second", "two\r\n");
    std::string image(16384, '\0');
    // A message starts at a line start: the zeros before each end the line before it.
    Plant(image, 1024 + 98, "\r\n" + a);
    // The "\r\n" planted at 1122 puts a's first byte at 1124, checked below; b's line end sits at
    // 8190, so b starts at 8192, a sector start.
    Plant(image, 8190, "\r\n" + b);
    ScannedImage scanned(image);
    MemorySource& src = scanned.src;
    const auto& recs = scanned.recs;
    ASSERT_EQ(recs.size(), 2u);
    const std::string dir = FreshDir("facts");
    std::atomic<int> stop{0};
    SaveJobResult r = RunSaveJob(recs, dir, kSaveEml, &src, nullptr, &stop);
    ASSERT_EQ(r.messages.size(), 2u);
    const std::string* want[] = {&a, &b};
    // Each result entry is checked against the planted text a or b and its record.
    for (size_t k = 0; k < 2; ++k)
        ExpectSavedWhole(r, k, dir, *want[k], *recs[k]);
    EXPECT_EQ(r.messages[0].extent.offset, 1124u);
}

namespace {

// Asks to stop while message `at` (1-based) is being saved, as a second Ctrl+C would.
class StopDuringHost : public ISaveHost {
public:
    // Holds the stop flag shared with the job; setting it from SaveProgress happens while that
    // message is being saved.
    StopDuringHost(std::atomic<int>& stop, size_t at) : m_stop(stop), m_at(at) {}
    void SaveProgress(size_t k, const std::u16string&) override
    {
        // Only the index equal to m_at sets the flag; with at = 2 the test expects the first
        // message saved and the second and third not.
        if (k == m_at)
            m_stop = 1;
    }

private:
    std::atomic<int>& m_stop;
    size_t m_at;
};

} // namespace

TEST(SaveJobTest, StopDuringAMessageLeavesItAndTheRestUnsaved)
{
    InitEncodeTypes();
    const std::string msg = SimpleMessage("same", "body\r\n");
    std::string image(16384, '\0');
    Plant(image, 512, msg + msg + msg);
    ScannedImage scanned(image);
    MemorySource& src = scanned.src;
    const auto& recs = scanned.recs;
    ASSERT_EQ(recs.size(), 3u);
    const std::string dir = FreshDir("stop");
    std::atomic<int> stop{0};
    StopDuringHost save(stop, 2);
    SaveJobResult r = RunSaveJob(recs, dir, kSaveEml, &src, &save, &stop);
    EXPECT_TRUE(r.stopped);
    // Only the first message was written: written is 1 and the directory holds one file.
    EXPECT_EQ(r.written, 1u);
    EXPECT_EQ(r.messages[0].status, SaveStatus::kSaved);
    // The re-read of the second message may have been cut short: it is not written as if it were whole.
    EXPECT_EQ(r.messages[1].status, SaveStatus::kNotSaved);
    EXPECT_EQ(r.messages[2].status, SaveStatus::kNotSaved);
    EXPECT_EQ(ListDir(dir).size(), 1u);
}

// ------------------------------------------------------------------------------- file names, atomic writes

namespace {

struct SafeNameRow {
    const char* name;
    std::u16string in;
    size_t maxBytes;
    std::string want;
};

// Worked cases: "../../etc/passwd" loses its slashes and leading dots, giving "etc passwd"; 100
// '中' at 10 bytes keep three characters (9 bytes), since a fourth would need 12; "abcd efgh" at 5
// bytes cuts to "abcd " and then drops the trailing space; reserved device names gain a leading
// underscore while "CONSOLE.txt" does not; an empty or ".." name becomes "_".
const SafeNameRow kSafeNames[] = {
    {"plain", u"Quarterly report", 255, "Quarterly report"},
    {"separators and controls", u"a/b\\c\x01\x7f:d", 255, "a b c   d"},
    {"parent folder", u"..", 255, "_"},
    {"path climb", u"../../etc/passwd", 255, "etc passwd"},
    {"leading and trailing dots and spaces", u"  .hidden name. . ", 255, "hidden name"},
    {"right-to-left override", u"photo\u202Egnp.exe", 255, "photognp.exe"},
    {"isolates and embeddings", u"\u2066a\u2067b\u2068c\u2069\u202Ad\u202B\u202C\u202De", 255, "abcde"},
    {"reserved name", u"CON", 255, "_CON"},
    {"reserved name with extension", u"lpt1.txt", 255, "_lpt1.txt"},
    {"not reserved", u"CONSOLE.txt", 255, "CONSOLE.txt"},
    {"cut at a character boundary", std::u16string(100, u'中'), 10, "中中中"},
    {"cut before a trailing space", u"abcd efgh", 5, "abcd"},
    {"empty", u"", 255, "_"},
};

class SafeNameTest : public ::testing::TestWithParam<SafeNameRow> {};

} // namespace

TEST_P(SafeNameTest, NamesAreSafeAndCannotMislead)
{
    const SafeNameRow& row = GetParam();
    const std::string got = SafeFileName(row.in, row.maxBytes);
    EXPECT_EQ(got, row.want);
    // Whatever the input, the result never exceeds the byte limit.
    EXPECT_LE(got.size(), row.maxBytes);
}

INSTANTIATE_TEST_SUITE_P(Rows, SafeNameTest, ::testing::ValuesIn(kSafeNames),
                         [](const auto& info) {
                             // Parameter names may hold only letters, digits and underscores, so
                             // every other character becomes '_': "parent folder" becomes
                             // "parent_folder".
                             std::string n = info.param.name;
                             for (char& c : n)
                                 if (!isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

TEST(SaveJobTest, LongSubjectsAndDatesMakeNamesThatFit)
{
    InitEncodeTypes();
    // A date that could not be normalised is kept as found; with a long one (480 bytes of GBK, 720 in
    // UTF-8) the name still fits.
    std::string gbkDate;
    for (int i = 0; i < 240; ++i)
        gbkDate += "\xD6\xD0";
    // The subject joins an encoded word, a raw U+202E and "gnp.exe", which together would make a
    // misleading name.
    std::string msg = SimpleMessage("=?utf-8?B?5Lit5paH5Lit5paH?= \xe2\x80\xae" "gnp.exe", "body\r\n");
    const std::string date = "Date: Tue, 15 Nov 2009 08:12:31 +0800";
    // Replaces the Date line SimpleMessage writes with the long GBK bytes, so the date cannot be
    // normalised and goes into the name as found.
    msg.replace(msg.find(date), date.size(), "Date: " + gbkDate);
    std::string image(8192, '\0');
    Plant(image, 512, msg);
    ScannedImage scanned(image);
    MemorySource& src = scanned.src;
    const auto& recs = scanned.recs;
    ASSERT_EQ(recs.size(), 1u);
    const std::string dir = FreshDir("longname");
    std::atomic<int> stop{0};
    SaveJobResult r = RunSaveJob(recs, dir, kSaveEml, &src, nullptr, &stop);
    ASSERT_EQ(r.written, 1u);
    const std::string& name = r.files[0];
    // Despite the long date and subject, the name stays within 255 bytes and keeps its .eml
    // ending.
    EXPECT_LE(name.size(), 255u);
    EXPECT_EQ(name.substr(name.size() - 4), ".eml");
    EXPECT_EQ(name.find("\xe2\x80\xae"), std::string::npos); // no U+202E
    EXPECT_EQ(ReadFile(dir + "/" + name), msg);
    // Only the finished file remains, with no temporary file beside it.
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{name});
}

TEST(WritersTest, AKilledWriterNeverLeavesAPartFileUnderTheFinalName)
{
    const std::string dir = FreshDir("killed");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    // The three delays aim the kill at different points of a 64 MiB write.
    const std::string data(64 << 20, 'm');
    for (int delayMs : {0, 5, 30}) {
        const std::string path = dir + "/message" + std::to_string(delayMs) + ".eml";
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        // The child leaves with _exit, so it runs none of the gtest teardown or atexit handlers it
        // inherited from the parent.
        if (child == 0) {
            std::string error;
            WriteWholeFile(path, data, true, error);
            ::_exit(0);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        // Whatever the moment of the kill: either no file under the final name, or the whole file.
        struct stat st {};
        // A missing file passes; a file that is present must have the full size, never a partial
        // one.
        if (::stat(path.c_str(), &st) == 0) {
            EXPECT_EQ(static_cast<size_t>(st.st_size), data.size()) << delayMs;
        }
    }
    // The next run into the folder removes what the killed writers left, and says how many; a temporary
    // file of a process still running is not touched.
    const pid_t gone = ::fork();
    // A child that exits at once and is reaped gives a process id that no longer runs, used for a
    // temporary file whose writer is gone.
    if (gone == 0)
        ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const std::string deadTemp = dir + "/" + kTempFilePrefix + std::to_string(gone) + "-AbCdEf";
    // This process's own id marks a temporary file whose writer is still alive, which the cleanup
    // must keep.
    const std::string liveTemp = dir + "/" + kTempFilePrefix + std::to_string(::getpid()) + "-AbCdEf";
    std::ofstream(deadTemp) << "cut";
    std::ofstream(liveTemp) << "being written";
    size_t leftovers = 0;
    // Counts every temporary file now present, including any the killed children left and the two
    // made here.
    for (const auto& n : ListDir(dir))
        leftovers += n.rfind(kTempFilePrefix, 0) == 0 ? 1 : 0;
    std::vector<tagMailItem*> none{};
    tagMailItem rec;
    rec.SetSubjectText(u"s");
    std::atomic<int> stop{0};
    // A one-record txt job with no source; what is checked is the cleanup it does in the folder.
    SaveJobResult r = RunSaveJob(std::vector<tagMailItem*>{&rec}, dir, kSaveTxt, nullptr, nullptr, &stop);
    // Every leftover except the live process's file is removed, hence leftovers - 1.
    EXPECT_EQ(r.leftoversRemoved, leftovers - 1);
    struct stat st {};
    EXPECT_NE(::stat(deadTemp.c_str(), &st), 0);
    EXPECT_EQ(::stat(liveTemp.c_str(), &st), 0);
    for (const auto& n : ListDir(dir))
        EXPECT_TRUE(n.rfind(kTempFilePrefix, 0) != 0 || dir + "/" + n == liveTemp) << n;
    ::unlink(liveTemp.c_str());
}

TEST(SaveJobTest, AMessageNotFoundAgainIsSavedAsTextAndNamedSo)
{
    InitEncodeTypes();
    const std::string msg = SimpleMessage("vanished", "body\r\n");
    std::string image(8192, '\0');
    Plant(image, 512, msg);
    ScannedImage scanned(image);
    const auto& recs = scanned.recs;
    ASSERT_EQ(recs.size(), 1u);
    // The source changed since the scan: the message is no longer there.
    MemorySource changed(std::string(8192, '\0'));
    const std::string dir = FreshDir("vanished");
    std::atomic<int> stop{0};
    // The replacement source has the image's size but holds only zeros, so the message the record
    // points at is gone.
    SaveJobResult r = RunSaveJob(recs, dir, kSaveEml, &changed, nullptr, &stop);
    ASSERT_EQ(r.written, 1u);
    // reread is false for a message that could not be found again; it is still written, as .txt.
    EXPECT_FALSE(r.messages[0].reread);
    EXPECT_EQ(r.files[0], "vanished_[2009-11-15 08 12 31].txt");
    // A message that is not found again has no text to give.
    EXPECT_EQ(ReadFile(dir + "/" + r.files[0]), BuildTxtText(*recs[0], u""));
}

// ------------------------------------------------------------------------------------- copies and mbox

namespace {

std::string WithId(const std::string& subject, const std::string& id, const std::string& body)
{
    // SimpleMessage with a Message-ID line passed as an extra header.
    return SimpleMessage(subject, body, "Message-ID: <" + id + ">\r\n");
}

std::string ToLf(std::string s)
{
    // Drops each CR that directly precedes an LF; a lone CR stays, so "a\r\nb\r" becomes "a\nb\r".
    std::string out;
    for (size_t i = 0; i < s.size(); ++i)
        if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n'))
            out += s[i];
    return out;
}

struct FoldRow {
    const char* name;
    // keptOf[k] is the index of the record whose copy stands for record k; distinct counts the
    // records kept for themselves.
    std::vector<std::string> stored; // planted in this order, each 8 KiB apart; "dbx:" stores as .dbx blocks
    size_t distinct;
    std::vector<size_t> keptOf; // per record, in source order
};

const std::string kA = WithId("alpha", "a@x", "Alpha body line one.\r\nline two\r\n");
const std::string kB = WithId("beta", "b@x", "Beta body.\r\n");

// In "three copies among others" the first copy of each message is kept, so {kB, kA, kB, kA, kA}
// folds to {0, 1, 0, 1, 1}; in the trace-line and folded-subject rows the second copy is longer,
// so it is kept for both records.
const FoldRow kFoldRows[] = {
    {"same bytes twice", {kA, kA}, 1, {0, 0}},
    {"CR LF and LF forms", {kA, ToLf(kA)}, 1, {0, 0}},
    {"a .dbx chain copy and a loose copy", {"dbx:" + kA, kA}, 1, {0, 0}},
    {"two messages", {kA, kB}, 2, {0, 1}},
    {"the same Message-ID on different messages", {kA, WithId("alpha", "a@x", "Another text.\r\n")}, 2, {0, 1}},
    {"three copies among others", {kB, kA, kB, kA, kA}, 2, {0, 1, 0, 1, 1}},
    // Variants that keep the Message-ID, the Date, the From and the body are still other messages when what
    // a reader sees or how the body reads differs: each is saved.
    {"the same Message-ID and body under another subject",
     {kA, WithId("alpha, second version", "a@x", "Alpha body line one.\r\nline two\r\n")}, 2, {0, 1}},
    {"the same Message-ID and body in another charset",
     {kA, SimpleMessage("alpha", "Alpha body line one.\r\nline two\r\n",
                        "Message-ID: <a@x>\r\nContent-Type: text/plain; charset=koi8-r\r\n")},
     2, {0, 1}},
    // One message delivered twice carries one more trace line on one copy: the longer copy is kept.
    {"one copy with one more trace line",
     {kA, "Received: by relay.example.net; Tue, 15 Nov 2009 08:12:33 +0800\r\n" + kA}, 1, {1, 1}},
    {"a folded subject and the same subject on one line",
     {WithId("alpha beta", "a@x", "Body.\r\n"), WithId("alpha\r\n beta", "a@x", "Body.\r\n")}, 1, {1, 1}},
};

class FoldTest : public ::testing::TestWithParam<FoldRow> {};

} // namespace

TEST_P(FoldTest, CopiesFoldToTheirKeptRecord)
{
    InitEncodeTypes();
    const FoldRow& row = GetParam();
    // Each stored text gets an 8 KiB slot starting at 4096; the .dbx form is built for its slot's
    // offset, and the loose form is preceded by a line end so that it starts a line.
    std::string image(4096, '\0');
    for (const std::string& s : row.stored) {
        const size_t at = image.size();
        if (s.rfind("dbx:", 0) == 0)
            image += DbxBlocks(s.substr(4), static_cast<uint32_t>(at));
        else
            image += "\r\n" + s;
        // Pads each slot to exactly 8 KiB, so the items sit at 4096, 12288, 20480 and so on.
        image.resize(at + 8192, '\0');
    }
    ScannedImage scanned(image);
    MemorySource& src = scanned.src;
    const auto& recs = scanned.recs;
    ASSERT_EQ(recs.size(), row.stored.size());
    std::vector<CopyKey> keys;
    for (auto* r : recs) {
        std::string text;
        MessageExtent extent;
        ASSERT_TRUE(ReReadMessage(*r, &src, nullptr, text, &extent));
        ASSERT_FALSE(text.empty());
        keys.push_back(MakeCopyKey(text, extent));
    }
    // The batch fold is the reference that the one-key-at-a-time folder is compared with.
    const std::vector<size_t> kept = FoldCopies(keys);
    EXPECT_EQ(kept, row.keptOf);
    // Folded as the desktop folds while the scan runs, the keys coming in either order: the same kept
    // copies, and each message's count of records.
    for (const bool reversed : {false, true}) {
        // A fresh CopyFolder gets one row per record before any key is set, then the keys in
        // forward or reverse order; the result must not depend on that order.
        CopyFolder live;
        for (size_t k = 0; k < keys.size(); ++k)
            live.Add();
        for (size_t n = 0; n < keys.size(); ++n) {
            const size_t k = reversed ? keys.size() - 1 - n : n;
            live.SetKey(k, keys[k]);
        }
        for (size_t k = 0; k < keys.size(); ++k) {
            EXPECT_EQ(live.KeptOf(k), kept[k]) << k << (reversed ? " reversed" : "");
            // Count(k) is the size of record k's group, which is how many records share its kept
            // index.
            EXPECT_EQ(live.Count(k), size_t(std::count(kept.begin(), kept.end(), kept[k]))) << k;
        }
    }
    // A record kept for itself is one distinct message.
    size_t distinct = 0;
    for (size_t k = 0; k < kept.size(); ++k)
        distinct += kept[k] == k;
    EXPECT_EQ(distinct, row.distinct);

    // Saved as mbox, copies folded: one message each, read back byte for byte.
    std::vector<tagMailItem*> keptRecs;
    for (size_t k = 0; k < kept.size(); ++k)
        if (kept[k] == k)
            keptRecs.push_back(recs[k]);
    const std::string dir = FreshDir("fold");
    std::atomic<int> stop{0};
    // All kept records go under one folder name, so a single .mbox file named after it results.
    SaveJobResult r = RunMboxSaveJob(keptRecs, std::vector<std::u16string>(keptRecs.size(), u"收件箱"), dir, &src,
                                     nullptr, &stop);
    ASSERT_EQ(r.written, keptRecs.size());
    EXPECT_EQ(ListDir(dir), std::vector<std::string>{"收件箱.mbox"});
    const std::vector<ByteString> back = ReadMboxrd(ReadFile(dir + "/收件箱.mbox"));
    ASSERT_EQ(back.size(), keptRecs.size());
    for (size_t i = 0; i < back.size(); ++i) {
        std::string text;
        // Each mbox entry and its recorded hash must match a fresh re-read of the same record.
        ReReadMessage(*keptRecs[i], &src, nullptr, text);
        EXPECT_EQ(back[i], text) << i;
        EXPECT_EQ(r.messages[i].sha256, Sha256Hex(text));
    }
}

INSTANTIATE_TEST_SUITE_P(Rows, FoldTest, ::testing::ValuesIn(kFoldRows), [](const auto& info) {
    std::string n = info.param.name;
    for (char& c : n)
        if (!isalnum(static_cast<unsigned char>(c)))
            c = '_';
    return n;
});

TEST(FoldTest, TheWholeLongestCopyIsKeptAndAmongEqualsTheFirst)
{
    // Builds a key that stands for message `id` by its first byte, with the copy's length and
    // whether the copy is whole.
    auto key = [](uint8_t id, uint64_t length, bool whole) {
        CopyKey k;
        k.known = true;
        k.bytes[0] = id;
        k.length = length;
        k.whole = whole;
        return k;
    };
    // A cut copy first, then two whole ones of which the second is longer; an unread record stays its own.
    std::vector<CopyKey> keys = {key(1, 900, false), key(1, 500, true), key(1, 700, true), CopyKey{}, key(1, 700, true)};
    // The cut 900-byte copy loses to whole ones; among whole copies the 700-byte one at index 2 is
    // longest and kept, the later equal one at 4 folds into it, and the unknown key at 3 stays
    // alone.
    EXPECT_EQ(FoldCopies(keys), (std::vector<size_t>{2, 2, 2, 3, 2}));

    // The same keys one by one: each key says which kept copy its rows fold into and which rows go.
    struct Step {
        size_t kept;
        std::vector<size_t> dropped;
        size_t count;
    };
    // Walking the same keys: the whole 500-byte copy replaces the cut one (drops 0), the 700-byte
    // one replaces it (drops 1), the unknown key forms its own group, and the second 700 is itself
    // dropped in favour of the earlier one, which brings that group to 4.
    const Step steps[] = {{0, {}, 1}, {1, {0}, 2}, {2, {1}, 3}, {3, {}, 1}, {2, {4}, 4}};
    CopyFolder live;
    for (size_t k = 0; k < keys.size(); ++k) {
        ASSERT_EQ(live.Add(), k);
        EXPECT_EQ(live.Count(k), size_t(1));
        const CopyFolder::Change c = live.SetKey(k, keys[k]);
        EXPECT_EQ(c.kept, steps[k].kept) << k;
        EXPECT_EQ(c.dropped, steps[k].dropped) << k;
        EXPECT_EQ(live.Count(k), steps[k].count) << k;
    }
    // A row dropped early still reports the size of the group it folded into.
    EXPECT_EQ(live.Count(0), size_t(4));
}

TEST(MboxTest, FromLinesAreQuotedAndComeBackExactly)
{
    InitEncodeTypes();
    const std::vector<std::string> messages = {
        SimpleMessage("from lines", "From here on\r\n>From quoted\r\n>>From twice\r\nFrom\r\n From indented\r\n"),
        ToLf(SimpleMessage("lf", "From the start\n\nFrom after an empty line\n>From\n")),
        SimpleMessage("plain", "no from line at all\r\n"),
    };
    std::string image(4096, '\0');
    for (const auto& m : messages) {
        const size_t at = image.size();
        image += "\r\n" + m;
        image.resize(at + 8192, '\0');
    }
    ScannedImage scanned(image);
    MemorySource& src = scanned.src;
    const auto& recs = scanned.recs;
    ASSERT_EQ(recs.size(), messages.size());
    const std::string dir = FreshDir("mbox");
    std::atomic<int> stop{0};
    // The first and third records go to one folder and the second to another, which gives two
    // .mbox files.
    SaveJobResult r = RunMboxSaveJob(recs, {u"收件箱", u"已发送邮件", u"收件箱"}, dir, &src, nullptr, &stop);
    EXPECT_EQ(r.written, 3u);
    EXPECT_EQ(ListDir(dir), (std::vector<std::string>{"已发送邮件.mbox", "收件箱.mbox"}));
    const std::string inbox = ReadFile(dir + "/收件箱.mbox");
    // Envelopes: the sender's address and the date in asctime form.
    EXPECT_EQ(inbox.rfind("From alice@example.org Sun Nov 15 08:12:31 2009\n", 0), 0u) << inbox.substr(0, 80);
    // mboxrd quoting adds one '>' to a line that reads "From " after any number of '>': ">>From
    // twice" becomes ">>>From twice", while "From" alone and " From indented" are left as they
    // are.
    EXPECT_NE(inbox.find("\n>From here on\r\n>>From quoted\r\n>>>From twice\r\nFrom\r\n From indented\r\n"), std::string::npos);
    const auto back = ReadMboxrd(inbox);
    // The inbox holds the first and third messages in save order; the LF-only message comes back
    // from the other file with its LF line ends intact.
    ASSERT_EQ(back.size(), 2u);
    EXPECT_EQ(back[0], messages[0]);
    EXPECT_EQ(back[1], messages[2]);
    const auto sent = ReadMboxrd(ReadFile(dir + "/已发送邮件.mbox"));
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], messages[1]);
    // A second save never touches the first one's files.
    SaveJobResult again = RunMboxSaveJob({recs[0]}, {u"收件箱"}, dir, &src, nullptr, &stop);
    // An existing file name is not reused: the second job writes under a _1 suffix and leaves the
    // first file unchanged.
    EXPECT_EQ(again.files[0], "收件箱_1.mbox");
    EXPECT_EQ(ReadFile(dir + "/收件箱.mbox"), inbox);
}

TEST(MboxTest, CorpusMessagesComeBackExactly)
{
    const std::string dir = std::string(VELLOX_TEST_DATA) + "/mail";
    std::string mbox;
    std::vector<std::string> originals;
    tagMailItem rec;
    // The envelope takes the address from inside the angle brackets, and a date that cannot be
    // parsed gives the epoch time in asctime form.
    rec.SetFromText(u"\"Someone\" <someone@example.org>");
    rec.SetDate("not a date");
    for (const auto& name : ListDir(dir)) {
        if (name.size() < 4 || name.substr(name.size() - 4) != ".eml")
            continue;
        std::string m = ReadFile(dir + "/" + name);
        if (m.empty() || m.back() != '\n')
            continue; // a message is stored with its last line end; one without cannot come back exactly
        originals.push_back(m);
        // Each entry is envelope, quoted message and one extra line end; ReadMboxrd must take that
        // line end back off to return the originals exactly.
        mbox += MboxEnvelope(rec) + MboxrdQuote(m) + "\n";
    }
    ASSERT_GT(originals.size(), 5u);
    EXPECT_EQ(MboxEnvelope(rec), "From someone@example.org Thu Jan  1 00:00:00 1970\n");
    EXPECT_EQ(ReadMboxrd(mbox), originals);
}
