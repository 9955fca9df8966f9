// Where each message lies: file-system images made at test time (mke2fs -d, debugfs, mtools, mkntfs and
// ntfscp, sfdisk; nothing is mounted), scanned whole, and each record's place checked field by field:
// partition, path, inode, state, offset in the file, whether it spans files, and the end a whole file
// gives. Hostile rows (run lists that loop or point past the image, a tree 10,000 directories deep) end
// with a one-line error for their partition and the records intact.
#include "export/reread.h"
#include "mime/charset.h"
#include "mime/codepage.h"
#include "scan/scanrun.h"
#include "source/disk.h"
#include "source/fsindex.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

using namespace vellox;
using namespace vellox::test;

namespace {

bool HaveTool(const std::string& tool)
{
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

void Shell(const std::string& command)
{
    ASSERT_EQ(std::system((command + " >/dev/null 2>&1").c_str()), 0) << command;
}

std::string Output(const std::string& command)
{
    std::string out;
    if (FILE* p = ::popen((command + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
            out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `bytes` into the image at `offset`, as damage or an old file's leftovers would lie there.
void Patch(const std::string& image, uint64_t offset, const std::string& bytes)
{
    std::FILE* f = std::fopen(image.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, static_cast<long>(offset), SEEK_SET);
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
}

std::string Message(const std::string& subject, const std::string& above = "")
{
    return above + "Received: from mx.example.org by mail.example.net; Mon, 1 Jan 2024 10:00:00 +0800\r\n"
                   "From: Sender <sender@example.org>\r\nTo: Reader <reader@example.net>\r\n"
                   "Date: Mon, 1 Jan 2024 10:00:00 +0800\r\nSubject: " +
           subject + "\r\nMessage-ID: <" + subject + "@example.org>\r\n\r\nA line of text.\r\n";
}

// ext inode of a path, from debugfs.
uint64_t ExtInode(const std::string& image, const std::string& path)
{
    std::smatch m;
    const std::string out = Output("debugfs -R 'stat \"" + path + "\"' '" + image + "'");
    if (!std::regex_search(out, m, std::regex("Inode: ([0-9]+)")))
        return 0;
    return std::stoull(m[1]);
}

// First block of an ext file, from debugfs ("(0):1234" or "(0-2):1234-1236").
uint64_t ExtFirstBlock(const std::string& image, const std::string& path)
{
    std::smatch m;
    const std::string out = Output("debugfs -R 'stat \"" + path + "\"' '" + image + "'");
    if (!std::regex_search(out, m, std::regex("\\(0[-0-9]*\\):([0-9]+)")))
        return 0;
    return std::stoull(m[1]);
}

// What a row expects of the record whose subject it names.
struct Expect {
    std::string image;
    std::string subject;
    bool located = true;          // the record has a place at all
    uint32_t partition = 1;
    std::string path;
    bool hasInode = false;
    uint64_t inode = 0;           // 0: any inode, when hasInode
    FsState state = FsState::kAllocated;
    uint64_t offsetInFile = 0;    // of the message's first byte, when it lies in a file
    uint64_t offsetTolerance = 0; // bytes the offset may lie beyond that
    bool spans = false;
    std::string wholeFile;        // when set: the message is this whole file, and ends with it
    size_t partitions = 1;
    std::string partitionError;   // a part of the error one partition reports
    std::string reason;           // a part of the index's reason when nothing applies
};

using Builder = std::function<void(const std::string& dir, Expect& e)>;

struct Row {
    const char* name;
    std::vector<std::string> tools;
    Builder build;
};

std::string MakeExt(const std::string& dir, const std::string& tree, const char* size, const char* extra = "")
{
    const std::string image = dir + "/ext.img";
    Shell("truncate -s " + std::string(size) + " '" + image + "'");
    Shell("mke2fs -q -F -t ext4 -b 1024 " + std::string(extra) + " -d '" + tree + "' '" + image + "'");
    return image;
}

// A live .eml file with header lines above its trace line, and text in its cluster's slack that would
// lengthen a single-part message if the file's size did not end it.
void LiveEml(const std::string& dir, Expect& e)
{
    const std::string above = "Return-Path: <sender@example.org>\r\n";
    const std::string msg = Message("live eml", above);
    Shell("mkdir -p '" + dir + "/t/mail/inbox'");
    WriteFile(dir + "/t/mail/inbox/a.eml", msg);
    e.image = MakeExt(dir, dir + "/t", "8M");
    const uint64_t block = ExtFirstBlock(e.image, "/mail/inbox/a.eml");
    ASSERT_GT(block, 0u);
    Patch(e.image, block * 1024 + msg.size(), "more text that a file of the disk left here\r\n");
    e.subject = "live eml";
    e.path = "/mail/inbox/a.eml";
    e.hasInode = true;
    e.inode = ExtInode(e.image, "/mail/inbox/a.eml");
    e.offsetInFile = 0;
    e.wholeFile = msg;
}

// A .dbx file written, then deleted: its chain's record names the file of its first block.
void DeletedDbx(const std::string& dir, Expect& e)
{
    std::string body;
    for (int i = 0; i < 40; ++i)
        body += "Line " + std::to_string(i) + " of a message long enough for two blocks.\r\n";
    const std::string msg = Message("deleted dbx") + body;
    Shell("mkdir -p '" + dir + "/t/oe'");
    WriteFile(dir + "/t/oe/Inbox.dbx", std::string(0x1000, '\0') + DbxBlocks(msg));
    e.image = MakeExt(dir, dir + "/t", "8M");
    e.inode = ExtInode(e.image, "/oe/Inbox.dbx");
    Shell("debugfs -w -R 'rm /oe/Inbox.dbx' '" + e.image + "'");
    e.subject = "deleted dbx";
    e.hasInode = true;
    e.state = FsState::kDeleted;
    // The deleted entry keeps its name in the directory block.
    e.path = "/oe/Inbox.dbx";
    // The first block: its header, or its data 16 bytes further, as the extent names it.
    e.offsetInFile = 0x1000;
    e.offsetTolerance = 16;
}

// A .box file whose last cluster's slack holds the start of an older message.
void BoxSlack(const std::string& dir, Expect& e)
{
    Shell("mkdir -p '" + dir + "/t/Foxmail'");
    WriteFile(dir + "/t/Foxmail/in.box", std::string(600, 'b'));
    e.image = MakeExt(dir, dir + "/t", "8M");
    const uint64_t block = ExtFirstBlock(e.image, "/Foxmail/in.box");
    ASSERT_GT(block, 0u);
    Patch(e.image, block * 1024 + 640, Message("box slack").substr(0, 380));
    e.subject = "box slack";
    e.path = "/Foxmail/in.box";
    e.hasInode = true;
    e.inode = ExtInode(e.image, "/Foxmail/in.box");
    e.state = FsState::kSlack;
    e.offsetInFile = 640;
}

// A message in a block no file holds.
void Unallocated(const std::string& dir, Expect& e)
{
    Shell("mkdir -p '" + dir + "/t'");
    e.image = MakeExt(dir, dir + "/t", "8M");
    Patch(e.image, 8 * 1024 * 1024 - 20 * 1024, Message("unallocated"));
    e.subject = "unallocated";
    e.state = FsState::kUnallocated;
}

// FAT with 512-byte clusters: the first file ends with a message's start, the next file's clusters,
// right behind, hold the rest.
void SpansFiles(const std::string& dir, Expect& e)
{
    const std::string msg = Message("spans files");
    const std::string a = std::string(1024 - 100 - 2, 'a') + "\r\n" + msg.substr(0, 100);
    e.image = dir + "/fat.img";
    WriteFile(dir + "/A.TXT", a);
    WriteFile(dir + "/B.TXT", msg.substr(100));
    Shell("truncate -s 20M '" + e.image + "'");
    Shell("mformat -i '" + e.image + "' -c 1 ::");
    Shell("mcopy -i '" + e.image + "' '" + dir + "/A.TXT' ::/A.TXT");
    Shell("mcopy -i '" + e.image + "' '" + dir + "/B.TXT' ::/B.TXT");
    e.subject = "spans files";
    e.path = "/A.TXT";
    e.hasInode = true;
    e.offsetInFile = 1024 - 100;
    e.spans = true;
}

// Two partitions under an MBR or a GPT; the message is in the second one's FAT.
void TwoPartitions(const std::string& dir, Expect& e, const char* label)
{
    const std::string msg = Message("two partitions");
    e.image = dir + "/disk.img";
    WriteFile(dir + "/in.eml", msg);
    Shell("truncate -s 24M '" + e.image + "'");
    Shell("printf 'label: " + std::string(label) + "\\nstart=2048, size=16384\\nstart=20480, size=20480\\n' | sfdisk -q '" +
        e.image + "'");
    const std::string second = "'" + e.image + "@@" + std::to_string(20480 * 512) + "'";
    Shell("mformat -i '" + e.image + "@@" + std::to_string(2048 * 512) + "' ::");
    Shell("mformat -i " + second + " -c 4 ::");
    Shell("mmd -i " + second + " ::/mail");
    Shell("mcopy -i " + second + " '" + dir + "/in.eml' ::/mail/in.eml");
    e.subject = "two partitions";
    e.partition = 2;
    e.partitions = 2;
    e.path = "/mail/in.eml";
    e.hasInode = true;
    e.wholeFile = msg;
}

// A deleted file with a long name on FAT: the name survives in its directory entries.
void FatDeletedLongName(const std::string& dir, Expect& e)
{
    e.image = dir + "/fat.img";
    WriteFile(dir + "/Long File Name Message.eml", Message("fat deleted"));
    Shell("truncate -s 8M '" + e.image + "'");
    Shell("mformat -i '" + e.image + "' -c 8 ::");
    Shell("mcopy -i '" + e.image + "' '" + dir + "/Long File Name Message.eml' ::/");
    Shell("mdel -i '" + e.image + "' '::/Long File Name Message.eml'");
    e.subject = "fat deleted";
    e.path = "/Long File Name Message.eml";
    e.hasInode = true;
    e.state = FsState::kDeleted;
    e.wholeFile = Message("fat deleted");
}

// An NTFS file small enough to live in its MFT record.
void NtfsResident(const std::string& dir, Expect& e)
{
    e.image = dir + "/ntfs.img";
    const std::string msg = Message("resident");
    WriteFile(dir + "/small.eml", msg);
    Shell("truncate -s 16M '" + e.image + "'");
    Shell("mkntfs -q -F -f '" + e.image + "'");
    Shell("ntfscp -f '" + e.image + "' '" + dir + "/small.eml' /small.eml");
    e.subject = "resident";
    e.path = "/small.eml";
    e.hasInode = true;
    e.state = FsState::kMetadata;
}

// Hostile: a file whose extent points far past the image; the message's own file is still placed.
void RunPastImage(const std::string& dir, Expect& e)
{
    Shell("mkdir -p '" + dir + "/t'");
    WriteFile(dir + "/t/a.eml", Message("past image"));
    WriteFile(dir + "/t/pad.txt", std::string(3000, 'x'));
    e.image = MakeExt(dir, dir + "/t", "8M");
    // i_block[5] is the first extent's start block (low 32 bits).
    Shell("debugfs -w -R 'sif /pad.txt block[5] 4000000' '" + e.image + "'");
    e.subject = "past image";
    e.path = "/a.eml";
    e.hasInode = true;
    e.inode = ExtInode(e.image, "/a.eml");
    e.wholeFile = Message("past image");
    e.partitionError = "point outside the file system";
}

// Hostile: a FAT chain that loops back on itself.
void FatLoop(const std::string& dir, Expect& e)
{
    e.image = dir + "/fat.img";
    WriteFile(dir + "/PAD.TXT", std::string(3000, 'y'));
    WriteFile(dir + "/A.EML", Message("fat loop"));
    Shell("truncate -s 20M '" + e.image + "'");
    Shell("mformat -i '" + e.image + "' -c 1 ::");
    Shell("mcopy -i '" + e.image + "' '" + dir + "/PAD.TXT' ::/PAD.TXT");
    Shell("mcopy -i '" + e.image + "' '" + dir + "/A.EML' ::/A.EML");
    // FAT16 boot sector: bytes per sector, reserved sectors, FAT count, sectors per FAT. PAD.TXT begins at
    // cluster 2; its second cluster's entry is pointed back at the first, in both FATs.
    const std::string boot = ReadFile(e.image).substr(0, 512);
    auto le16 = [&](size_t at) { return uint32_t(uint8_t(boot[at])) | uint32_t(uint8_t(boot[at + 1])) << 8; };
    const uint32_t bps = le16(11), reserved = le16(14), fats = uint8_t(boot[16]), perFat = le16(22);
    for (uint32_t k = 0; k < fats; ++k)
        Patch(e.image, uint64_t(reserved + k * perFat) * bps + 3 * 2, std::string("\x02\x00", 2));
    e.subject = "fat loop";
    e.path = "/A.EML";
    e.hasInode = true;
    e.wholeFile = Message("fat loop");
    e.partitionError = "could not be read";
}

// Hostile: 10,000 directories, one in the next, with the message's file at the bottom.
void DeepTree(const std::string& dir, Expect& e)
{
    Shell("mkdir -p '" + dir + "/t'");
    e.image = MakeExt(dir, dir + "/t", "48M", "-N 16384");
    std::string script;
    for (int i = 0; i < 10000; ++i)
        script += "mkdir d\ncd d\n";
    WriteFile(dir + "/m.eml", Message("deep tree"));
    script += "write " + dir + "/m.eml m.eml\n"; // debugfs takes no quotes; the folder has no spaces
    WriteFile(dir + "/deep.cmd", script);
    Shell("debugfs -w -f '" + dir + "/deep.cmd' '" + e.image + "'");
    e.subject = "deep tree";
    e.path = ""; // below the depth the library follows: known by inode only
    e.hasInode = true;
    e.wholeFile = Message("deep tree");
    e.partitionError = "deeper than";
}

// A mailbox file given as the source: no partition table, no file system; records carry no place.
void MailboxFile(const std::string& dir, Expect& e)
{
    e.image = dir + "/Inbox.box";
    WriteFile(e.image, std::string(1024, 'z') + "\r\n" + Message("mailbox file"));
    e.subject = "mailbox file";
    e.located = false;
    e.partitions = 0;
    e.reason = "no partition table or file system";
}

const Row kRows[] = {
    {"eml_in_live_folder", {"mke2fs", "debugfs"}, LiveEml},
    {"dbx_deleted", {"mke2fs", "debugfs"}, DeletedDbx},
    {"box_slack", {"mke2fs", "debugfs"}, BoxSlack},
    {"unallocated", {"mke2fs"}, Unallocated},
    {"spans_two_files", {"mformat", "mcopy"}, SpansFiles},
    {"two_partitions_mbr", {"sfdisk", "mformat"}, [](const std::string& d, Expect& e) { TwoPartitions(d, e, "dos"); }},
    {"two_partitions_gpt", {"sfdisk", "mformat"}, [](const std::string& d, Expect& e) { TwoPartitions(d, e, "gpt"); }},
    {"fat_deleted_long_name", {"mformat", "mdel"}, FatDeletedLongName},
    {"ntfs_resident", {"mkntfs", "ntfscp"}, NtfsResident},
    {"hostile_run_past_image", {"mke2fs", "debugfs"}, RunPastImage},
    {"hostile_fat_loop", {"mformat", "mcopy"}, FatLoop},
    {"hostile_deep_tree", {"mke2fs", "debugfs"}, DeepTree},
    {"mailbox_file_as_source", {}, MailboxFile},
};

class FsLocationTest : public ::testing::TestWithParam<Row> {};

TEST_P(FsLocationTest, RecordSaysWhereItLies)
{
    const Row& row = GetParam();
    for (const auto& tool : row.tools)
        if (!HaveTool(tool))
            GTEST_SKIP() << tool << " is not installed; scripts/setup.sh installs it for the tests";
    const std::string dir = ::testing::TempDir() + "vellox_fs_" + row.name + "_" + std::to_string(::getpid());
    Shell("rm -rf '" + dir + "' && mkdir -p '" + dir + "'");
    Expect e;
    row.build(dir, e);
    if (HasFatalFailure())
        return;

    InitEncodeTypes();
    CDisk disk;
    ASSERT_TRUE(disk.Open(e.image)) << disk.LastError();
    RecordingHost host;
    ScanContext ctx(e.image);
    const ScanSummary sum = RunScan(ctx, disk, host);
    ASSERT_TRUE(sum.fsIndex);
    const CFsIndex& index = *sum.fsIndex;
    EXPECT_EQ(index.Partitions().size(), e.partitions);
    if (!e.reason.empty()) {
        EXPECT_FALSE(index.Applies());
        EXPECT_NE(index.Reason().find(e.reason), std::string::npos) << index.Reason();
    }
    if (!e.partitionError.empty()) {
        bool found = false;
        for (const auto& p : index.Partitions())
            found = found || p.error.find(e.partitionError) != std::string::npos;
        EXPECT_TRUE(found) << "no partition reports \"" << e.partitionError << "\"";
    }

    // The records are intact whatever the file systems hold: the message is listed and read whole.
    tagMailItem* rec = nullptr;
    for (tagMailItem* r : ctx.Records().All())
        if (ToUtf8(r->SubjectText()) == e.subject)
            rec = r;
    ASSERT_NE(rec, nullptr) << "no record of " << e.subject;
    std::string text;
    MessageExtent extent;
    ASSERT_TRUE(ReReadMessage(*rec, &disk, nullptr, text, &extent));
    ASSERT_FALSE(text.empty());

    if (!e.located) {
        EXPECT_FALSE(rec->Location().has_value());
        EXPECT_NE(extent.endRule, EndRule::kFileSize);
        Shell("rm -rf '" + dir + "'");
        return;
    }
    std::vector<std::pair<uint64_t, uint64_t>> runs;
    if (extent.dbxChain)
        for (const auto& [at, len] : extent.blocks)
            runs.emplace_back(at, len);
    else
        runs.emplace_back(extent.offset, extent.length);
    const auto where = index.LocateExtents(runs);
    ASSERT_TRUE(where.has_value());
    ASSERT_TRUE(rec->Location().has_value());
    EXPECT_EQ(where->partition, e.partition);
    EXPECT_EQ(where->path, e.path);
    EXPECT_EQ(where->hasInode, e.hasInode);
    if (e.inode) {
        EXPECT_EQ(where->inode, e.inode);
    }
    EXPECT_STREQ(FsStateName(where->state), FsStateName(e.state));
    if (e.hasInode) {
        EXPECT_GE(where->offsetInFile, e.offsetInFile);
        EXPECT_LE(where->offsetInFile, e.offsetInFile + e.offsetTolerance);
    }
    EXPECT_EQ(where->spansFiles, e.spans);
    // What the scan recorded names the same file and state (it looks at the opening trace line).
    EXPECT_EQ(rec->Location()->path, e.path);
    EXPECT_STREQ(FsStateName(rec->Location()->state), FsStateName(e.state));
    if (!e.wholeFile.empty()) {
        EXPECT_STREQ(EndRuleName(extent.endRule), "file_size");
        EXPECT_EQ(text, e.wholeFile);
    } else {
        EXPECT_NE(extent.endRule, EndRule::kFileSize);
    }
    Shell("rm -rf '" + dir + "'");
}

INSTANTIATE_TEST_SUITE_P(Images, FsLocationTest, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });

// A source with neither partition table nor file system places nothing, and says why.
TEST(FsIndex, OffsetsOfAnEmptySourceAreUnknown)
{
    MemorySource empty(std::string(64 * 1024, '\0'));
    const CFsIndex index = CFsIndex::Build(empty, 64 * 1024);
    EXPECT_FALSE(index.Applies());
    EXPECT_FALSE(index.Locate(0).has_value());
    EXPECT_FALSE(index.Reason().empty());
}

TEST(FsIndex, NoFsOptionSkipsTheWalk)
{
    InitEncodeTypes();
    std::string image = std::string(8192, '\0') + Message("no fs");
    image.resize((image.size() + 511) / 512 * 512, '\0');
    MemorySource src(image);
    RecordingHost host;
    ScanOptions noFs;
    noFs.fsLocation = false;
    ScanContext ctx("", noFs);
    const ScanSummary sum = RunScan(ctx, src, host);
    EXPECT_FALSE(sum.fsIndex);
    ASSERT_EQ(ctx.Records().Size(), 1u);
    EXPECT_FALSE(ctx.Records().At(0)->Location().has_value());
}

TEST(FsIndex, WholeFileEndOnlyForAFileThatBeginsWithTheMessage)
{
    FsLocation w;
    w.state = FsState::kAllocated;
    w.fileFirstByte = 4096;
    w.fileSize = 300;
    w.fileContiguous = 1024;
    EXPECT_EQ(WholeFileEnd(w, 4096), std::optional<uint64_t>(4396));
    EXPECT_FALSE(WholeFileEnd(w, 4097).has_value()); // the message starts inside the file
    w.fileContiguous = 200;
    EXPECT_FALSE(WholeFileEnd(w, 4096).has_value()); // the file lies in pieces
    w.fileContiguous = 1024;
    w.state = FsState::kSlack;
    EXPECT_FALSE(WholeFileEnd(w, 4096).has_value());
    w.state = FsState::kDeleted;
    EXPECT_TRUE(WholeFileEnd(w, 4096).has_value());
}

} // namespace
