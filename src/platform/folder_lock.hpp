#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"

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

} // namespace velmora::platform
