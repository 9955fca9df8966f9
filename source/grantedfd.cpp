#include "source/grantedfd.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <map>
#include <mutex>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace vellox {

namespace {

// Process-wide on purpose: a grant belongs to the process, as an open() that succeeded would, and the
// CDisks that need it are made on any thread by code that knows only the source string.
std::mutex g_grantMutex;
std::map<std::string, int>& Grants()
{
    static std::map<std::string, int> grants;
    return grants;
}

bool MeasureBytes(int fd, uint64_t& bytes, std::string& error)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        error = std::string("cannot examine the descriptor: ") + std::strerror(errno);
        return false;
    }
    if (S_ISBLK(st.st_mode)) {
        if (::ioctl(fd, BLKGETSIZE64, &bytes) != 0) {
            error = std::string("cannot read the device size: ") + std::strerror(errno);
            return false;
        }
        return true;
    }
    if (S_ISREG(st.st_mode)) {
        bytes = static_cast<uint64_t>(st.st_size);
        return true;
    }
    error = "the descriptor is neither a block device nor a file";
    return false;
}

// True unless `path` now names something else than `fd` is open on. A path that names nothing (a node this
// process cannot see) leaves the grant as it is.
bool StillNames(const std::string& path, int fd)
{
    struct stat byPath {}, byFd {};
    if (::stat(path.c_str(), &byPath) != 0 || ::fstat(fd, &byFd) != 0)
        return true;
    if (S_ISBLK(byFd.st_mode))
        return S_ISBLK(byPath.st_mode) && byPath.st_rdev == byFd.st_rdev;
    return byPath.st_dev == byFd.st_dev && byPath.st_ino == byFd.st_ino;
}

} // namespace

GrantResult GrantDescriptor(const std::string& path, int fd, uint64_t expectedBytes, std::string& error)
{
    auto refuse = [&](GrantResult result, const std::string& why) {
        if (fd >= 0)
            ::close(fd);
        error = path + ": " + why;
        return result;
    };
    if (fd < 0)
        return refuse(GrantResult::kUnusable, "no descriptor");
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0)
        return refuse(GrantResult::kUnusable, std::string("cannot examine the descriptor: ") + std::strerror(errno));
    if ((flags & O_ACCMODE) != O_RDONLY)
        return refuse(GrantResult::kWritable, "the descriptor handed over is open for writing; it was not used");
    uint64_t bytes = 0;
    std::string why;
    if (!MeasureBytes(fd, bytes, why))
        return refuse(GrantResult::kUnusable, why);
    if (bytes != expectedBytes)
        return refuse(GrantResult::kSizeDiffers, "the device handed over has " + std::to_string(bytes) +
                                                     " bytes, not the " + std::to_string(expectedBytes) +
                                                     " listed; it was not used");
    // The process may start programs (a link opened in the browser): they must not inherit the disk.
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    std::lock_guard<std::mutex> lock(g_grantMutex);
    auto [it, added] = Grants().emplace(path, fd);
    if (!added) {
        ::close(it->second);
        it->second = fd;
    }
    return GrantResult::kGranted;
}

int DuplicateGrantedDescriptor(const std::string& path)
{
    std::lock_guard<std::mutex> lock(g_grantMutex);
    const auto it = Grants().find(path);
    if (it == Grants().end())
        return -1;
    // A stick pulled out and another put in gets the same name: the grant was for the first, so the path
    // is opened as any other from then on.
    if (!StillNames(path, it->second)) {
        ::close(it->second);
        Grants().erase(it);
        return -1;
    }
    return ::fcntl(it->second, F_DUPFD_CLOEXEC, 0);
}

void RevokeGrantedDescriptors()
{
    std::lock_guard<std::mutex> lock(g_grantMutex);
    for (auto& [path, fd] : Grants())
        ::close(fd);
    Grants().clear();
}

} // namespace vellox
