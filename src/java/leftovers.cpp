#include "java/leftovers.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "core/fs.hpp"
#include "core/uuid.hpp"
#include "files/files.hpp"
#include "java/install.hpp"
#include "platform/folder_lock.hpp"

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

// The entries of the folder behind `dir` whose names pass `keep` and whose own type is `type`.
template <class Keep> std::vector<std::string> entries_named(int dir_fd, mode_t type, Keep keep) {
    std::vector<std::string> out;
    int fd = ::dup(dir_fd);
    if (fd < 0)
        return out;
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
        ::close(fd);
        return out;
    }
    ::rewinddir(dir);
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

bool remove_unused_folder(int dir, const stdfs::path& dir_path, const std::string& name) {
    // Held by an installation (of this launcher or another one) that is unpacking into it: not a leftover.
    auto claimed = platform::claim_entry(dir, name, true);
    if (claimed.claim != platform::Claim::Held)
        return false;
    const stdfs::path folder = dir_path / name;
    // Checked again right before: what is removed is a folder of ours, never what a link leads to.
    if (!files::ensure_no_filesystem_links(folder))
        return false;
    std::error_code ec;
    return stdfs::remove_all(folder, ec) > 0 && !ec;
}

std::size_t remove_java_install_leftovers(const stdfs::path& downloads_dir, const stdfs::path& runtime_dir) {
    std::size_t removed = 0;
    // Partial archives go only while no installation downloads into their folder.
    if (auto downloads = fs::open_folder_without_links(downloads_dir)) {
        auto archives = platform::claim_entry(downloads->get(), "java", true);
        if (archives.claim == platform::Claim::Held)
            for (const auto& name : entries_named(archives.fd.get(), S_IFREG, is_java_download_leftover))
                if (::unlinkat(archives.fd.get(), name.c_str(), 0) == 0)
                    ++removed;
    }
    if (auto runtime = fs::open_folder_without_links(runtime_dir))
        for (const auto& name : entries_named(runtime->get(), S_IFDIR, is_java_unpack_leftover))
            if (remove_unused_folder(runtime->get(), runtime_dir, name))
                ++removed;
    return removed;
}

} // namespace velmora::java
