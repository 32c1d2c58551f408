#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "core/error.hpp"

namespace velmora::fs {

namespace stdfs = std::filesystem;

// Writes every byte (retrying short writes and EINTR).
Status write_all(int fd, std::string_view data);

// Opens a file that may already exist with `flags` (O_RDONLY, O_WRONLY | O_CREAT | O_APPEND, ...) and answers its
// descriptor, which the caller closes. The open never blocks (a FIFO or a device at the path cannot stall it) and
// anything but a regular file is refused with an Io error.
Result<int> open_regular(const stdfs::path& path, int flags, mode_t mode = 0644);
// The refusal of `open_regular` for an entry that is no regular file.
bool is_not_regular(const LauncherError& error);

// Whole-file read of a regular file; a missing file is an Io error with ENOENT (check `is_not_found`).
Result<std::string> read_file(const stdfs::path& path);
bool is_not_found(const LauncherError& error);

// Writes to a temporary file beside the target, flushes it, then renames it over the target in one step. The new file
// gets 0644 less the umask, or exactly `mode` when given (an executable that must stay runnable).
Status write_atomic(const stdfs::path& path, std::string_view contents, std::optional<mode_t> mode = std::nullopt);
// Plain write in place (truncate + write).
Status write_in_place(const stdfs::path& path, std::string_view contents);

} // namespace velmora::fs
