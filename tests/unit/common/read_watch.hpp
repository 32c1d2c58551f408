#pragma once

#include <filesystem>

// Whether a file was read, told by its access time: `mark_unread` sets that time far before the file's last change,
// and a read stamps it anew on a file system that records reads (relatime, the default, or strictatime).
namespace velmora::testing {

void mark_unread(const std::filesystem::path& file);
bool read_since_marked(const std::filesystem::path& file);
// Whether reads leave that mark in `dir` at all (a noatime mount leaves none); tried on a file of its own.
bool reads_leave_a_mark(const std::filesystem::path& dir);

} // namespace velmora::testing
