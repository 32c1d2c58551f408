#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"
#include "core/fs.hpp"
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

private:
    FolderLock(int fd, bool locked) : fd_(fd), locked_(locked) {}
    int fd_ = -1;
    bool locked_ = true;
};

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
// file system has no locks the descriptor holds nothing. While it waits, `stop` is asked every kStopCheckTick; once it
// answers true the wait ends with the cancelled error (the caller tells a cancel from the exit).
Result<fs::UniqueFd> hold_folder_in_use(const std::filesystem::path& folder, LockCall lock = nullptr,
                                        const StopCheck& stop = {});

} // namespace velmora::platform
