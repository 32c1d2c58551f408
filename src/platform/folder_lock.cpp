#include "platform/folder_lock.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "config/log.hpp"

namespace velmora::platform {

namespace {

constexpr std::string_view kLogTarget = "velmora_lib::platform::folder_lock";

} // namespace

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

namespace {

int lock_retrying(LockCall lock_call, int fd, int operation) {
    int rc;
    do
        rc = lock_call(fd, operation);
    while (rc != 0 && errno == EINTR);
    return rc;
}

bool refuses_locks(int error) {
    return error == ENOLCK || error == EOPNOTSUPP;
}

} // namespace

ClaimedEntry claim_entry(int dir, const std::string& name, bool folder, LockCall lock_call) {
    if (!lock_call)
        lock_call = ::flock;
    ClaimedEntry out;
    const int kind = folder ? O_DIRECTORY : O_NONBLOCK;
    out.fd = fs::UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | kind));
    if (!out.fd)
        return out;
    if (lock_retrying(lock_call, out.fd.get(), LOCK_EX | LOCK_NB) != 0) {
        out.claim = refuses_locks(errno) ? Claim::NoLocks : Claim::Busy;
        return out;
    }
    // Removed and made again under the same name in the moment before the lock: not what was locked.
    struct stat held {};
    struct stat named {};
    if (::fstat(out.fd.get(), &held) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        out.claim = Claim::Held;
    return out;
}

Result<fs::UniqueFd> hold_folder_in_use(const std::filesystem::path& folder, LockCall lock_call,
                                        const StopCheck& stop) {
    if (!lock_call)
        lock_call = ::flock;
    fs::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int error = errno;
        return fail(LauncherError::io_message("cannot open the folder " + folder.string() + ": " +
                                              LauncherError::io(error).message()));
    }
    // Without a stop the wait blocks in the kernel; with one it tries again each tick, so a cancel or the exit is
    // answered within a tick however long the holder keeps the folder.
    bool said = false;
    for (int operation = LOCK_SH | LOCK_NB; lock_retrying(lock_call, fd.get(), operation) != 0;) {
        const int error = errno;
        if (refuses_locks(error))
            break;
        if (error != EWOULDBLOCK)
            return fail(LauncherError::io_message("cannot lock " + folder.string() + ": " +
                                                  LauncherError::io(error).message()));
        if (!said) {
            log::info(kLogTarget, "waiting for another launcher to let go of the folder",
                      {{"folder", folder.string()}});
            said = true;
        }
        if (!stop) {
            operation = LOCK_SH;
            continue;
        }
        if (stop())
            return fail(LauncherError::cancelled());
        std::this_thread::sleep_for(kStopCheckTick);
    }
    return fd;
}

} // namespace velmora::platform
