#include "platform/folder_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace velmora::platform {

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

Result<std::optional<FolderLock>> FolderLock::try_take(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        int error = errno;
        return fail(LauncherError::io_message("cannot open the lock file " + file.string() + ": " +
                                              LauncherError::io(error).message()));
    }
    FolderLock lock(fd);
    int rc;
    do
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return std::optional<FolderLock>(std::move(lock));
    if (errno == EWOULDBLOCK)
        return std::optional<FolderLock>();
    int error = errno;
    return fail(LauncherError::io_message("cannot lock " + file.string() + ": " + LauncherError::io(error).message()));
}

} // namespace velmora::platform
