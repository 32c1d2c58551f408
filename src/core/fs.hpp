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

// Whole-file read; a missing file is an Io error with ENOENT (check `is_not_found`).
Result<std::string> read_file(const stdfs::path& path);
bool is_not_found(const LauncherError& error);

// Writes to a temporary file beside the target, flushes it, then renames it over the target in one step. The new file
// gets 0644 less the umask, or exactly `mode` when given (an executable that must stay runnable).
Status write_atomic(const stdfs::path& path, std::string_view contents, std::optional<mode_t> mode = std::nullopt);
// Plain write in place (truncate + write).
Status write_in_place(const stdfs::path& path, std::string_view contents);

} // namespace velmora::fs
