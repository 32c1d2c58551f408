#include <fmt/format.h>
#include <vector>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "files/archive.hpp"
#include "files/files.hpp"
#include "java/install.hpp"

namespace velmora::java {

void (*after_unpacked_entry)(std::string_view relative) = nullptr;

namespace {

constexpr unsigned kAllowedPermissions = 0755; // never set-uid, set-gid, sticky, group or other write

// The entry name with '\' read as '/', empty and "." parts dropped and ".." applied; none when ".." climbs out.
std::optional<std::string> normalized_entry_name(std::string_view name) {
    std::vector<std::string_view> parts;
    for (std::string_view part : files::entry_name_parts(name)) {
        if (part != "..") {
            parts.push_back(part);
            continue;
        }
        if (parts.empty())
            return std::nullopt;
        parts.pop_back();
    }
    std::string out;
    for (auto part : parts) {
        if (!out.empty())
            out += '/';
        out += part;
    }
    return out;
}

// tar: a leading drive ("C:") and leading separators are dropped, as tar does with absolute names.
std::string_view without_root(std::string_view name) {
    if (name.size() >= 2 && name[1] == ':' &&
        ((name[0] >= 'a' && name[0] <= 'z') || (name[0] >= 'A' && name[0] <= 'Z')))
        name.remove_prefix(2);
    while (!name.empty() && (name.front() == '/' || name.front() == '\\'))
        name.remove_prefix(1);
    return name;
}

bool has_parent_part(std::string_view name) {
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = name.size();
        if (name.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// Where an entry goes: none for an entry that is skipped (links, devices, the folder itself). The name was already
// reduced to plain parts below the folder; its characters are this system's to allow (a runtime ships names such
// as "conf/a:b"), so only links on the way are refused (by the writes beneath the folder), not the names the
// modpack's path rules keep out.
std::optional<std::string> entry_target(const files::ArchiveEntry& entry, std::string_view relative) {
    using Kind = files::ArchiveEntry::Kind;
    if (entry.kind == Kind::Link || entry.kind == Kind::Other || relative.empty())
        return std::nullopt;
    return std::string(relative);
}

// Written beneath the folder's descriptor: a folder removed or swapped meanwhile makes the write fail, never go
// elsewhere or re-create it.
Status write_entry(files::ArchiveReader& reader, const files::ArchiveEntry& entry, int folder,
                   const std::string& relative) {
    if (entry.kind == files::ArchiveEntry::Kind::Folder) {
        VELMORA_TRY(fs::UniqueFd made, fs::make_folders_beneath(folder, relative));
    } else {
        VELMORA_TRY_VOID(reader.write_current_at(folder, relative, entry.permissions & kAllowedPermissions));
    }
    if (after_unpacked_entry)
        after_unpacked_entry(relative);
    return {};
}

// The next entry (none at the end); a stop (a cancel, the exit) is honoured between entries.
Result<std::optional<files::ArchiveEntry>> next_entry(files::ArchiveReader& reader, const Stop& stop) {
    if (auto reason = stop.reason())
        return fail(std::move(*reason));
    return reader.next();
}

// No runtime nests that deep; such a tree would only cost its clean-up (the unpack folder goes on failure).
Status check_depth(std::string_view relative) {
    if (files::is_too_deep(relative))
        return fail(LauncherError::launch(files::too_deep_text("Java archive entry", relative)));
    return {};
}

LauncherError too_large(std::uint64_t max_bytes) {
    return LauncherError::launch("Java archive unpacks to more than " + text::byte_size_text(max_bytes));
}

Result<files::ArchiveReader> open_zip(const stdfs::path& archive) {
    return files::ArchiveReader::open(
        archive, files::ArchiveFormat::Zip,
        {[](std::string text) { return LauncherError::launch("Java archive could not be opened: " + text); },
         [](std::string text) { return LauncherError::launch("Java archive entry is unreadable: " + text); }});
}

// A ZIP entry that leaves the folder fails the whole extraction; every name is checked before anything is written.
Status extract_zip(const stdfs::path& archive, int folder, const Stop& stop, std::uint64_t max_bytes) {
    for (int pass = 0; pass < 2; ++pass) {
        VELMORA_TRY(files::ArchiveReader reader, open_zip(archive));
        reader.limit_total_size(max_bytes, too_large(max_bytes));
        reader.watch_stop(stop);
        for (;;) {
            VELMORA_TRY(auto entry, next_entry(reader, stop));
            if (!entry)
                break;
            auto relative = files::is_enclosed_name(entry->name) ? normalized_entry_name(entry->name) : std::nullopt;
            if (!relative)
                return fail(LauncherError::launch("Java archive entry escapes its directory: " + entry->name));
            VELMORA_TRY_VOID(check_depth(*relative));
            auto target = entry_target(*entry, *relative);
            if (pass == 1 && target)
                VELMORA_TRY_VOID(write_entry(reader, *entry, folder, *target));
        }
    }
    return {};
}

// tar.gz: entries with a ".." part are skipped and a leading root or drive ignored, as tar itself does. A skipped
// entry's data is decompressed all the same: it counts against the bound, and a stop ends it.
Status extract_tar_gz(const stdfs::path& archive, int folder, const Stop& stop, std::uint64_t max_bytes) {
    VELMORA_TRY(files::ArchiveReader reader,
                files::ArchiveReader::open(archive, files::ArchiveFormat::TarGz,
                                           {[](std::string text) { return LauncherError::io_message(text); },
                                            [](std::string text) { return LauncherError::io_message(text); }}));
    reader.limit_total_size(max_bytes, too_large(max_bytes));
    reader.watch_stop(stop);
    for (;;) {
        VELMORA_TRY(auto entry, next_entry(reader, stop));
        if (!entry)
            break;
        std::optional<std::string> target;
        if (!has_parent_part(entry->name))
            if (auto relative = normalized_entry_name(without_root(entry->name))) {
                VELMORA_TRY_VOID(check_depth(*relative));
                target = entry_target(*entry, *relative);
            }
        if (target)
            VELMORA_TRY_VOID(write_entry(reader, *entry, folder, *target));
        else
            VELMORA_TRY_VOID(reader.skip_current());
    }
    return {};
}

} // namespace

Status extract_java_archive_into(const stdfs::path& archive, int folder, std::string_view archive_type,
                                 const Stop& stop, std::uint64_t max_bytes) {
    if (archive_type == "zip")
        return extract_zip(archive, folder, stop, max_bytes);
    if (archive_type == "tar.gz")
        return extract_tar_gz(archive, folder, stop, max_bytes);
    return fail(LauncherError::launch(fmt::format("Unsupported Java archive type: {}", archive_type)));
}

} // namespace velmora::java
