/*
 * Checks the process-wide table of granted descriptors. A read-only descriptor is granted for a
 * path with a listed size, and after that every CDisk::Open of the path reads through its own
 * duplicate of it. A grant is refused, and its descriptor closed, when the descriptor is writable,
 * differs in size, or is neither a file nor a block device. Replacing a grant closes the old
 * descriptor. A grant whose path now names another file is dropped, and the path is then opened as
 * it is.
 */
#include "source/disk.h"
#include "source/grantedfd.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <unistd.h>

using namespace vellox;

namespace {

// A path that nothing on the machine has: a CDisk can open it only through a granted descriptor.
const std::string kGrantedPath = "/nonexistent/vellox-granted-sdz9";

// 1636 bytes: three sectors and 100 more, so the source rounds up to four sectors. Since 512 is
// not a multiple of 26, each sector starts at a different letter, so a sector read from the wrong
// place does not match.
std::string ImageBytes()
{
    std::string bytes(3 * 512 + 100, '\0');
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<char>('a' + i % 26);
    return bytes;
}

// Every call writes to the same file name, replacing what an earlier test left there.
std::string WriteImage(const std::string& bytes)
{
    const std::string path = ::testing::TempDir() + "vellox_granted.img";
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Any error other than EBADF counts as open, so a descriptor reads as closed only when the process
// certainly does not hold that number.
bool IsOpenDescriptor(int fd)
{
    return ::fcntl(fd, F_GETFD) >= 0 || errno != EBADF;
}

class GrantedFdTest : public ::testing::Test {
protected:
    // Grants outlive a test, so revoking them after each one keeps a grant from opening the path
    // in the next test.
    void TearDown() override { RevokeGrantedDescriptors(); }
};

} // namespace

TEST_F(GrantedFdTest, ReadOnlyDescriptorOfTheListedSizeIsReadThroughByEveryOpen)
{
    const std::string bytes = ImageBytes();
    const std::string image = WriteImage(bytes);
    std::string error;
    ASSERT_EQ(GrantDescriptor(kGrantedPath, ::open(image.c_str(), O_RDONLY), bytes.size(), error),
              GrantResult::kGranted)
        << error;

    // Two users at once (the scan and a preview), each with its own duplicate.
    CDisk scan, preview;
    ASSERT_TRUE(scan.Open(kGrantedPath)) << scan.LastError();
    ASSERT_TRUE(preview.Open(kGrantedPath)) << preview.LastError();
    EXPECT_EQ(scan.GetSizeBytes(), bytes.size());
    // The last sector holds 100 image bytes, and the rest of it reads as zeros.
    EXPECT_EQ(scan.GetSectorCount(), 4u);
    EXPECT_EQ(scan.ImageFormat(), "raw");
    std::string all(4 * 512, '?');
    ASSERT_TRUE(scan.ReadSectors(all.data(), all.size(), 0));
    EXPECT_EQ(all, bytes + std::string(4 * 512 - bytes.size(), '\0'));
    std::string second(512, '?');
    ASSERT_TRUE(preview.ReadSectors(second.data(), 512, 1));
    EXPECT_EQ(second, bytes.substr(512, 512));
    scan.Close();
    ASSERT_TRUE(preview.ReadSectors(second.data(), 512, 2)) << "closing one user must not close the other";
    EXPECT_EQ(second, bytes.substr(1024, 512));

    // Revoking ends new opens only; an open source keeps reading through its own duplicate.
    RevokeGrantedDescriptors();
    CDisk later;
    EXPECT_FALSE(later.Open(kGrantedPath));
    ASSERT_TRUE(preview.ReadSectors(second.data(), 512, 0));
    EXPECT_EQ(second, bytes.substr(0, 512));
}

TEST_F(GrantedFdTest, RefusedDescriptorsAreClosedAndNeverUsed)
{
    const std::string bytes = ImageBytes();
    const std::string image = WriteImage(bytes);
    int pipeFds[2] = {-1, -1};
    ASSERT_EQ(::pipe(pipeFds), 0);
    ::close(pipeFds[1]);
    // The sizes in the reasons follow from the 1636-byte image: one more is 1637 and a sector less
    // is 1124, so a size off by a byte or by a whole sector is refused alike.
    struct Case {
        const char* name;
        int fd;
        uint64_t expectedBytes;
        GrantResult result;
        const char* reason;
    } cases[] = {
        {"open for reading and writing", ::open(image.c_str(), O_RDWR), bytes.size(), GrantResult::kWritable,
         "open for writing"},
        {"open for writing only", ::open(image.c_str(), O_WRONLY), bytes.size(), GrantResult::kWritable,
         "open for writing"},
        {"one byte more than listed", ::open(image.c_str(), O_RDONLY), bytes.size() + 1,
         GrantResult::kSizeDiffers, "1636 bytes, not the 1637 listed"},
        {"a sector less than listed", ::open(image.c_str(), O_RDONLY), bytes.size() - 512,
         GrantResult::kSizeDiffers, "not the 1124 listed"},
        {"a pipe", pipeFds[0], 0, GrantResult::kUnusable, "neither a block device nor a file"},
        {"no descriptor", -1, bytes.size(), GrantResult::kUnusable, "no descriptor"},
    };
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(GrantDescriptor(kGrantedPath, c.fd, c.expectedBytes, error), c.result) << c.name;
        EXPECT_NE(error.find(kGrantedPath + ": "), std::string::npos) << c.name << ": " << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << c.name << ": " << error;
        // The -1 case holds no descriptor, so there is nothing to see closed.
        if (c.fd >= 0) {
            EXPECT_FALSE(IsOpenDescriptor(c.fd)) << c.name << ": a refused descriptor must be closed";
        }
        CDisk d;
        // A refused grant leaves no grant for the path, and the path itself does not exist, so
        // every open fails.
        EXPECT_FALSE(d.Open(kGrantedPath)) << c.name;
    }
}

TEST_F(GrantedFdTest, ANewGrantForThePathReplacesAndClosesTheOld)
{
    const std::string bytes = ImageBytes();
    const std::string image = WriteImage(bytes);
    const std::string other = ::testing::TempDir() + "vellox_granted_other.img";
    std::ofstream(other, std::ios::binary) << std::string(512, 'Z');
    std::string error;
    const int first = ::open(image.c_str(), O_RDONLY);
    ASSERT_EQ(GrantDescriptor(kGrantedPath, first, bytes.size(), error), GrantResult::kGranted) << error;
    ASSERT_EQ(GrantDescriptor(kGrantedPath, ::open(other.c_str(), O_RDONLY), 512, error), GrantResult::kGranted)
        << error;
    // The second grant for the same path closed the first descriptor.
    EXPECT_FALSE(IsOpenDescriptor(first));
    CDisk d;
    ASSERT_TRUE(d.Open(kGrantedPath)) << d.LastError();
    EXPECT_EQ(d.GetSizeBytes(), 512u);
    std::string sector(512, '?');
    ASSERT_TRUE(d.ReadSectors(sector.data(), 512, 0));
    EXPECT_EQ(sector, std::string(512, 'Z'));
    // Another path is not affected by this one's grant.
    CDisk elsewhere;
    EXPECT_FALSE(elsewhere.Open(kGrantedPath + "0"));
}

TEST_F(GrantedFdTest, AGrantIsDroppedWhenItsPathComesToNameSomethingElse)
{
    // The path exists and is another file than the one granted, as /dev/sdb1 is another device once one
    // stick is pulled out and another put in: the path is then opened as it is.
    const std::string bytes = ImageBytes();
    const std::string image = WriteImage(bytes);
    const std::string now = ::testing::TempDir() + "vellox_granted_now.img";
    std::ofstream(now, std::ios::binary) << std::string(1024, 'N');
    std::string error;
    const int fd = ::open(image.c_str(), O_RDONLY);
    ASSERT_EQ(GrantDescriptor(now, fd, bytes.size(), error), GrantResult::kGranted) << error;
    // The granted path exists and is a different file from the descriptor's, so the grant is
    // dropped and its descriptor closed, and no duplicate is given.
    EXPECT_EQ(DuplicateGrantedDescriptor(now), -1);
    EXPECT_FALSE(IsOpenDescriptor(fd));
    CDisk d;
    // With the grant gone, Open reads the 1024-byte file at the path itself.
    ASSERT_TRUE(d.Open(now)) << d.LastError();
    EXPECT_EQ(d.GetSizeBytes(), 1024u);

    // Granted under its own path, the descriptor stays.
    ASSERT_EQ(GrantDescriptor(image, ::open(image.c_str(), O_RDONLY), bytes.size(), error), GrantResult::kGranted);
    // The caller owns the returned duplicate and must close it.
    const int dup = DuplicateGrantedDescriptor(image);
    EXPECT_GE(dup, 0);
    ::close(dup);
}
