// The image containers, each made at test time from the same small raw image by the tool that writes
// that format, must give the same records and the same .eml files as the raw image itself; damage reads
// as zeros and is reported; hostile containers give a reason or a bounded source, never a crash.
#include "mime/codepage.h"
#include "export/savejob.h"
#include "mime/charset.h"
#include "scan/scanrun.h"
#include "source/disk.h"
#include "source/imagelayer.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <map>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

using namespace vellox;
using namespace vellox::test;

namespace {

bool HaveTool(const std::string& tool)
{
    return std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) == 0;
}

bool RunCommand(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The work folder of this test process, with the demo image in it.
// Each test runs in a process of its own, so the folder goes when the process ends.
const std::string& WorkDir()
{
    struct Folder {
        std::string path;
        Folder() : path(::testing::TempDir() + "vellox_formats_" + std::to_string(::getpid()))
        {
            RunCommand("rm -rf '" + path + "'");
            ::mkdir(path.c_str(), 0755);
        }
        ~Folder() { RunCommand("rm -rf '" + path + "'"); }
    };
    static const Folder dir;
    return dir.path;
}

std::string MakeDemo(const std::string& name, int copies)
{
    const std::string p = WorkDir() + "/" + name;
    RunCommand(std::string("'") + VELLOX_MAKE_DEMO + "' '" + p + "' --copies " + std::to_string(copies) + " --noise-mib 0");
    return p;
}

// The message set three times back to back: 30 messages, close enough together that the cuts of a
// three-piece split fall inside messages.
const std::string& DemoImage()
{
    static const std::string path = MakeDemo("demo.img", 3);
    return path;
}

// Six times: 60 messages over three pieces of 64 KiB, the unit in which a scan reads, so that damage in
// one piece leaves whole pieces untouched.
const std::string& LargerDemoImage()
{
    static const std::string path = MakeDemo("demo6.img", 6);
    return path;
}

// A fresh folder for one case.
std::string CaseDir(const std::string& name)
{
    const std::string d = WorkDir() + "/" + name;
    RunCommand("rm -rf '" + d + "'");
    ::mkdir(d.c_str(), 0755);
    return d;
}

struct Found {
    std::string key;  // where the record starts and its header fields
    std::string eml;  // the saved file's bytes
    uint64_t start = 0; // byte offset on the source
};

struct Harvest {
    bool opened = false;
    std::string error;
    std::string format;
    uint64_t sectors = 0;
    uint64_t failedPieces = 0;
    std::vector<Found> records;
};

// Scans `path` through CDisk and saves every record as .eml through the same open source.
Harvest ScanAndSave(const std::string& path, const std::string& outDir)
{
    InitEncodeTypes();
    Harvest h;
    CDisk disk;
    h.opened = disk.Open(path);
    h.error = disk.LastError();
    if (!h.opened)
        return h;
    h.format = disk.ImageFormat();
    h.sectors = disk.GetSectorCount();
    RecordingHost host;
    ScanContext ctx;
    const ScanSummary s = RunScan(ctx, disk, host);
    h.failedPieces = s.failedPieces;
    const auto recs = ctx.Records().All();
    RunCommand("rm -rf '" + outDir + "'");
    std::atomic<int> stop{0};
    const SaveJobResult saved = RunSaveJob(recs, outDir, kSaveEml, &disk, nullptr, &stop);
    for (size_t i = 0; i < recs.size(); ++i) {
        Found f;
        f.start = recs[i]->StartByte();
        f.key = std::to_string(f.start) + "|" + ToUtf8(recs[i]->FromText()) + "|" + ToUtf8(recs[i]->ToText()) + "|" + ToUtf8(recs[i]->SubjectText()) +
                "|" + recs[i]->Date();
        if (i < saved.files.size() && !saved.files[i].empty())
            f.eml = ReadFile(outDir + "/" + saved.files[i]);
        h.records.push_back(f);
    }
    return h;
}

const Harvest& ReferenceHarvest(const std::string& image)
{
    static std::map<std::string, Harvest> cache;
    auto it = cache.find(image);
    if (it == cache.end())
        it = cache.emplace(image, ScanAndSave(image, image + ".out")).first;
    return it->second;
}

const Harvest& RawHarvest()
{
    return ReferenceHarvest(DemoImage());
}

// Where each message lies in the raw image as one run of bytes: [start, end). Messages stored in
// mailbox blocks are not one run and are left out.
std::vector<std::pair<uint64_t, uint64_t>> ContiguousMessages()
{
    const std::string image = ReadFile(DemoImage());
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto& r : RawHarvest().records)
        if (!r.eml.empty() && image.compare(r.start, r.eml.size(), r.eml) == 0)
            spans.push_back({r.start, r.start + r.eml.size()});
    return spans;
}

// A piece size for a three-piece split whose two cuts both fall inside messages.
uint64_t PieceSizeCuttingMessages()
{
    const uint64_t size = ReadFile(DemoImage()).size();
    const auto spans = ContiguousMessages();
    auto inside = [&](uint64_t cut) {
        for (const auto& [b, e] : spans)
            if (b + 16 < cut && cut + 16 < e)
                return true;
        return false;
    };
    for (uint64_t p = size / 3 + 1; p < size / 2; ++p)
        if (inside(p) && inside(2 * p))
            return p;
    return 0;
}

// Writes the demo image as pieces name.001, name.002, ... of `pieceSize` bytes; returns the first.
std::string WriteSplit(const std::string& dir, uint64_t pieceSize, const std::string& from)
{
    const std::string image = ReadFile(from);
    int n = 0;
    for (uint64_t at = 0; at < image.size(); at += pieceSize) {
        char name[32];
        std::snprintf(name, sizeof name, "/disk.%03d", ++n);
        WriteFile(dir + name, image.substr(at, pieceSize));
    }
    return dir + "/disk.001";
}

// Every descriptor this process holds on a file inside `dir`: (path, access mode).
std::vector<std::pair<std::string, int>> OpenFilesUnder(const std::string& dir)
{
    std::vector<std::pair<std::string, int>> out;
    for (const auto& name : ListDir("/proc/self/fd")) {
        char target[4096];
        const ssize_t n = ::readlink(("/proc/self/fd/" + name).c_str(), target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        const std::string t = target;
        if (t.rfind(dir + "/", 0) == 0)
            out.push_back({t, ::fcntl(std::atoi(name.c_str()), F_GETFL) & O_ACCMODE});
    }
    return out;
}

// The contents of every file of a folder, to show that nothing in it changed.
std::map<std::string, std::string> Snapshot(const std::string& dir)
{
    std::map<std::string, std::string> m;
    for (const auto& f : ListDir(dir))
        m[f] = ReadFile(dir + "/" + f);
    return m;
}

// ---- one row per format -------------------------------------------------------------------------------

struct FormatCase {
    const char* name;
    const char* tool; // needed to make the image; the row is skipped without it
    // Makes the image in `dir` from the raw image; returns the path to open.
    std::string (*make)(const std::string& dir);
    const char* format;
};

std::string MakeRaw(const std::string& dir)
{
    WriteFile(dir + "/disk.img", ReadFile(DemoImage()));
    return dir + "/disk.img";
}

std::string MakeSplit(const std::string& dir)
{
    const uint64_t p = PieceSizeCuttingMessages();
    return p ? WriteSplit(dir, p, DemoImage()) : "";
}

std::string Ewf(const std::string& dir, const char* compression, const std::string& from = DemoImage())
{
    RunCommand("ewfacquire -u -q -c " + std::string(compression) + " -t '" + dir + "/disk' '" + from + "'");
    return dir + "/disk.E01";
}
std::string MakeEwfCompressed(const std::string& dir) { return Ewf(dir, "deflate:fast"); }
std::string MakeEwfUncompressed(const std::string& dir) { return Ewf(dir, "none"); }
// Recognised by its contents under any name.
std::string MakeEwfRenamed(const std::string& dir)
{
    ::rename(Ewf(dir, "deflate:fast").c_str(), (dir + "/evidence.bin").c_str());
    return dir + "/evidence.bin";
}

std::string MakeAff(const std::string& dir)
{
    // The converter takes the kind of its input from the name.
    const std::string raw = WorkDir() + "/aff_input.raw";
    WriteFile(raw, ReadFile(DemoImage()));
    RunCommand("affconvert -q -O'" + dir + "' '" + raw + "'");
    return dir + "/aff_input.aff";
}

std::string Qemu(const std::string& dir, const std::string& options, const std::string& name)
{
    RunCommand("qemu-img convert -f raw " + options + " '" + DemoImage() + "' '" + dir + "/" + name + "'");
    return dir + "/" + name;
}
std::string MakeVmdk(const std::string& dir) { return Qemu(dir, "-O vmdk", "disk.vmdk"); }
std::string MakeVmdkStream(const std::string& dir) { return Qemu(dir, "-O vmdk -o subformat=streamOptimized", "disk.vmdk"); }
std::string MakeVmdkFlat(const std::string& dir) { return Qemu(dir, "-O vmdk -o subformat=monolithicFlat", "disk.vmdk"); }
std::string MakeVhd(const std::string& dir) { return Qemu(dir, "-O vpc", "disk.vhd"); }
std::string MakeVhdFixed(const std::string& dir) { return Qemu(dir, "-O vpc -o subformat=fixed,force_size=on", "disk.vhd"); }
std::string MakeVhdx(const std::string& dir) { return Qemu(dir, "-O vhdx", "disk.vhdx"); }

const FormatCase kFormats[] = {
    {"raw", "", MakeRaw, "raw"},
    {"split_raw_three_pieces", "", MakeSplit, "split_raw"},
    {"ewf_compressed", "ewfacquire", MakeEwfCompressed, "ewf"},
    {"ewf_uncompressed", "ewfacquire", MakeEwfUncompressed, "ewf"},
    {"ewf_under_another_name", "ewfacquire", MakeEwfRenamed, "ewf"},
    {"aff", "affconvert", MakeAff, "aff"},
    {"vmdk_sparse", "qemu-img", MakeVmdk, "vmdk"},
    {"vmdk_stream_optimized", "qemu-img", MakeVmdkStream, "vmdk"},
    {"vmdk_descriptor_and_flat_extent", "qemu-img", MakeVmdkFlat, "vmdk"},
    {"vhd_dynamic", "qemu-img", MakeVhd, "vhd"},
    {"vhd_fixed", "qemu-img", MakeVhdFixed, "vhd"},
    {"vhdx", "qemu-img", MakeVhdx, "vhdx"},
};

class ImageFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(ImageFormatTest, SameRecordsAndEmlFilesAsTheRawImage)
{
    const FormatCase& c = GetParam();
    if (*c.tool && !HaveTool(c.tool))
        GTEST_SKIP() << c.tool << " is not installed; scripts/setup.sh installs it for the tests";
    const Harvest& raw = RawHarvest();
    ASSERT_TRUE(raw.opened) << raw.error;
    ASSERT_EQ(raw.records.size(), 30u) << "the demo image changed";

    const std::string dir = CaseDir(c.name);
    const std::string path = c.make(dir);
    ASSERT_FALSE(path.empty()) << "no piece size cuts two messages";
    const auto before = Snapshot(dir);
    ASSERT_FALSE(before.empty());

    const Harvest got = ScanAndSave(path, WorkDir() + "/out_" + c.name);
    ASSERT_TRUE(got.opened) << got.error;
    EXPECT_EQ(got.format, c.format);
    EXPECT_EQ(got.failedPieces, 0u);
    // Sector numbers are those of the disk inside the container (a dynamic VHD may round the disk up).
    EXPECT_GE(got.sectors, raw.sectors);
    ASSERT_EQ(got.records.size(), raw.records.size());
    for (size_t i = 0; i < raw.records.size(); ++i) {
        EXPECT_EQ(got.records[i].key, raw.records[i].key) << i;
        EXPECT_FALSE(got.records[i].eml.empty()) << i;
        EXPECT_TRUE(got.records[i].eml == raw.records[i].eml) << "eml " << i << " differs";
    }
    EXPECT_EQ(Snapshot(dir), before) << "the source files changed";
}

TEST_P(ImageFormatTest, SourceIsNeverOpenedForWriting)
{
    const FormatCase& c = GetParam();
    if (*c.tool && !HaveTool(c.tool))
        GTEST_SKIP() << c.tool << " is not installed; scripts/setup.sh installs it for the tests";
    const std::string dir = CaseDir(std::string(c.name) + "_ro");
    const std::string path = c.make(dir);
    ASSERT_FALSE(path.empty());
    // Read-only files, as evidence usually is: opening them must not need write access.
    for (const auto& f : ListDir(dir))
        ::chmod((dir + "/" + f).c_str(), 0444);
    CDisk disk;
    ASSERT_TRUE(disk.Open(path)) << disk.LastError();
    std::vector<char> buf(65536);
    for (uint64_t s = 0; s < disk.GetSectorCount(); s += 128)
        (void)disk.ReadSectors(buf.data(), std::min<uint64_t>(128, disk.GetSectorCount() - s) * 512, s);
    const auto open = OpenFilesUnder(dir);
    ASSERT_FALSE(open.empty()) << "no descriptor on the image while it is open";
    for (const auto& [file, mode] : open)
        EXPECT_EQ(mode, O_RDONLY) << file;
}

INSTANTIATE_TEST_SUITE_P(Formats, ImageFormatTest, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

// Examiners' images come in segment files of a fixed size (.E01, .E02, ...), found from the first.
TEST(ImageSegmentsTest, E01InSegmentsReadsAsOneDisk)
{
    if (!HaveTool("ewfacquire"))
        GTEST_SKIP() << "ewfacquire is not installed; scripts/setup.sh installs it for the tests";
    // Two message sets with 3 MiB of noise between them: several segments of 1 MiB, the smallest there is.
    const std::string image = WorkDir() + "/segmented.img";
    RunCommand(std::string("'") + VELLOX_MAKE_DEMO + "' '" + image + "' --copies 2 --noise-mib 3");
    const std::string dir = CaseDir("ewf_segments");
    ASSERT_TRUE(RunCommand("ewfacquire -u -q -c none -S 1048576 -t '" + dir + "/disk' '" + image + "'"));
    ASSERT_GE(ListDir(dir).size(), 4u);
    const Harvest& raw = ReferenceHarvest(image);
    const Harvest got = ScanAndSave(dir + "/disk.E01", WorkDir() + "/out_ewf_segments");
    ASSERT_TRUE(got.opened) << got.error;
    EXPECT_EQ(got.format, "ewf");
    EXPECT_EQ(got.sectors, raw.sectors);
    EXPECT_EQ(got.failedPieces, 0u);
    ASSERT_EQ(got.records.size(), raw.records.size());
    for (size_t i = 0; i < raw.records.size(); ++i) {
        EXPECT_EQ(got.records[i].key, raw.records[i].key) << i;
        EXPECT_TRUE(got.records[i].eml == raw.records[i].eml) << "eml " << i << " differs";
    }
}

// ---- damage -------------------------------------------------------------------------------------------

// Sectors whose reads fail, read one by one.
std::vector<uint64_t> FailedSectors(CDisk& disk)
{
    std::vector<uint64_t> failed;
    char buf[512];
    for (uint64_t s = 0; s < disk.GetSectorCount(); ++s)
        if (!disk.ReadSectors(buf, sizeof buf, s))
            failed.push_back(s);
    return failed;
}

// The whole source read in one go: damaged bytes must come back as zeros, all others as in `image`.
void ExpectZerosOnlyIn(CDisk& disk, const std::string& image, uint64_t begin, uint64_t end)
{
    std::string got(disk.GetSectorCount() * 512, 'x');
    EXPECT_FALSE(disk.ReadSectors(got.data(), got.size(), 0));
    ASSERT_GE(got.size(), image.size());
    EXPECT_EQ(got.substr(begin, end - begin), std::string(end - begin, '\0'));
    EXPECT_TRUE(got.compare(0, begin, image, 0, begin) == 0);
    EXPECT_TRUE(got.compare(end, image.size() - end, image, end) == 0);
}

// Every record of the raw image that lies clear of the pieces the scan could not read comes back whole.
// A scan reads 64 KiB pieces and scans a failed one as zeros. Messages are taken to reach twice their
// saved length past their start, which covers the block headers of those stored in mailbox blocks.
void ExpectRecordsOutsideDamage(const Harvest& got, const Harvest& raw, const std::vector<uint64_t>& failed)
{
    ASSERT_FALSE(failed.empty());
    constexpr uint64_t kPiece = 65536;
    std::set<uint64_t> badPieces;
    for (uint64_t s : failed)
        badPieces.insert(s * 512 / kPiece);
    std::map<uint64_t, const Found*> byStart;
    for (const auto& r : got.records)
        byStart[r.start] = &r;
    size_t clear = 0;
    for (const auto& r : raw.records) {
        bool touched = false;
        for (uint64_t p = r.start / kPiece; p <= (r.start + 2 * r.eml.size()) / kPiece; ++p)
            touched = touched || badPieces.count(p) > 0;
        if (touched)
            continue;
        ++clear;
        auto it = byStart.find(r.start);
        ASSERT_NE(it, byStart.end()) << "record at " << r.start << " lost";
        EXPECT_EQ(it->second->key, r.key);
        EXPECT_TRUE(it->second->eml == r.eml) << "record at " << r.start << ": " << it->second->eml.size() << " bytes, not " << r.eml.size();
    }
    EXPECT_GE(clear, 10u) << "the damage should leave whole pieces alone";
    EXPECT_LT(got.records.size(), raw.records.size() + 1);
}

TEST(ImageDamageTest, CorruptE01ChunkReadsAsZerosAndFails)
{
    if (!HaveTool("ewfacquire"))
        GTEST_SKIP() << "ewfacquire is not installed; scripts/setup.sh installs it for the tests";
    const std::string dir = CaseDir("ewf_damaged");
    const std::string path = Ewf(dir, "deflate:fast", LargerDemoImage());
    std::string bytes = ReadFile(path);
    // Chunk data fills the middle of the file, between the header sections and the chunk tables.
    bytes.replace(bytes.size() / 2, 64, std::string(64, 'X'));
    WriteFile(path, bytes);

    CDisk disk;
    ASSERT_TRUE(disk.Open(path)) << disk.LastError();
    const auto failed = FailedSectors(disk);
    // One chunk of 64 sectors.
    ASSERT_EQ(failed.size(), 64u);
    EXPECT_EQ(failed.front() % 64, 0u);
    EXPECT_EQ(failed.back() - failed.front() + 1, failed.size());
    ExpectZerosOnlyIn(disk, ReadFile(LargerDemoImage()), failed.front() * 512, (failed.back() + 1) * 512);
    disk.Close();

    const Harvest got = ScanAndSave(path, WorkDir() + "/out_ewf_damaged");
    ASSERT_TRUE(got.opened) << got.error;
    EXPECT_GE(got.failedPieces, 1u);
    ExpectRecordsOutsideDamage(got, ReferenceHarvest(LargerDemoImage()), failed);
    EXPECT_EQ(ReadFile(path), bytes) << "the source changed";
}

TEST(ImageDamageTest, MissingMiddlePieceOfASplitImageReadsAsZerosAndFails)
{
    const std::string dir = CaseDir("split_missing");
    const std::string image = ReadFile(LargerDemoImage());
    // Eight pieces, not a whole number of sectors each; the fifth lies inside the second 64 KiB.
    const uint64_t piece = 20000;
    const std::string first = WriteSplit(dir, piece, LargerDemoImage());
    ASSERT_EQ(::unlink((dir + "/disk.005").c_str()), 0);

    CDisk disk;
    ASSERT_TRUE(disk.Open(first)) << disk.LastError();
    EXPECT_EQ(disk.ImageFormat(), "split_raw");
    // The missing piece keeps its place, so every sector number stays that of the whole image.
    EXPECT_EQ(disk.GetSizeBytes(), image.size());
    const auto failed = FailedSectors(disk);
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed.front(), 4 * piece / 512);
    EXPECT_EQ(failed.back(), (5 * piece - 1) / 512);
    EXPECT_EQ(failed.size(), failed.back() - failed.front() + 1);
    ExpectZerosOnlyIn(disk, image, 4 * piece, 5 * piece);
    disk.Close();

    const Harvest got = ScanAndSave(first, WorkDir() + "/out_split_missing");
    ASSERT_TRUE(got.opened) << got.error;
    EXPECT_GE(got.failedPieces, 1u);
    ExpectRecordsOutsideDamage(got, ReferenceHarvest(LargerDemoImage()), failed);
}

// A descriptor of three flat extents cut from the raw image, written by hand as a VMDK tool would.
std::string WriteFlatVmdk(const std::string& dir, const char* middleType)
{
    const std::string image = ReadFile(DemoImage());
    const uint64_t sectors = image.size() / 512;
    const uint64_t a = sectors / 3, b = sectors / 3, c = sectors - a - b;
    WriteFile(dir + "/disk-f001.vmdk", image.substr(0, a * 512));
    WriteFile(dir + "/disk-f002.vmdk", image.substr(a * 512, b * 512));
    WriteFile(dir + "/disk-f003.vmdk", image.substr((a + b) * 512));
    const std::string descriptor = "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                                   "createType=\"twoGbMaxExtentFlat\"\n\n# Extent description\n"
                                   "RW " + std::to_string(a) + " FLAT \"disk-f001.vmdk\" 0\n"
                                   "RW " + std::to_string(b) + " " + middleType + " \"disk-f002.vmdk\"" +
                                   (std::string(middleType) == "FLAT" ? " 0" : "") + "\n"
                                   "RW " + std::to_string(c) + " FLAT \"disk-f003.vmdk\" 0\n\n"
                                   "# The Disk Data Base\n#DDB\n\nddb.adapterType = \"ide\"\n";
    WriteFile(dir + "/disk.vmdk", descriptor);
    return dir + "/disk.vmdk";
}

TEST(ImageDamageTest, MissingFlatVmdkExtentReadsAsZerosAndFails)
{
    const std::string dir = CaseDir("vmdk_missing_extent");
    const std::string path = WriteFlatVmdk(dir, "FLAT");
    {
        // Whole, the descriptor reads as the raw image does.
        CDisk disk;
        ASSERT_TRUE(disk.Open(path)) << disk.LastError();
        EXPECT_EQ(disk.ImageFormat(), "vmdk");
        EXPECT_TRUE(FailedSectors(disk).empty());
    }
    ASSERT_EQ(::unlink((dir + "/disk-f002.vmdk").c_str()), 0);
    CDisk disk;
    ASSERT_TRUE(disk.Open(path)) << disk.LastError();
    EXPECT_EQ(disk.ImageFormat(), "vmdk");
    EXPECT_EQ(disk.GetSectorCount(), RawHarvest().sectors);
    const auto failed = FailedSectors(disk);
    const uint64_t third = RawHarvest().sectors / 3;
    ASSERT_EQ(failed.size(), third);
    EXPECT_EQ(failed.front(), third);
    // The extents that are there read as the raw image.
    const std::string image = ReadFile(DemoImage());
    char buf[512];
    ASSERT_TRUE(disk.ReadSectors(buf, 512, 2 * third + 1));
    EXPECT_EQ(std::string(buf, 512), image.substr((2 * third + 1) * 512, 512));
}

TEST(ImageDamageTest, MissingSparseVmdkExtentIsNamedInTheReason)
{
    const std::string dir = CaseDir("vmdk_missing_sparse");
    const std::string path = WriteFlatVmdk(dir, "SPARSE");
    ASSERT_EQ(::unlink((dir + "/disk-f002.vmdk").c_str()), 0);
    CDisk disk;
    EXPECT_FALSE(disk.Open(path));
    EXPECT_NE(disk.LastError().find("VMDK"), std::string::npos) << disk.LastError();
    EXPECT_NE(disk.LastError().find("disk-f002.vmdk"), std::string::npos) << disk.LastError();
    EXPECT_EQ(disk.LastError().find('\n'), std::string::npos);
}

// ---- hostile containers -------------------------------------------------------------------------------

void PutBigEndian64(std::string& s, size_t at, uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        s[at + i] = static_cast<char>(v >> (56 - 8 * i));
}

// A VHD footer's checksum: the one's complement of the sum of its bytes, the checksum field left out.
void FixVhdFooterChecksum(std::string& s, size_t footer)
{
    for (int i = 0; i < 4; ++i)
        s[footer + 64 + i] = 0;
    uint32_t sum = 0;
    for (size_t i = 0; i < 512; ++i)
        sum += static_cast<unsigned char>(s[footer + i]);
    sum = ~sum;
    for (int i = 0; i < 4; ++i)
        s[footer + 64 + i] = static_cast<char>(sum >> (24 - 8 * i));
}

uint32_t Adler32(const char* data, size_t size)
{
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < size; ++i) {
        a = (a + static_cast<unsigned char>(data[i])) % 65521;
        b = (b + a) % 65521;
    }
    return (b << 16) | a;
}

struct HostileCase {
    const char* name;
    const char* tool;
    // Makes the file in `dir`; returns the path to open.
    std::string (*make)(const std::string& dir);
    const char* named; // the format the reason names, when the open is refused
};

std::string MakeVhdClaiming2To63(const std::string& dir)
{
    const std::string path = MakeVhd(dir);
    std::string s = ReadFile(path);
    // The footer, at the end and copied at the start of a dynamic disk: original and current size.
    for (size_t footer : {size_t(0), s.size() - 512}) {
        PutBigEndian64(s, footer + 40, uint64_t(1) << 63);
        PutBigEndian64(s, footer + 48, uint64_t(1) << 63);
        FixVhdFooterChecksum(s, footer);
    }
    WriteFile(path, s);
    return path;
}

std::string MakeVmdkClaiming2To63(const std::string& dir)
{
    WriteFile(dir + "/huge-flat.vmdk", ReadFile(DemoImage()));
    WriteFile(dir + "/huge.vmdk", "# Disk DescriptorFile\nversion=1\nCID=fffffffe\nparentCID=ffffffff\n"
                                  "createType=\"monolithicFlat\"\n\n# Extent description\nRW 18014398509481984 FLAT \"huge-flat.vmdk\" 0\n\n"
                                  "# The Disk Data Base\n#DDB\n\nddb.adapterType = \"ide\"\n");
    return dir + "/huge.vmdk";
}

// Every entry of the chunk tables points far behind the end of the file; the table checksums are made
// right again so that the tables are believed.
std::string MakeE01ChunkTableOutsideFile(const std::string& dir)
{
    const std::string path = Ewf(dir, "deflate:fast");
    std::string s = ReadFile(path);
    const size_t kDescriptor = 76, kTableHeader = 24;
    for (const char* type : {"table", "table2"}) {
        const std::string tag(type, std::strlen(type) + 1); // NUL-terminated section type
        for (size_t at = s.find(tag); at != std::string::npos; at = s.find(tag, at + 1)) {
            const size_t header = at + kDescriptor;
            if (header + kTableHeader > s.size())
                break;
            const uint32_t entries = static_cast<unsigned char>(s[header]) |
                                     static_cast<unsigned char>(s[header + 1]) << 8;
            const size_t first = header + kTableHeader;
            if (entries == 0 || first + 4 * entries + 4 > s.size())
                continue;
            for (uint32_t e = 0; e < entries; ++e)
                for (int i = 0; i < 4; ++i)
                    s[first + 4 * e + i] = static_cast<char>(i == 3 ? 0x7f : 0xf0);
            const uint32_t sum = Adler32(s.data() + first, 4 * entries);
            for (int i = 0; i < 4; ++i)
                s[first + 4 * entries + i] = static_cast<char>(sum >> (8 * i));
        }
    }
    WriteFile(path, s);
    return path;
}

std::string MakeEwfSignatureOnly(const std::string& dir)
{
    WriteFile(dir + "/fake.E01", std::string("EVF\x09\x0d\x0a\xff\x00", 8) + std::string(4096, 'g'));
    return dir + "/fake.E01";
}

std::string MakeTruncatedVmdk(const std::string& dir)
{
    const std::string path = MakeVmdk(dir);
    WriteFile(path, ReadFile(path).substr(0, 1024));
    return path;
}

std::string MakeAffSignatureOnly(const std::string& dir)
{
    WriteFile(dir + "/fake.aff", std::string("AFF10\r\n\0", 8) + std::string(600, '\xff'));
    return dir + "/fake.aff";
}

// Ten thousand pieces of one sector each.
std::string MakeTenThousandPieces(const std::string& dir)
{
    for (int i = 1; i <= 10000; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "/many.%05d", i);
        WriteFile(dir + name, std::string(512, static_cast<char>('a' + i % 26)));
    }
    return dir + "/many.00001";
}

const HostileCase kHostile[] = {
    {"vhd_claiming_2_to_63_bytes", "qemu-img", MakeVhdClaiming2To63, "VHD"},
    {"vmdk_claiming_2_to_63_bytes", "", MakeVmdkClaiming2To63, "VMDK"},
    {"e01_chunk_table_outside_the_file", "ewfacquire", MakeE01ChunkTableOutsideFile, "Expert Witness"},
    {"e01_signature_and_garbage", "", MakeEwfSignatureOnly, "Expert Witness"},
    {"aff_signature_and_garbage", "", MakeAffSignatureOnly, "AFF"},
    {"vmdk_cut_after_its_header", "qemu-img", MakeTruncatedVmdk, "VMDK"},
    {"split_image_of_10000_pieces", "", MakeTenThousandPieces, "split raw"},
};

class HostileImageTest : public ::testing::TestWithParam<HostileCase> {};

// Either a one-line reason that names the format, or an open source of a plausible size that reads to
// its end with a bounded number of descriptors.
TEST_P(HostileImageTest, ClearReasonOrBoundedSource)
{
    const HostileCase& c = GetParam();
    if (*c.tool && !HaveTool(c.tool))
        GTEST_SKIP() << c.tool << " is not installed; scripts/setup.sh installs it for the tests";
    const std::string dir = CaseDir(c.name);
    const std::string path = c.make(dir);
    CDisk disk;
    if (!disk.Open(path)) {
        EXPECT_NE(disk.LastError().find(c.named), std::string::npos) << disk.LastError();
        EXPECT_EQ(disk.LastError().find('\n'), std::string::npos) << disk.LastError();
        // The path, the format and the library's innermost reason, not its whole chain of calls.
        EXPECT_LT(disk.LastError().size(), path.size() + 200) << disk.LastError();
        EXPECT_FALSE(disk.IsOpen());
        return;
    }
    EXPECT_LE(disk.GetSizeBytes(), kMaxMediaBytes);
    uint64_t files = 0;
    for (const auto& f : ListDir(dir)) {
        struct stat st {};
        ::stat((dir + "/" + f).c_str(), &st);
        files += static_cast<uint64_t>(st.st_size);
    }
    // Nothing here holds more than its files, give or take the rounding of a disk size.
    EXPECT_LE(disk.GetSizeBytes(), files + (64u << 20)) << disk.ImageFormat();
    std::vector<char> buf(65536);
    for (uint64_t s = 0; s < disk.GetSectorCount(); s += 128)
        (void)disk.ReadSectors(buf.data(), std::min<uint64_t>(128, disk.GetSectorCount() - s) * 512, s);
    EXPECT_LT(OpenFilesUnder(dir).size(), 100u);
}

INSTANTIATE_TEST_SUITE_P(Hostile, HostileImageTest, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostileImageTest, TenThousandPiecesReadAsOneImage)
{
    const std::string dir = CaseDir("many_pieces");
    const std::string first = MakeTenThousandPieces(dir);
    CDisk disk;
    ASSERT_TRUE(disk.Open(first)) << disk.LastError();
    EXPECT_EQ(disk.ImageFormat(), "split_raw");
    EXPECT_EQ(disk.GetSectorCount(), 10000u);
    char buf[1024];
    // Across the cut between the last two pieces.
    ASSERT_TRUE(disk.ReadSectors(buf, sizeof buf, 9998));
    EXPECT_EQ(buf[0], static_cast<char>('a' + 9999 % 26));
    EXPECT_EQ(buf[512], static_cast<char>('a' + 10000 % 26));
    EXPECT_LT(OpenFilesUnder(dir).size(), 100u);
}

} // namespace
