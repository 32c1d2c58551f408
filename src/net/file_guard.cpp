#include "net/file_guard.hpp"

#include <cerrno>
#include <sys/stat.h>

namespace velmora::net::file_guard {

namespace stdfs = std::filesystem;

Status ensure_no_filesystem_links(const stdfs::path& path) {
    stdfs::path full = path;
    if (full.is_relative()) {
        std::error_code ec;
        stdfs::path cwd = stdfs::current_path(ec);
        if (ec)
            return fail(LauncherError::io(ec));
        full = cwd / path;
    }
    stdfs::path walked;
    for (const auto& part : full) {
        const std::string& name = part.native();
        if (name.empty() || name == ".")
            continue;
        if (name == "..")
            return fail(LauncherError::security("Unsafe filesystem path: " + path.string()));
        walked /= part;
        struct stat st {};
        if (::lstat(walked.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR)
                continue; // the rest may not exist yet
            return fail(LauncherError::io(errno));
        }
        if (S_ISLNK(st.st_mode))
            return fail(LauncherError::security("Filesystem link is not allowed: " + walked.string()));
    }
    return {};
}

Status ensure_parent_dir(const stdfs::path& path) {
    VELMORA_TRY_VOID(ensure_no_filesystem_links(path));
    stdfs::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code ec;
        stdfs::create_directories(parent, ec);
        if (ec)
            return fail(LauncherError::io(ec));
    }
    return ensure_no_filesystem_links(path);
}

} // namespace velmora::net::file_guard
