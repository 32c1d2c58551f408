/*
 * Hands each path check straight to the matching synchronisation function and returns its status
 * unchanged, so downloads follow the same path rules.
 */
#include "net/file_guard.hpp"

#include "sync/files.hpp"

namespace velmora::net::file_guard {

Status ensure_no_filesystem_links(const std::filesystem::path& path) {
    return sync::ensure_no_filesystem_links(path);
}

Status ensure_parent_dir(const std::filesystem::path& path) {
    return sync::ensure_parent_dir(path);
}

} // namespace velmora::net::file_guard
