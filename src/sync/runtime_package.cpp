/*
 * Unpacks a ZIP runtime package into a target folder in two passes over the archive. The first
 * pass opens the package, runs the link check on the target folder and checks every entry's name,
 * kind and depth before anything is written. The second pass reopens the package, makes the target
 * folder without following links, caps the total unpacked size, checks each entry again and then
 * creates its folder or writes its file. Both passes share the entry check and the folder-name
 * trimming, so they agree on what a name means.
 */
#include "sync/runtime_package.hpp"

#include <fmt/format.h>
#include <string>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "files/archive.hpp"
#include "files/files.hpp"

namespace velmora::sync {

namespace {

// Both passes open the package the same way: the two error builders turn an archive failure into a
// Launch error with the "could not be opened" or "entry is unreadable" wording.
Result<files::ArchiveReader> open_package(const std::filesystem::path& package) {
    return files::ArchiveReader::open(
        package, files::ArchiveFormat::Zip,
        {[](std::string text) { return LauncherError::launch("Runtime package could not be opened: " + text); },
         [](std::string text) { return LauncherError::launch("Runtime package entry is unreadable: " + text); }});
}

bool is_folder(const files::ArchiveEntry& entry) {
    return entry.kind == files::ArchiveEntry::Kind::Folder;
}

// The entry's name as a managed path: a folder loses its trailing separators.
std::string managed_name(const files::ArchiveEntry& entry) {
    // For example, a folder entry "config/mods//" becomes "config/mods"; a file entry keeps its
    // name unchanged for the managed-path checks.
    std::string name = entry.name;
    if (is_folder(entry))
        while (!name.empty() && (name.back() == '/' || name.back() == '\\'))
            name.pop_back();
    return name;
}

Status check_entry(const files::ArchiveEntry& entry, const std::filesystem::path& target_dir) {
    // The checks run in this order: the enclosure and link refusal comes first as a Security
    // error, then the depth limit as a Launch error, then the join under target_dir, whose own
    // error is passed on unchanged.
    if (!is_enclosed_name(entry.name) || entry.kind == files::ArchiveEntry::Kind::Link)
        return fail(LauncherError::security("Unsafe runtime package entry: " + entry.name));
    if (files::is_too_deep(entry.name))
        return fail(LauncherError::launch(files::too_deep_text("Runtime package entry", entry.name)));
    VELMORA_TRY_VOID(files::join_managed_path(target_dir, managed_name(entry)));
    return {};
}

LauncherError too_large(std::uint64_t max_bytes) {
    return LauncherError::launch("Runtime package unpacks to more than " + text::byte_size_text(max_bytes));
}

} // namespace

Status extract_runtime_package(const std::filesystem::path& package, const std::filesystem::path& target_dir,
                               std::uint64_t max_bytes) {
    {
        VELMORA_TRY(files::ArchiveReader first, open_package(package));
        VELMORA_TRY_VOID(files::ensure_no_filesystem_links(target_dir));
        for (;;) {
            VELMORA_TRY(auto entry, first.next());
            if (!entry)
                break;
            VELMORA_TRY_VOID(check_entry(*entry, target_dir));
        }
    }

    // Folders are made one at a time with no link on the way followed, so none is made anywhere else.
    VELMORA_TRY(fs::UniqueFd target, fs::make_folder_without_links(target_dir));

    VELMORA_TRY(files::ArchiveReader second, open_package(package));
    // The limit counts file data over all entries of this pass; going past max_bytes fails with
    // too_large's text, which names the limit in readable units.
    second.limit_total_size(max_bytes, too_large(max_bytes));
    for (;;) {
        VELMORA_TRY(auto entry, second.next());
        if (!entry)
            break;
        // Checked again: the package file could have changed between the passes.
        VELMORA_TRY_VOID(check_entry(*entry, target_dir));
        // The validated relative form is what both the folder creation and the file join below
        // use, so both act on the same path.
        VELMORA_TRY(std::string relative, files::validate_managed_path(managed_name(*entry)));
        if (is_folder(*entry)) {
            // Refuses a link on the way itself, folder by folder.
            VELMORA_TRY_VOID(fs::make_folders_beneath(target.get(), relative, target_dir, 0777));
        } else {
            VELMORA_TRY(std::filesystem::path path, files::join_managed_path(target_dir, relative));
            VELMORA_TRY_VOID(second.write_current(path));
        }
    }
    return {};
}

} // namespace velmora::sync
