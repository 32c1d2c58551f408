#pragma once

#include <cstddef>
#include <cstdint>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "core/error.hpp"
#include "core/handle.hpp"

namespace velmora::fs {

namespace stdfs = std::filesystem;

// An owned file descriptor.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    ~UniqueFd() { reset(); }
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1) {
        static_cast<void>(close());
        fd_ = fd;
    }
    // Closes now, answering close's result (a write's last error can show only here).
    int close();

private:
    int fd_ = -1;
};

// Writes every byte (retrying short writes and EINTR).
Status write_all(int fd, std::string_view data);

// Reads `fd` from its start with pread, at most `limit` bytes, `buffer` at a time, handing each piece to `take` in
// order; stops at the end of the file.
Status read_pieces(int fd, std::span<char> buffer, std::uint64_t limit,
                   const std::function<void(std::string_view)>& take);

// Opens a file that may already exist with `flags` (O_RDONLY, O_WRONLY | O_CREAT | O_APPEND, ...) and answers its
// descriptor, which the caller closes. The open never blocks (a FIFO or a device at the path cannot stall it) and
// anything but a regular file is refused with an Io error.
Result<int> open_regular(const stdfs::path& path, int flags, mode_t mode = 0644);
// The refusal of `open_regular` for an entry that is no regular file (an Io error).
inline constexpr std::string_view kNotRegular = "not a regular file";

// Whole-file read of a regular file; a missing file is an Io error with ENOENT (check `is_not_found`).
Result<std::string> read_file(const stdfs::path& path);
bool is_not_found(const LauncherError& error);

// The launcher's own files that are read whole (settings, account, play time, sync state) stay far below this; a
// larger one is refused before it is read, as an unreadable file.
inline constexpr std::size_t kOwnFileLimitBytes = std::size_t{8} << 20;
// `read_file` refusing a file of more than `limit` bytes with an Io error.
Result<std::string> read_file(const stdfs::path& path, std::size_t limit);
// A file that its next read (bounded by `limit`) would refuse is not written at all: an Io error naming `file`,
// checked before anything changes.
Status check_read_back(std::string_view file, std::size_t bytes, std::size_t limit);

// What `open_own_file` does with an entry at its path that is no regular file (a link, a FIFO, a socket, a device).
enum class OtherEntry { Replace, Refuse };
// Opens a file the launcher writes in place (O_WRONLY | O_CREAT, with O_TRUNC or O_APPEND) without following a final
// link and without blocking, and answers its descriptor, which the caller closes. A regular file that has other names
// too (a hard link) is never written through: its name is taken away and a new, empty file created in its place
// (O_EXCL), so the other file keeps its bytes and its mode. Any other entry is replaced the same way, or refused as
// `open_regular` refuses it. O_TRUNC truncates only a file found to be the launcher's own.
Result<int> open_own_file(const stdfs::path& path, int flags, mode_t mode = 0644,
                          OtherEntry other = OtherEntry::Replace);

// The same, for the entry `name` (one component) of the folder behind `dir`: a download opens its partial file
// relative to a descriptor of its folder, so no link swapped in on the way afterwards can lead the write elsewhere.
// Its errors do not name the file (the caller knows its whole path).
Result<int> open_own_file_at(int dir, const std::string& name, int flags, mode_t mode = 0644,
                             OtherEntry other = OtherEntry::Replace);

// `relative` below the folder `dir` with no link on its way (openat2, or one component at a time where the kernel or
// a filter refuses it); -1 with errno on failure.
int open_beneath(int dir, const std::string& relative, int flags);

// Opens an existing folder (for use as the `dir` of the *at calls) so that, at the moment of the open, no component
// below the trusted roots (see below) is a link: the descriptor then stays on that folder whatever is renamed or
// swapped on the way later. A link on the way: Security "Filesystem link is not allowed: <folder>"; other failures
// are Io.
Result<UniqueFd> open_folder_without_links(const stdfs::path& folder);
// The same, creating the missing folders one at a time, each relative to the one before (mkdirat, then openat
// without following): a link swapped in on the way is refused, never followed.
Result<UniqueFd> make_folder_without_links(const stdfs::path& folder);

// Refuses ".." components (Security "Unsafe filesystem path: ") and any existing component that is a symbolic link
// (Security "Filesystem link is not allowed: <path up to the link>"). Missing trailing components pass.
Status ensure_no_filesystem_links(const stdfs::path& path);

// The folders the launcher itself chose at start-up (as configured and as realpath resolved them). Components up to
// and including one of these are not checked for links, so a home folder reached through a link does not block
// every file. Set once at start-up; empty by default (every component is checked).
// Relative roots are taken against the current folder at the time of the call.
void set_trusted_link_roots(std::vector<stdfs::path> roots);

// For walks that check the components below a root themselves: the components below "/" of an absolute path ("."
// and empty ones dropped, stopping before the first ".."), and how many leading ones lie inside a trusted root.
std::vector<std::string> plain_components(const stdfs::path& absolute);
std::size_t trusted_depth(const std::vector<std::string>& components);

// Makes the folders of `relative` ('/'-separated; empty and "." parts passed over, ".." refused as Security "Unsafe
// filesystem path: <relative>") beneath the folder behind `dir`, one at a time (mkdirat with `mode`, then openat
// without following), and answers the last one's descriptor (`dir` itself duplicated for an empty path). A link on
// the way is refused, never followed: Security "Filesystem link is not allowed: <shown>/<parts up to the link>";
// other failures are Io about "folder <shown>/<parts up to the one that failed>". The one way the launcher makes
// folders without following links.
Result<UniqueFd> make_folders_beneath(int dir, std::string_view relative, const stdfs::path& shown = {},
                                      mode_t mode = 0755);

// The entries of one folder ("." and ".." left out), read through a descriptor that the listing owns: it is closed
// when the listing ends and also when the listing cannot start.
class FolderEntries {
public:
    struct Entry {
        std::string_view name; // valid until the next call of next()
        unsigned char type;    // d_type (DT_DIR, DT_REG, ...); DT_UNKNOWN where the file system does not tell
    };
    // Lists the folder behind `folder`, taking its descriptor whatever happens; Io when it is no folder.
    static Result<FolderEntries> open(UniqueFd folder);
    // Lists the folder behind `dir` from its start through a copy of the descriptor; the caller keeps `dir`.
    static Result<FolderEntries> open_copy(int dir);
    // Lists the folder at `folder`, links on the way followed (as opendir follows them); Io when it cannot be opened.
    static Result<FolderEntries> open_path(const stdfs::path& folder);

    // The next entry; none at the end. A failed read ends the listing too, unless fewer than `failed_reads_in_a_row`
    // came in a row: a listing that shows what it can passes over an entry it cannot read.
    std::optional<Entry> next(int failed_reads_in_a_row = 1) noexcept;
    // The listed folder's descriptor, for the *at calls on its entries.
    int fd() const noexcept;

private:
    explicit FolderEntries(DIR* dir) : dir_(dir) {}
    CHandle<DIR, ::closedir> dir_;
};

// The names in the folder behind `dir` that pass `keep` and whose own type (a final link not followed) is `type`
// (S_IFREG, S_IFDIR, ...); none when it cannot be listed.
std::vector<std::string> entries_of_type(int dir, mode_t type, const std::function<bool(std::string_view)>& keep);

// Removes the entry `name` (one component) of the folder behind `dir` and, when it is a folder, everything beneath it,
// one descriptor at a time: no link is followed (a link goes as the entry it is), no path is ever formed, so neither
// depth nor path length stops it, and at most three descriptors are open at once. What cannot be removed is handed to
// `failed` with its path below `dir` ("name/a/b") and the errno, and passed over (the folders above it stay, unnamed).
// A tree moved away during the removal is left as it is then. True when everything went (a missing entry counts).
bool remove_tree_at(int dir, const std::string& name,
                    const std::function<void(const std::string& path, int error)>& failed = {});

// Checks the path, creates its parent folders (as make_folder_without_links does), checks again.
Status ensure_parent_dir(const stdfs::path& path);

// Whether a write refuses links on its way (the checks above) or takes the path as given, links and all.
enum class Links { Refuse, Follow };

// Writes through "<stem>.<uuid>.tmp" beside the target (a fresh name, created O_EXCL | O_NOFOLLOW), flushed to disk,
// and renames it over the target; the target is either replaced whole or left as it was. Missing parent folders are
// created. The target's folder is opened once and the temporary file is created, renamed and removed relative to
// it, so a link swapped in on the way during the write cannot lead it elsewhere.
Status write_atomic(const stdfs::path& target, std::string_view bytes, Links links = Links::Refuse);
// The same with the content written by `fill` into the temporary file's descriptor (not flushed); `permissions`,
// when given, are set on the file before it is filled. On failure the temporary file is removed.
Status write_through_temp(const stdfs::path& target, const std::function<Status(int fd)>& fill,
                          std::optional<unsigned> permissions = std::nullopt, Links links = Links::Refuse);
// The one temporary-file-then-rename writer beneath it: the entry `name` (one component) of the folder behind `dir`,
// through "<stem>.<uuid>.tmp" in that folder. With Links::Refuse a link standing at `name` is refused (Security);
// with Links::Follow the rename takes its name (nothing is written through it). Io errors are about "file <shown>";
// with an empty `shown` they name nothing (the caller's own texts). A `temp_prefix` takes the place of "<stem>." in
// the temporary name, for a folder where names of that form may be someone else's.
Status write_through_temp_at(int dir, const std::string& name, const std::function<Status(int fd)>& fill,
                             std::optional<unsigned> permissions, Links links, const stdfs::path& shown,
                             std::string_view temp_prefix = {});
// Copies what is left to read from `from` into `to`, a piece at a time (never the whole file in memory).
Status copy_contents(int from, int to);

// Write in place (truncate + write) through `open_own_file`: a link, a FIFO or a hard link at the path is replaced by
// a file of the launcher's own, never written through.
Status write_in_place(const stdfs::path& path, std::string_view contents);

// The start of the temporary names that the writes above use for `target`: its stem and a dot ("config." for
// config.json), so the temporary files are "<prefix><uuid>.tmp".
std::string temp_name_prefix(const stdfs::path& target);
// The prefix of a name "<prefix><uuid>.tmp" with a lower-case hyphenated version 4 UUID; none for any other name.
// (What interrupted writes leave under such names is removed by files/leftovers.)
std::optional<std::string_view> temp_name_prefix_of(std::string_view name);

} // namespace velmora::fs
