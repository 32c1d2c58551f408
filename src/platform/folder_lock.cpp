#include "platform/folder_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>
#include <utility>

namespace velmora::platform {

FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), locked_(other.locked_) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        locked_ = other.locked_;
    }
    return *this;
}

FolderLock::~FolderLock() {
    if (fd_ >= 0)
        ::close(fd_);
}

Result<std::optional<FolderLock>> FolderLock::try_take(const std::filesystem::path& file, LockCall lock_call) {
    if (!lock_call)
        lock_call = ::flock;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        int error = errno;
        return fail(LauncherError::io_message("cannot open the lock file " + file.string() + ": " +
                                              LauncherError::io(error).message()));
    }
    FolderLock lock(fd, true);
    int rc;
    do
        rc = lock_call(fd, LOCK_EX | LOCK_NB);
    while (rc != 0 && errno == EINTR);
    if (rc == 0)
        return std::optional<FolderLock>(std::move(lock));
    int error = errno;
    if (error == EWOULDBLOCK)
        return std::optional<FolderLock>();
    if (error == ENOLCK || error == EOPNOTSUPP) {
        lock.locked_ = false;
        return std::optional<FolderLock>(std::move(lock));
    }
    return fail(LauncherError::io_message("cannot lock " + file.string() + ": " + LauncherError::io(error).message()));
}

} // namespace velmora::platform
