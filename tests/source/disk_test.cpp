/*
 * Tests CDisk, which resolves a source string to a device or file path, opens it read-only and
 * serves it as 512-byte sectors. The tests check the sector count and the zero padding of a
 * partial last sector, read failures past the end, open errors, reopening and block devices. They
 * also check that a scan plus ReReadMessage recovers a message in the last partial sector without
 * changing the file. FormatSourceCaption is tested with sector counts shown in binary units.
 */
#include "export/reread.h"
#include "scan/scanrun.h"
#include "source/disk.h"
#include "source/sourcelist.h"
#include "support.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

using namespace vellox;
using namespace vellox::test;

namespace {

// Writes the bytes in binary mode under the test temp directory and returns the path. A repeated
// name overwrites the earlier file.
std::string TempFile(const std::string& name, const std::string& bytes)
{
    std::string path = ::testing::TempDir() + "vellox_disk_" + name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

} // namespace

TEST(DiskTest, RefusedSourceStrings)
{
    struct Case {
        const char* source;
        bool refused;
    } cases[] = {{"", true}, {"ab", true}, {"C:", false}, {"HDx", true}, {"hd9999", false}};
    for (const auto& c : cases) {
        std::string error;
        const std::string path = CDisk::ResolvePath(c.source, &error);
        if (c.refused)
            EXPECT_TRUE(path.empty()) << c.source;
        else
            EXPECT_FALSE(path.empty() && error.empty()) << c.source;
    }
    // A bare kernel name gets the /dev/ prefix. A path with a directory part is kept as given.
    EXPECT_EQ(CDisk::ResolvePath("sdb1"), "/dev/sdb1");
    EXPECT_EQ(CDisk::ResolvePath("./x.img"), "./x.img");
    // Five characters beginning with HD are a device name, not a disk number.
    EXPECT_EQ(CDisk::ResolvePath("HD123"), "/dev/HD123");
}

TEST(DiskTest, LastPartialSectorCountsAndReadsZeroPadded)
{
    std::string bytes(1000, 'x');
    bytes[0] = 'A';
    bytes[512] = 'B';
    const std::string path = TempFile("1000", bytes);
    CDisk d;
    ASSERT_TRUE(d.Open(path)) << d.LastError();
    EXPECT_EQ(d.GetSizeBytes(), 1000u);
    // 1000 bytes round up to two sectors.
    EXPECT_EQ(d.GetSectorCount(), 2u);
    EXPECT_EQ(d.ImageFormat(), "raw");
    char buf[1024];
    std::memset(buf, '?', sizeof buf);
    ASSERT_TRUE(d.ReadSectors(buf, 512, 1));
    // Sector 1 holds bytes 512 to 999, which is 488 bytes, and is padded with 24 zeros to 512.
    EXPECT_EQ(std::string(buf, 512), "B" + std::string(487, 'x') + std::string(24, '\0'));
    ASSERT_TRUE(d.ReadSectors(buf, 1024, 0));
    EXPECT_EQ(std::string(buf, 1024), bytes + std::string(24, '\0'));
    // A read that runs past the last sector fails, after filling what there is.
    std::memset(buf, '?', sizeof buf);
    // Two sectors from sector 1 reach past the count of 2. The read still fills 488 real bytes and
    // zeros up to 1024, which is the 536 zero bytes checked below.
    EXPECT_FALSE(d.ReadSectors(buf, 1024, 1));
    EXPECT_EQ(buf[0], 'B');
    EXPECT_EQ(std::string(buf + 488, 536), std::string(536, '\0'));
    EXPECT_FALSE(d.ReadSectors(buf, 512, 2));
    EXPECT_FALSE(d.ReadSectors(buf, 512, 3));
    d.Close();
    // After Close, the count and the format are reset and every read fails.
    EXPECT_EQ(d.GetSectorCount(), 0u);
    EXPECT_EQ(d.ImageFormat(), "");
    EXPECT_FALSE(d.ReadSectors(buf, 512, 0));
    // The source is read, never written.
    EXPECT_EQ(ReadFile(path), bytes);
}

TEST(DiskTest, MessageInTheLastPartialSectorIsFound)
{
    // The message starts at sector 8 and ends the file inside that sector, which the file does not fill.
    const std::string message = SimpleMessage("tail end", "The last words.\r\n");
    // The message must fit inside sector 8, so the file ends partway through that sector.
    ASSERT_LT(message.size(), 512u);
    std::string image(4096, '\0');
    Plant(image, 4096, message);
    const std::string path = TempFile("tail", image);
    const std::string before = ReadFile(path);
    CDisk d;
    ASSERT_TRUE(d.Open(path));
    RecordingHost host;
    ScanContext ctx;
    const ScanSummary s = RunScan(ctx, d, host);
    EXPECT_EQ(s.failedPieces, 0u);
    ASSERT_EQ(ctx.Records().All().size(), 1u);
    ByteString text;
    // Re-reads the record's bytes from the disk, and the result must match the planted message
    // byte for byte.
    ASSERT_TRUE(ReReadMessage(*ctx.Records().All()[0], &d, nullptr, text));
    EXPECT_EQ(text, message);
    EXPECT_EQ(ReadFile(path), before);
}

TEST(DiskTest, ReadOnlyFileOpensAndIsNeverOpenedForWriting)
{
    const std::string path = TempFile("ro", std::string(4096, 'r'));
    ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
    CDisk d;
    ASSERT_TRUE(d.Open(path)) << d.LastError();
    EXPECT_EQ(d.GetSectorCount(), 8u);
    // The descriptor's access mode is read-only.
    bool checked = false;
    // Walks this process's descriptors from 3 upward through /proc/self/fd to find the one that
    // points at the file.
    for (int fd = 3; fd < 1024; ++fd) {
        char link[64], target[4096];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        ssize_t n = ::readlink(link, target, sizeof target - 1);
        if (n <= 0)
            continue;
        target[n] = 0;
        if (std::string(target) == path) {
            EXPECT_EQ(::fcntl(fd, F_GETFL) & O_ACCMODE, O_RDONLY);
            checked = true;
        }
    }
    EXPECT_TRUE(checked);
}

TEST(DiskTest, OpenFailuresGiveAReason)
{
    CDisk d;
    EXPECT_FALSE(d.Open("/nonexistent/vellox.img"));
    EXPECT_NE(d.LastError().find("No such file"), std::string::npos) << d.LastError();
    // Opening a directory fails with a reason that mentions a directory.
    EXPECT_FALSE(d.Open(::testing::TempDir()));
    EXPECT_NE(d.LastError().find("directory"), std::string::npos) << d.LastError();
    EXPECT_FALSE(d.IsOpen());
}

TEST(DiskTest, ReopeningClosesTheFirstSource)
{
    const std::string a = TempFile("a", std::string(2048, 'a'));
    const std::string b = TempFile("b", std::string(1024, 'b'));
    CDisk d;
    ASSERT_TRUE(d.Open(a));
    ASSERT_TRUE(d.Open(b));
    // The second file has 1024 bytes, which is 2 sectors, and sector 1 is read from it, not from
    // the first file.
    EXPECT_EQ(d.GetSectorCount(), 2u);
    char buf[512];
    ASSERT_TRUE(d.ReadSectors(buf, 512, 1));
    EXPECT_EQ(buf[0], 'b');
}

TEST(DiskTest, EmptyFileOpensWithZeroSectors)
{
    const std::string path = TempFile("empty", "");
    CDisk d;
    ASSERT_TRUE(d.Open(path));
    EXPECT_EQ(d.GetSectorCount(), 0u);
}

TEST(DiskTest, BlockDeviceWhereAvailable)
{
    // A loop device needs root and a free loop node; skip cleanly otherwise.
    if (::geteuid() != 0 || ::access("/dev/loop-control", W_OK) != 0)
        GTEST_SKIP() << "no loop devices here";
    const std::string path = TempFile("loop", std::string(64 * 1024, 'L'));
    // Attaches the file to a free loop device read-only and prints the device path.
    FILE* p = ::popen(("losetup --find --show --read-only " + path + " 2>/dev/null").c_str(), "r");
    if (!p)
        GTEST_SKIP() << "losetup unavailable";
    char dev[256] = {};
    bool got = std::fgets(dev, sizeof dev, p) != nullptr;
    ::pclose(p);
    if (!got)
        GTEST_SKIP() << "losetup could not attach a device";
    std::string device = dev;
    // Strips the newline that losetup prints after the path.
    device.erase(device.find_last_not_of("\n") + 1);
    {
        CDisk d;
        ASSERT_TRUE(d.Open(device)) << d.LastError();
        // 64 KiB / 512 gives 128 sectors, so sector 127 is the last.
        EXPECT_EQ(d.GetSectorCount(), 128u);
        char buf[512];
        ASSERT_TRUE(d.ReadSectors(buf, 512, 127));
        EXPECT_EQ(buf[511], 'L');
        // The kernel name alone opens it too, as a partition would be.
        CDisk byName;
        // substr(5) drops the leading "/dev/".
        EXPECT_TRUE(byName.Open(device.substr(5))) << byName.LastError();
    }
    std::system(("losetup -d " + device).c_str());
}

TEST(SourceListTest, CaptionSizes)
{
    // The count is in 512-byte sectors: 976771072 * 512 bytes / 2^30 ≈ 465.76 G.
    EXPECT_EQ(FormatSourceCaption("C:  [DATA]", 976771072ull), "C:  [DATA]  (465.76G)");
    // 2091008 * 512 / 2^20 is exactly 1021.00 M. One more sector is already shown in G, as 1.00.
    EXPECT_EQ(FormatSourceCaption("x", 2091008ull), "x  (1021.00M)");
    EXPECT_EQ(FormatSourceCaption("x", 2091009ull), "x  (1.00G)");
    // Sources beyond 2 TiB print in full.
    EXPECT_EQ(FormatSourceCaption("HD0", 8ull * 1024 * 1024 * 1024 * 2), "HD0  (8192.00G)");
}
