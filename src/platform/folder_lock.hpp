#pragma once

#include <filesystem>
#include <optional>

#include "core/error.hpp"

namespace velmora::platform {

// An exclusive advisory lock (flock) on a file in a folder, held until the object is dropped or the process ends.
// The descriptor is close-on-exec, so no child keeps the folder locked after the launcher is gone unless it is handed
// over on purpose (ProcessSpec::inherit_fd): the lock then lasts until the last holder of the descriptor ends.
class FolderLock {
public:
    FolderLock(FolderLock&& other) noexcept;
    FolderLock& operator=(FolderLock&& other) noexcept;
    FolderLock(const FolderLock&) = delete;
    FolderLock& operator=(const FolderLock&) = delete;
    ~FolderLock();

    // Takes the lock without waiting: nullopt when another open of the file holds it; an Io error naming the file
    // when it cannot be created or opened (a read-only folder).
    static Result<std::optional<FolderLock>> try_take(const std::filesystem::path& file);

    int fd() const { return fd_; }

private:
    explicit FolderLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

} // namespace velmora::platform
