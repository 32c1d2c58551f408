#include "java/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "core/uuid.hpp"
#include "files/files.hpp"
#include "java/install.hpp"

namespace velmora::java {

namespace {

constexpr std::string_view kPartSuffix = ".part";
constexpr std::string_view kPartialSuffix = ".partial";
constexpr std::size_t kUuidLength = 36;

// A name the installation makes from a package name: cleaned, and not hidden.
bool is_cleaned_name(std::string_view name) {
    return !name.empty() && !name.starts_with('.') && sanitize_package_name(name) == name;
}

bool is_fresh_uuid(std::string_view text) {
    auto uuid = Uuid::parse(text);
    return uuid && uuid->version() == 4 && uuid->hyphenated() == text;
}

// The entries of `folder` (not followed when it is a link) whose names pass `keep` and whose own type is `type`.
template <class Keep> std::vector<std::string> entries_named(const stdfs::path& folder, mode_t type, Keep keep) {
    std::vector<std::string> out;
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return out;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return out;
    }
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st {};
        if (keep(std::string_view(entry->d_name)) &&
            ::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && (st.st_mode & S_IFMT) == type)
            out.emplace_back(entry->d_name);
    }
    ::closedir(dir);
    return out;
}

} // namespace

bool is_java_download_leftover(std::string_view name) {
    if (!name.ends_with(kPartSuffix))
        return false;
    name.remove_suffix(kPartSuffix.size());
    return is_cleaned_name(name);
}

bool is_java_unpack_leftover(std::string_view name) {
    // ".<package>.<uuid>.partial"
    if (!name.starts_with('.') || !name.ends_with(kPartialSuffix))
        return false;
    name.remove_prefix(1);
    name.remove_suffix(kPartialSuffix.size());
    if (name.size() < kUuidLength + 2 || name[name.size() - kUuidLength - 1] != '.')
        return false;
    return is_fresh_uuid(name.substr(name.size() - kUuidLength)) &&
           is_cleaned_name(name.substr(0, name.size() - kUuidLength - 1));
}

std::size_t remove_java_install_leftovers(const stdfs::path& downloads_dir, const stdfs::path& runtime_dir) {
    std::size_t removed = 0;
    const stdfs::path archives = downloads_dir / "java";
    if (files::ensure_no_filesystem_links(archives))
        for (const auto& name : entries_named(archives, S_IFREG, is_java_download_leftover))
            if (::unlink((archives / name).c_str()) == 0)
                ++removed;
    for (const auto& name : entries_named(runtime_dir, S_IFDIR, is_java_unpack_leftover)) {
        const stdfs::path folder = runtime_dir / name;
        // Checked again right before: what is removed is a folder of ours, never what a link leads to.
        if (!files::ensure_no_filesystem_links(folder))
            continue;
        std::error_code ec;
        if (stdfs::remove_all(folder, ec) > 0 && !ec)
            ++removed;
    }
    return removed;
}

} // namespace velmora::java
