/*
 * Opens a data source string read-only as a CDisk and reads it by 512-byte sector. Open resolves
 * the string with ResolvePath, takes a granted descriptor or opens the path, and measures it. It
 * then either keeps the descriptor (devices and raw files) or closes it and hands a recognised
 * image container to an image backend. ReadSectors reads through whichever of the two is set, and
 * Close resets both.
 */
#include "source/disk.h"
#include "source/grantedfd.h"
#include "source/imagelayer.h"
#include "source/sourcelist.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellox {

namespace {

// Checks only the shape: "HD" in any case of either letter, followed by one or two more
// characters; ResolvePath checks that those are digits. Example: "hd3" and "HD12" match, "HD123"
// does not.
bool IsDiskNumberString(const std::string& s)
{
    if (s.size() != 3 && s.size() != 4)
        return false;
    if ((s[0] != 'H' && s[0] != 'h') || (s[1] != 'D' && s[1] != 'd'))
        return false;
    return true;
}

} // namespace

CDisk::CDisk() = default;

CDisk::~CDisk()
{
    Close();
}

std::string CDisk::ResolvePath(const std::string& source, std::string* error)
{
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return std::string();
    };
    if (source.empty())
        return fail("empty source");
    // A two-character string without a colon, such as "ab", is refused before the disk-number and
    // path rules.
    if (source.size() == 2 && source.find(':') == std::string::npos)
        return fail("source string '" + source + "' is not a disk, partition or file");
    if (IsDiskNumberString(source)) {
        const std::string digits = source.substr(2);
        for (char c : digits)
            if (c < '0' || c > '9')
                return fail("'" + source + "' is not a disk number");
        // Disks are numbered by their place in ListWholeDisks: with three disks found, "HD2" opens
        // the third and "HD3" fails.
        const auto disks = ListWholeDisks();
        const unsigned long n = std::stoul(digits);
        if (n >= disks.size())
            return fail("no disk " + source + " on this machine (" + std::to_string(disks.size()) + " found)");
        return "/dev/" + disks[n];
    }
    // Any '/' makes the string a path taken as given; otherwise it is a kernel name under /dev.
    if (source.find('/') != std::string::npos)
        return source;
    return "/dev/" + source;
}

bool CDisk::Open(const std::string& source)
{
    m_error.clear();
    // Resolved before Close, so a refused string leaves an already open source as it was, with
    // m_error set.
    std::string path = ResolvePath(source, &m_error);
    if (path.empty())
        return false;
    Close();
    m_source = source;
    m_path = path;

    // A device this process may not open itself can have been handed over already (source/grantedfd.h).
    int fd = DuplicateGrantedDescriptor(path);
    // Open is retried only when a signal interrupts it; any other failure ends the loop with errno
    // set.
    while (fd < 0) {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR)
            break;
    }
    if (fd < 0) {
        m_error = path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        m_error = path + ": " + std::strerror(errno);
        ::close(fd);
        return false;
    }
    uint64_t size = 0;
    if (S_ISDIR(st.st_mode)) {
        m_error = path + ": is a directory";
        ::close(fd);
        return false;
    }
    if (S_ISBLK(st.st_mode)) {
        // A block device's byte size comes from the kernel, because stat gives none for it.
        if (::ioctl(fd, BLKGETSIZE64, &size) != 0) {
            m_error = path + ": cannot read the device size: " + std::strerror(errno);
            ::close(fd);
            return false;
        }
    } else if (S_ISREG(st.st_mode)) {
        size = static_cast<uint64_t>(st.st_size);
        // Only a regular file can be an image container; its descriptor is closed because the
        // backend is given the path.
        const ImageKind kind = SniffImage(path, fd, size);
        if (kind != ImageKind::Raw) {
            ::close(fd);
            m_image = OpenImage(path, kind, &m_error);
            if (!m_image)
                return false;
            m_format = ImageKindName(kind);
            m_size = m_image->Size();
            // Rounded up: a 1000-byte image has 2 sectors.
            m_sectorCount = m_size / kSectorSize + (m_size % kSectorSize ? 1 : 0);
            return true;
        }
    }
    // Other kinds (character devices, FIFOs) open with 0 sectors, like any source whose size is unknown.
#ifdef POSIX_FADV_SEQUENTIAL
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
    // A plain file is read directly: through the image layer it would cost a copy per read for nothing.
    m_fd = fd;
    // Block devices and the other non-regular kinds report "device".
    m_format = S_ISREG(st.st_mode) ? "raw" : "device";
    m_size = size;
    m_sectorCount = size / kSectorSize + (size % kSectorSize ? 1 : 0);
    return true;
}

void CDisk::Close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    // Both back ends are cleared so IsOpen turns false; m_source, m_path and m_error stay for
    // reporting.
    m_fd = -1;
    m_image.reset();
    m_format.clear();
    m_size = 0;
    m_sectorCount = 0;
}

bool CDisk::readDirect(unsigned char* out, size_t bytes, uint64_t offset)
{
    size_t done = 0;
    while (done < bytes) {
        // pread may return fewer bytes than asked, so the loop continues where it stopped and
        // retries on EINTR.
        ssize_t n = ::pread(m_fd, out + done, bytes - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (n == 0)
            return false; // the file shrank since it was measured
        done += static_cast<size_t>(n);
    }
    return true;
}

bool CDisk::ReadSectors(void* buf, size_t bytes, uint64_t firstSector)
{
    // A firstSector equal to the count passes this check; that read then comes back as zeros and
    // false below.
    if (!IsOpen() || firstSector > m_sectorCount)
        return false;
    // Keeps firstSector * 512 from overflowing.
    if (firstSector > (UINT64_MAX / kSectorSize))
        return false;
    auto* out = static_cast<unsigned char*>(buf);
    const uint64_t offset = firstSector * kSectorSize;
    // Only the bytes inside the source are read; the rest of the last partial sector is zero, and a
    // request that runs past the last sector fails after reading what there is.
    const uint64_t inside = m_size > offset ? m_size - offset : 0;
    // Example: with m_size 1000 (2 sectors), 1536 bytes from sector 0 give want 1000. The other
    // 536 bytes are zeroed, and since 1536 exceeds the 1024 bytes of two sectors, the call returns
    // false. A read of 1024 bytes from sector 0 would return true.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(bytes, inside));
    bool ok = m_image ? m_image->Read(offset, out, want) : readDirect(out, want, offset);
    if (want < bytes) {
        std::memset(out + want, 0, bytes - want);
        const uint64_t end = m_sectorCount * kSectorSize;
        if (offset >= end || bytes > end - offset)
            ok = false;
    }
    return ok;
}

} // namespace vellox
