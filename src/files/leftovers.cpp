#include "files/leftovers.hpp"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <map>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "config/log.hpp"
#include "core/fs.hpp"
#include "core/uuid.hpp"

namespace velmora::files {

namespace {

constexpr std::string_view kLog = "velmora_lib::files::leftovers";
constexpr std::string_view kPartialSuffix = ".partial";
// A path in a warning keeps its start and its end: a tree thousands of folders deep would fill the log otherwise.
constexpr std::size_t kShownPathEnds = 256;
constexpr std::size_t kUuidLength = 36;

bool is_fresh_uuid(std::string_view text) {
    auto uuid = Uuid::parse(text);
    return uuid && uuid->version() == 4 && uuid->hyphenated() == text;
}

// A stem an installation makes from a package name: clean, and not hidden.
bool is_visible_clean_name(std::string_view name) {
    return is_clean_name(name) && !name.starts_with('.');
}

std::string shown_path(const stdfs::path& dir_path, const std::string& below) {
    std::string path = (dir_path / below).string();
    if (path.size() <= 2 * kShownPathEnds)
        return path;
    return fmt::format("{}…{} ({} bytes)", path.substr(0, kShownPathEnds), path.substr(path.size() - kShownPathEnds),
                       path.size());
}

} // namespace

bool remove_tree_logged(int dir, const stdfs::path& dir_path, const std::string& name) {
    return fs::remove_tree_at(dir, name, [&](const std::string& below, int error) {
        log::warn(kLog, "could not remove a leftover",
                  {{"path", log::Display{shown_path(dir_path, below)}},
                   {"error", log::Display{std::error_code(error, std::generic_category()).message()}}});
    });
}

bool is_clean_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

bool is_clean_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), is_clean_name_char);
}

bool is_part_file_name(std::string_view name, std::string_view ending, bool hidden_stem) {
    if (!name.ends_with(ending))
        return false;
    name.remove_suffix(ending.size());
    return hidden_stem ? is_clean_name(name) : is_visible_clean_name(name);
}

bool is_unpack_folder_name(std::string_view name) {
    if (!name.starts_with('.') || !name.ends_with(kPartialSuffix))
        return false;
    name.remove_prefix(1);
    name.remove_suffix(kPartialSuffix.size());
    if (name.size() < kUuidLength + 2 || name[name.size() - kUuidLength - 1] != '.')
        return false;
    return is_fresh_uuid(name.substr(name.size() - kUuidLength)) &&
           is_visible_clean_name(name.substr(0, name.size() - kUuidLength - 1));
}

bool is_unpack_folder_of(std::string_view name, std::string_view stem) {
    const std::string prefix = fmt::format(".{}.", stem);
    return name.starts_with(prefix) && name.ends_with(kPartialSuffix);
}

std::string new_unpack_folder_name(std::string_view stem) {
    return fmt::format(".{}.{}{}", stem, Uuid::new_v4().hyphenated(), kPartialSuffix);
}

void remove_own_folder(const stdfs::path& folder) {
    auto parent = fs::open_folder_without_links(folder.parent_path());
    if (!parent) {
        if (!fs::is_not_found(parent.error()))
            log::warn(kLog, "could not remove a leftover",
                      {{"path", log::Display{folder.string()}}, {"error", log::Display{parent.error().message()}}});
        return;
    }
    remove_tree_logged(parent->get(), folder.parent_path(), folder.filename().string());
}

Result<UnpackFolder> make_unpack_folder(int dir, std::string_view stem) {
    for (int round = 0;; ++round) {
        UnpackFolder out;
        out.name = new_unpack_folder_name(stem);
        if (::mkdirat(dir, out.name.c_str(), 0755) != 0)
            return fail(LauncherError::io(errno).about("folder " + out.name));
        out.held = platform::claim_entry(dir, out.name, true);
        if (out.held.claim != platform::Claim::Busy)
            return out;
        // A clean-up elsewhere took it in the moment before the lock, or it could not be opened (no descriptor left,
        // say). The name is fresh and nothing was written into it: it goes unless something is inside, so no empty
        // folder is left behind for a later start to find.
        ::unlinkat(dir, out.name.c_str(), AT_REMOVEDIR);
        if (round >= 3)
            return fail(LauncherError::io_message("the folder " + out.name + " was taken by another launcher"));
    }
}

bool still_named(int dir, const UnpackFolder& folder) {
    struct stat named {};
    struct stat opened {};
    return ::fstatat(dir, folder.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
           ::fstat(folder.held.fd.get(), &opened) == 0 && named.st_dev == opened.st_dev &&
           named.st_ino == opened.st_ino;
}

void remove_own_unpack_folder(int dir, const stdfs::path& dir_path, const UnpackFolder& folder) {
    if (still_named(dir, folder))
        remove_own_folder(dir_path / folder.name);
}

bool remove_unclaimed_folder(int dir, const stdfs::path& dir_path, const std::string& name) {
    // Held by an installation (of this launcher or another one) that is unpacking into it: not a leftover.
    auto claimed = platform::claim_entry(dir, name, true);
    if (claimed.claim != platform::Claim::Held)
        return false;
    // Removed through `dir`, never through a link: what goes is a folder of ours, however deep.
    return remove_tree_logged(dir, dir_path, name);
}

std::size_t remove_unclaimed_folders(int dir, const stdfs::path& dir_path,
                                     const std::function<bool(std::string_view)>& leftover) {
    std::size_t removed = 0;
    for (const auto& name : fs::entries_of_type(dir, S_IFDIR, leftover))
        if (remove_unclaimed_folder(dir, dir_path, name))
            ++removed;
    return removed;
}

std::size_t remove_unclaimed_files(int dir, const std::string& folder,
                                   const std::function<bool(std::string_view)>& leftover,
                                   const std::function<void(const std::string& name, int error)>& failed) {
    auto claimed = platform::claim_entry(dir, folder, true);
    if (claimed.claim != platform::Claim::Held)
        return 0;
    std::size_t removed = 0;
    for (const auto& name : fs::entries_of_type(claimed.fd.get(), S_IFREG, leftover)) {
        if (::unlinkat(claimed.fd.get(), name.c_str(), 0) == 0)
            ++removed;
        else if (errno != ENOENT && failed)
            failed(name, errno);
    }
    return removed;
}

std::size_t remove_leftover_temp_files(const stdfs::path& folder, const std::set<std::string, std::less<>>& prefixes) {
    if (prefixes.empty())
        return 0;
    auto entries =
        fs::FolderEntries::open(fs::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)));
    if (!entries)
        return 0;
    std::size_t removed = 0;
    while (auto entry = entries->next()) {
        if (entry->type == DT_DIR)
            continue;
        auto prefix = fs::temp_name_prefix_of(entry->name);
        // Removing a name never touches what a link there points to; a folder of that name fails and stays.
        if (prefix && prefixes.contains(*prefix) && ::unlinkat(entries->fd(), entry->name.data(), 0) == 0)
            ++removed;
    }
    return removed;
}

std::size_t remove_leftover_temp_files_beside(const std::vector<stdfs::path>& files) {
    std::map<stdfs::path, std::set<std::string, std::less<>>> prefixes_by_folder;
    for (const auto& file : files)
        prefixes_by_folder[file.parent_path()].insert(fs::temp_name_prefix(file));
    std::size_t removed = 0;
    for (const auto& [folder, prefixes] : prefixes_by_folder)
        removed += remove_leftover_temp_files(folder, prefixes);
    return removed;
}

std::size_t remove_unclaimed_entries(int dir, const std::function<bool(std::string_view)>& leftover,
                                     platform::LockCall lock) {
    auto entries = fs::FolderEntries::open_copy(dir);
    if (!entries)
        return 0;
    std::size_t removed = 0;
    while (auto entry = entries->next()) {
        if (entry->type == DT_DIR || !leftover(entry->name))
            continue;
        const std::string name(entry->name);
        // Held by work that is going on right now (another launcher's update), or replaced by that work since it was
        // listed (a fresh previous executable, which a failed restart puts back): not a leftover.
        auto claimed = platform::claim_entry(entries->fd(), name, false, lock);
        if (claimed.claim == platform::Claim::Held && ::unlinkat(entries->fd(), name.c_str(), 0) == 0)
            ++removed;
    }
    return removed;
}

} // namespace velmora::files
