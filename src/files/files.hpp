#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"

namespace velmora {
class Sha256;
}

namespace velmora::files {

namespace stdfs = std::filesystem;

// A relative path from a manifest, a state file or an archive, checked: "\" becomes "/"; empty, rooted, "." and
// ".." segments, trailing dots and spaces, control and reserved characters and device names are refused
// (Security "Unsafe managed path: <input>").
Result<std::string> validate_managed_path(std::string_view relative);

// root / validated path, with every existing component checked for links.
Result<stdfs::path> join_managed_path(const stdfs::path& root, std::string_view relative);

// An Io error of a path below `root` named by what stands in its way: the first folder of `relative` (a validated
// path) that is something else on disk, "folder <that folder, relative to root>"; the player's file "mods/foo" under
// a listed "mods/foo/bar.jar", say. Any other error, or one with nothing in the way, is given back as it is.
LauncherError naming_what_is_in_the_way(const LauncherError& error, const stdfs::path& root, std::string_view relative);

// The link checks and the atomic writes live in core/fs (the settings, below this layer, are written through them
// too); they are named here as well for the modules that take their paths from here.
using fs::ensure_no_filesystem_links;
using fs::ensure_parent_dir;
using fs::set_trusted_link_roots;
using fs::write_atomic;
using fs::write_through_temp;

// Key form of a relative path: "\" becomes "/", leading "/" are removed; nothing else is checked.
std::string normalize_rel_path(std::string_view path);

// SHA-256 of the file as 64 lower-case hex digits, streamed in 128 KiB chunks.
Result<std::string> hash_file(const stdfs::path& path);
// Feeds the first `limit` bytes behind the descriptor (all when absent), read from its start, into `hasher`.
Status hash_fd(int fd, Sha256& hasher, std::optional<std::uint64_t> limit = std::nullopt);

struct FileStamp {
    std::uint64_t size = 0;
    std::uint64_t modified_millis = 0;

    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// A regular file opened once for reading (without blocking and without following a final link), with the size and
// time of that one open from fstat: the checks and the digest of a re-verification need no further path lookups.
class RegularFile {
public:
    // None when the entry is missing, a link, or not a regular file; `Io` for other failures of open or fstat.
    static Result<std::optional<RegularFile>> open(const stdfs::path& path);
    RegularFile(RegularFile&& other) noexcept;
    RegularFile& operator=(RegularFile&&) = delete;
    ~RegularFile();

    const FileStamp& stamp() const { return stamp_; }
    // SHA-256 of the content from the start, as 64 lower-case hex digits.
    Result<std::string> sha256();

private:
    friend class ManagedPathChecker;
    RegularFile(int fd, FileStamp stamp) : fd_(fd), stamp_(stamp) {}
    // Takes the descriptor; none when it is not a regular file.
    static Result<std::optional<RegularFile>> adopt(fs::UniqueFd file);
    int fd_;
    FileStamp stamp_;
};

// join_managed_path for many paths below one root: the root and every folder found free of links are not looked
// at again, so a path costs one lookup per folder that is new to the checker plus one for the entry itself.
class ManagedPathChecker {
public:
    explicit ManagedPathChecker(stdfs::path root) : root_(std::move(root)) {}
    Result<stdfs::path> join(std::string_view relative);
    // Opens root/relative for reading so that no component below the root can be a link at the moment of the
    // open, whatever was checked before. None when the entry is missing or not a regular file; a link on the way is
    // the Security error of join_managed_path.
    Result<std::optional<RegularFile>> open_regular(std::string_view relative);

private:
    Status check_root();

    stdfs::path root_;
    bool root_checked_ = false;
    fs::UniqueFd root_fd_;
    std::vector<std::string> folders_; // checked, sorted
};

// Size and last-write time (Unix milliseconds, rounded down) following links; {0, 0} when unreadable.
FileStamp file_mtime_millis(const stdfs::path& path);

// A regular file, links followed (a missing entry or a folder is not one).
bool is_regular_file(const stdfs::path& path);

// True only for a regular file (not a link) with exactly this size and time; never for a recorded 0.
bool file_unchanged(std::uint64_t size, std::uint64_t modified_millis, const stdfs::path& path);

// Deletes game_dir/relative and then the folders it leaves empty (never game_dir itself). False when there was no
// file. The removal goes relative to folders opened beneath game_dir with no link on the way at that moment.
Result<bool> remove_managed_file(const stdfs::path& game_dir, std::string_view relative);
// The same for a path found on disk below `root` ("/"-separated components, none "." or ".."), taken as it is,
// without the managed-path rules.
Result<bool> remove_file_beneath(const stdfs::path& root, const std::string& relative);

// The regular files below root/relative ("/"-separated paths relative to root), depth first, every folder listed
// through a descriptor opened beneath root with no link on the way; links are neither followed nor listed, folders
// that cannot be listed are passed over. A link found on the way to a folder when it is opened is a Security error.
Result<std::vector<std::string>> list_files_beneath(const stdfs::path& root, const std::string& relative);

} // namespace velmora::files
