#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/stop.hpp"
#include "platform/process.hpp"

namespace velmora::platform {

// flock(2) or a stand-in for it (tests play file systems that refuse locks).
using LockCall = int (*)(int fd, int operation);

// An exclusive advisory lock (flock) on a file in a folder, held until the object is dropped or the process ends.
// The descriptor is close-on-exec, so no child ever keeps the folder locked.
class FolderLock {
public:
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    // Takes the lock without waiting: nullopt when another open of the file holds it; an Io error naming the file
    // when it cannot be created or opened (a read-only folder). Where the file system has no locks at all (ENOLCK,
    // EOPNOTSUPP: some network file systems), the file is open but nothing is locked: see locked().
    static Result<std::optional<FolderLock>> try_take(const std::filesystem::path& file, LockCall lock = nullptr);

    int fd() const { return fd_; }
    // False when the file system refused to lock at all: the caller goes on without the lock and says so.
    bool locked() const { return locked_; }

    // Lets go of the lock but keeps the file open, so that take_again() takes the same file (the self-update's
    // restart: the new copy takes the lock while this process ends). Nothing where nothing was locked.
    void let_go(LockCall lock = nullptr);
    // Takes the lock let go of again, without waiting: an Io error with the lock's errno when another took it
    // meanwhile (or it cannot be taken). Nothing where nothing was locked.
    Status take_again(LockCall lock = nullptr);

private:
    FolderLock(int fd, bool locked) : fd_(fd), locked_(locked) {}
    int fd_ = -1;
    bool locked_ = true;
};

// How a lock came out: taken; held by another (a try without waiting); not there to take (ENOLCK, EOPNOTSUPP: the
// file system refuses locks, the work goes on without); ended by the stop; failed otherwise.
struct LockWait {
    enum class State { Held, Busy, NoLocks, Stopped, Failed };
    State state = State::Failed;
    int error = 0;                       // flock's errno of the last try (0 when held)
    std::optional<LauncherError> reason; // Stopped: the stop's reason
};

// Lets go of a lock wait_for_lock took on `fd`, keeping the descriptor open.
void let_go_of_lock(int fd, LockCall lock = nullptr);

// flock cannot be woken, so a wait that a stop may end tries again at this tick, sleeping on the stop in between.
inline constexpr std::chrono::milliseconds kLockRetryTick{50};

// Takes `operation` (LOCK_SH or LOCK_EX, with LOCK_NB for one try only) on `fd` with flock (or `lock`), retrying
// on EINTR. Without LOCK_NB it waits while another holds the lock: `waiting` is called once as the wait starts;
// with an empty `stop` the wait blocks in the kernel, else the lock is tried again each kLockRetryTick (a raise ends
// the sleep at once) and the stop is asked after every refused try.
LockWait wait_for_lock(int fd, int operation, const Stop& stop = {}, const std::function<void()>& waiting = {},
                       LockCall lock = nullptr);

// Work in progress in folders several launchers share (two launchers with their own AppData and one LocalAppData):
// the worker holds its item (a folder it unpacks into, or the folder its downloads go to) under a lock for as long as
// it works on it, and a clean-up removes a leftover only while it holds that lock itself, so it passes over whatever
// is in use. Where the file system has no locks, work cannot be told from leftovers and the clean-up removes nothing.
enum class Claim { Held, Busy, NoLocks };
struct ClaimedEntry {
    fs::UniqueFd fd; // the entry, open read-only (also when the file system has no locks)
    Claim claim = Claim::Busy;
};

// The entry `name` of the folder behind `dir` (a folder when `folder`; a final link is never followed), opened and
// locked exclusively without waiting. Held only while that name still names what was locked; Busy when another
// holds it, when it is gone or cannot be opened; NoLocks where the file system refuses locks.
ClaimedEntry claim_entry(int dir, const std::string& name, bool folder, LockCall lock = nullptr);

// A shared hold on the existing folder `folder` while work goes on in it (waits while a clean-up or another process
// holds it exclusively): the descriptor that keeps it, or an Io error when the folder cannot be opened. Where the
// file system has no locks the descriptor holds nothing. The wait is wait_for_lock's; once `stop` is raised it ends
// with the cancelled error (the caller tells a cancel from the exit).
Result<fs::UniqueFd> hold_folder_in_use(const std::filesystem::path& folder, LockCall lock = nullptr,
                                        const Stop& stop = {});

} // namespace velmora::platform
