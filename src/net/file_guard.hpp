#pragma once

#include <filesystem>

#include "core/error.hpp"

// The download routine's path checks: the same managed-path rules (and trusted launcher folders) as the rest of
// synchronisation.
namespace velmora::net::file_guard {

// Refuses a path with a ".." component ("Unsafe filesystem path: ") or an existing symbolic link below the trusted
// launcher folders ("Filesystem link is not allowed: "); both `Security`. Missing trailing components are fine.
Status ensure_no_filesystem_links(const std::filesystem::path& path);
// Checks the path, creates its parent folders, checks again.
Status ensure_parent_dir(const std::filesystem::path& path);

} // namespace velmora::net::file_guard
