/*
 * Implements flock advisory locks for folders that several launchers share. It covers three uses:
 * an exclusive lock file (FolderLock), exclusive claims on single entries for clean-up, and shared
 * holds on folders in use. All three go through wait_for_lock, which maps flock's result onto a
 * LockWait state. When asked to wait, it can poll against a Stop so that a cancel ends the wait.
 * Each entry point takes a LockCall and uses ::flock when it is null. Where the file system
 * refuses locks, the work goes on unlocked instead of failing.
 */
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

// Sets the source's descriptor to -1, so only one object ever closes it.
FolderLock::FolderLock(FolderLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)), locked_(other.locked_) {}

FolderLock& FolderLock::operator=(FolderLock&& other) noexcept {
    if (this != &other) {
        // Closing the descriptor this object owned also gives up any lock held through it.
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
    // O_NOFOLLOW refuses a symbolic link as the lock file; O_CREAT makes the file with mode 0644
    // (less the umask).
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
    if (fd < 0) {
        int error = errno;
        return fail(LauncherError::io_message("cannot open the lock file " + file.string() + ": " +
                                              LauncherError::io(error).message()));
    }
    // Owning the descriptor before locking closes it on every path that does not return the lock,
    // such as Busy or a failure.
    FolderLock lock(fd, true);
    const LockWait taken = wait_for_lock(fd, LOCK_EX | LOCK_NB, {}, {}, lock_call);
    switch (taken.state) {
    case LockWait::State::Held:
        return std::optional<FolderLock>(std::move(lock));
    case LockWait::State::Busy:
        return std::optional<FolderLock>();
    case LockWait::State::NoLocks:
        // The file stays open but nothing is locked; let_go and take_again then do nothing.
        lock.locked_ = false;
        return std::optional<FolderLock>(std::move(lock));
    // A single try with no stop never reports Stopped, so in practice only Failed reaches the
    // error below.
    case LockWait::State::Stopped:
    case LockWait::State::Failed:
        break;
    }
    return fail(
        LauncherError::io_message("cannot lock " + file.string() + ": " + LauncherError::io(taken.error).message()));
}

void FolderLock::let_go(LockCall lock_call) {
    if (locked_)
        let_go_of_lock(fd_, lock_call);
}

// A single try only: if another process took the lock meanwhile, the error carries flock's
// EWOULDBLOCK.
Status FolderLock::take_again(LockCall lock_call) {
    if (!locked_)
        return {};
    const LockWait taken = wait_for_lock(fd_, LOCK_EX | LOCK_NB, {}, {}, lock_call);
    if (taken.state != LockWait::State::Held)
        return fail(LauncherError::io(taken.error));
    return {};
}

void let_go_of_lock(int fd, LockCall lock_call) {
    if (!lock_call)
        lock_call = ::flock;
    (void)lock_call(fd, LOCK_UN);
}

LockWait wait_for_lock(int fd, int operation, const Stop& stop, const std::function<void()>& waiting,
                       LockCall lock_call) {
    if (!lock_call)
        lock_call = ::flock;
    // The caller's LOCK_NB means one try. The first attempt is always non-blocking, so `waiting`
    // runs only when a real wait begins.
    const bool once = (operation & LOCK_NB) != 0;
    int attempt = operation | LOCK_NB;
    bool said = false;
    for (;;) {
        int rc;
        do
            rc = lock_call(fd, attempt);
        while (rc != 0 && errno == EINTR);
        if (rc == 0)
            return {LockWait::State::Held, 0, std::nullopt};
        const int error = errno;
        if (error == ENOLCK || error == EOPNOTSUPP)
            return {LockWait::State::NoLocks, error, std::nullopt};
        // Anything other than "held by another" is Failed, carrying its errno.
        if (error != EWOULDBLOCK)
            return {LockWait::State::Failed, error, std::nullopt};
        if (once)
            return {LockWait::State::Busy, error, std::nullopt};
        if (!said) {
            if (waiting)
                waiting();
            said = true;
        }
        // A stop that can never be raised switches to a blocking flock, and the loop's next call
        // waits in the kernel.
        if (!stop.can_stop()) {
            attempt = operation & ~LOCK_NB;
            continue;
        }
        if (auto reason = stop.reason())
            return {LockWait::State::Stopped, error, std::move(reason)};
        // A raise ends the sleep; the lock is still tried once more before the stop is asked again.
        (void)stop.wait_for(kLockRetryTick);
    }
}

ClaimedEntry claim_entry(int dir, const std::string& name, bool folder, LockCall lock_call) {
    if (!lock_call)
        lock_call = ::flock;
    ClaimedEntry out;
    // Folders are opened as directories. Other entries are opened non-blocking, so opening
    // something like a FIFO does not hang.
    const int kind = folder ? O_DIRECTORY : O_NONBLOCK;
    out.fd = fs::UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | kind));
    // An entry that is gone or cannot be opened keeps the default Busy claim, and fd stays empty.
    if (!out.fd)
        return out;
    switch (wait_for_lock(out.fd.get(), LOCK_EX | LOCK_NB, {}, {}, lock_call).state) {
    case LockWait::State::Held:
        break;
    case LockWait::State::NoLocks:
        out.claim = Claim::NoLocks;
        return out;
    // Covers Busy and Failed alike.
    default:
        out.claim = Claim::Busy;
        return out;
    }
    // Removed and made again under the same name in the moment before the lock: not what was locked.
    struct stat held {};
    struct stat named {};
    // Compares device and inode. If the name now names another entry, or either stat fails, the
    // claim stays Busy, though the lock stays on out.fd until it closes.
    if (::fstat(out.fd.get(), &held) == 0 && ::fstatat(dir, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
        out.claim = Claim::Held;
    return out;
}

// LOCK_SH without LOCK_NB waits only for exclusive holders, so many workers can hold the same
// folder together.
Result<fs::UniqueFd> hold_folder_in_use(const std::filesystem::path& folder, LockCall lock_call, const Stop& stop) {
    fs::UniqueFd fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        int error = errno;
        return fail(LauncherError::io_message("cannot open the folder " + folder.string() + ": " +
                                              LauncherError::io(error).message()));
    }
    // Without a stop the wait blocks in the kernel; with one a cancel or the exit ends it at once however long the
    // holder keeps the folder.
    const LockWait held = wait_for_lock(
        fd.get(), LOCK_SH, stop,
        [&] {
            log::info(kLogTarget, "waiting for another launcher to let go of the folder",
                      {{"folder", folder.string()}});
        },
        lock_call);
    // NoLocks, like Held, returns the descriptor.
    if (held.state == LockWait::State::Stopped)
        return fail(LauncherError::cancelled());
    if (held.state == LockWait::State::Failed)
        return fail(LauncherError::io_message("cannot lock " + folder.string() + ": " +
                                              LauncherError::io(held.error).message()));
    return fd;
}

} // namespace velmora::platform
