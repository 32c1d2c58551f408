/*
 * Checks and resolves relative paths inside managed folders, hashes and stamps files, and removes
 * or lists files beneath a root without following links. validate_managed_path comes first in
 * every join, open and managed removal. ManagedPathChecker keeps its absolute root, an O_PATH
 * descriptor of it and a sorted list of folders already found free of links, so repeated joins
 * below one root skip lstat calls. RegularFile holds one descriptor with the size and time from
 * its fstat, and its digest is read from that same descriptor through a per-thread hasher and
 * buffer.
 */
#include "files/files.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace velmora::files {

namespace {

constexpr std::size_t kHashChunk = 131072;

LauncherError unsafe_managed(std::string_view given) {
    return LauncherError::security("Unsafe managed path: " + std::string(given));
}

bool is_device_name(std::string_view segment) {
    // Only the part before the first dot counts, uppercased: "com1.txt" gives "COM1", a device,
    // while "COM0" and "COM10" are not.
    std::string base = text::ascii_uppercase(segment.substr(0, segment.find('.')));
    if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL")
        return true;
    return base.size() == 4 && (base.starts_with("COM") || base.starts_with("LPT")) && base[3] >= '1' && base[3] <= '9';
}

bool segment_is_safe(std::string_view segment) {
    if (segment.empty() || segment == "." || segment == "..")
        return false;
    if (segment.back() == '.' || segment.back() == ' ')
        return false;
    for (std::size_t i = 0; i < segment.size(); ++i) {
        auto c = static_cast<unsigned char>(segment[i]);
        if (c < 0x20 || c == 0x7F)
            return false;
        // U+0080..U+009F are encoded as C2 80..C2 9F.
        if (c == 0xC2 && i + 1 < segment.size()) {
            auto next = static_cast<unsigned char>(segment[i + 1]);
            if (next >= 0x80 && next <= 0x9F)
                return false;
        }
        // The characters Windows refuses in file names; '/' cannot occur because segments are
        // split at it, and '\\' was already turned into '/'.
        switch (c) {
        case '"':
        case '*':
        case ':':
        case '<':
        case '>':
        case '?':
        case '|':
            return false;
        default:
            break;
        }
    }
    return !is_device_name(segment);
}

std::uint64_t to_millis(const struct timespec& t) {
    // Times before 1970 count as 0, which file_unchanged never matches.
    if (t.tv_sec < 0)
        return 0;
    // Example: 12 s and 999,999,999 ns give 12,999 ms, the rest cut off.
    return static_cast<std::uint64_t>(t.tv_sec) * 1000 + static_cast<std::uint64_t>(t.tv_nsec) / 1000000;
}

} // namespace

Result<std::string> validate_managed_path(std::string_view relative) {
    std::string path(relative);
    // Backslashes become '/' first so that "a\\..\\b" is split and its ".." refused.
    for (char& c : path)
        if (c == '\\')
            c = '/';
    if (path.empty() || path.front() == '/' || !text::is_valid_utf8(path))
        return fail(unsafe_managed(relative));
    std::size_t start = 0;
    for (;;) {
        std::size_t end = path.find('/', start);
        // Every segment, the last included, is checked: "a//b" and "a/" fail on their empty
        // segments.
        std::string_view segment = std::string_view(path).substr(start, end == std::string::npos ? end : end - start);
        if (!segment_is_safe(segment))
            return fail(unsafe_managed(relative));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return path;
}

Result<stdfs::path> join_managed_path(const stdfs::path& root, std::string_view relative) {
    VELMORA_TRY(std::string checked, validate_managed_path(relative));
    stdfs::path joined = root / checked;
    VELMORA_TRY_VOID(ensure_no_filesystem_links(joined));
    return joined;
}

LauncherError naming_what_is_in_the_way(const LauncherError& error, const stdfs::path& root,
                                        std::string_view relative) {
    if (error.kind() != LauncherError::Kind::Io)
        return error;
    // Only the folders before each '/' are looked at, never the final name: for
    // "mods/foo/bar.jar", "mods" and then "mods/foo".
    for (std::size_t slash = relative.find('/'); slash != std::string_view::npos;
         slash = relative.find('/', slash + 1)) {
        const std::string folder(relative.substr(0, slash));
        struct stat st {};
        // A missing folder means nothing further stands in the way, so the error is returned
        // unchanged.
        if (::lstat((root / folder).c_str(), &st) != 0)
            break;
        if (!S_ISDIR(st.st_mode))
            return error.about("folder " + folder);
    }
    return error;
}

Status ManagedPathChecker::check_root() {
    if (root_checked_)
        return {};
    std::error_code ec;
    // Made absolute and checked once; root_checked_ then lets later calls return at once, and a
    // failure leaves it false so the next call tries again.
    root_ = stdfs::absolute(root_, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    VELMORA_TRY_VOID(ensure_no_filesystem_links(root_));
    root_checked_ = true;
    return {};
}

Result<stdfs::path> ManagedPathChecker::join(std::string_view relative) {
    VELMORA_TRY(std::string checked, validate_managed_path(relative));
    VELMORA_TRY_VOID(check_root());
    stdfs::path joined = root_ / checked;
    // As ensure_no_filesystem_links below the root: components inside the launcher's own folders are skipped, a
    // missing one ends the walk.
    const std::size_t root_depth = fs::plain_components(root_).size();
    const std::size_t skip = fs::trusted_depth(fs::plain_components(joined));
    // Counts the components of the prefix being checked, starting from the root's own count so it
    // can be compared with skip.
    std::size_t depth = root_depth;
    for (std::size_t start = 0;;) {
        const std::size_t slash = checked.find('/', start);
        const bool last = slash == std::string::npos;
        const std::string prefix = checked.substr(0, last ? std::string::npos : slash);
        start = slash + 1;
        ++depth;
        // The last segment is never taken as known, so the entry itself is looked at on every
        // call.
        const bool known = !last && std::binary_search(folders_.begin(), folders_.end(), prefix);
        if (!known && depth > skip) {
            const stdfs::path accumulated = root_ / prefix;
            struct stat st {};
            if (::lstat(accumulated.c_str(), &st) != 0) {
                // A missing component ends the walk: nothing below it exists to be a link.
                if (errno == ENOENT)
                    break;
                return fail(LauncherError::io(errno));
            }
            if (S_ISLNK(st.st_mode))
                return fail(LauncherError::security("Filesystem link is not allowed: " + accumulated.string()));
        }
        if (last)
            break;
        // Only folders are cached, inserted at their sorted place so binary_search keeps working;
        // nothing beneath a missing component is added because the loop has ended.
        if (!known)
            folders_.insert(std::upper_bound(folders_.begin(), folders_.end(), prefix), prefix);
    }
    return joined;
}

namespace {

constexpr int kReadFlags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY;

} // namespace

Result<std::optional<RegularFile>> ManagedPathChecker::open_regular(std::string_view relative) {
    VELMORA_TRY(std::string checked, validate_managed_path(relative));
    VELMORA_TRY_VOID(check_root());
    if (!root_fd_) {
        // O_PATH gives a handle to resolve names beneath the root without opening the folder for
        // reading.
        root_fd_.reset(::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (!root_fd_) {
            if (errno == ENOENT)
                return std::optional<RegularFile>();
            return fail(LauncherError::io(errno));
        }
    }
    fs::UniqueFd file(fs::open_beneath(root_fd_.get(), checked, kReadFlags));
    if (!file) {
        const int error = errno;
        // Both are taken as a link below the root; when join_managed_path finds none by the time
        // it walks, the message without a location follows.
        if (error == ELOOP || error == EXDEV) {
            // A link on the way: the full walk names where it is.
            VELMORA_TRY_VOID(join_managed_path(root_, checked));
            return fail(LauncherError::security("Filesystem link is not allowed: " + (root_ / checked).string()));
        }
        // A missing entry, a non-folder on the way, or a folder at the name all count as no file.
        if (error == ENOENT || error == ENOTDIR || error == ENXIO || error == EISDIR)
            return std::optional<RegularFile>();
        return fail(LauncherError::io(error));
    }
    return RegularFile::adopt(std::move(file));
}

std::string normalize_rel_path(std::string_view path) {
    std::string out(path);
    for (char& c : out)
        if (c == '\\')
            c = '/';
    // Example: "//a\\b" becomes "a/b".
    out.erase(0, out.find_first_not_of('/'));
    return out;
}

Status hash_fd(int fd, Sha256& hasher, std::optional<std::uint64_t> limit) {
    // One buffer per thread, reused for every file.
    thread_local std::unique_ptr<char[]> buffer(new char[kHashChunk]);
    return fs::read_pieces(fd, {buffer.get(), kHashChunk}, limit.value_or(UINT64_MAX),
                           [&](std::string_view piece) { hasher.update(piece); });
}

namespace {

// SHA-256 of the whole content behind the descriptor, read from its start.
Result<std::string> hash_whole_fd(int fd) {
    // One hasher per thread, reused for every file.
    thread_local Sha256 hasher;
    // The per-thread hasher must be restarted, or the previous file's data would be in this
    // digest.
    hasher.restart();
    VELMORA_TRY_VOID(hash_fd(fd, hasher));
    return hasher.finish_hex();
}

} // namespace

Result<std::string> hash_file(const stdfs::path& path) {
    VELMORA_TRY(int fd, fs::open_regular(path, O_RDONLY));
    fs::UniqueFd file(fd);
    return hash_whole_fd(file.get());
}

Result<std::optional<RegularFile>> RegularFile::open(const stdfs::path& path) {
    fs::UniqueFd file(::open(path.c_str(), kReadFlags));
    if (!file) {
        // O_NOFOLLOW makes a final link fail with ELOOP, so a link is reported as no file, like a
        // missing entry.
        if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR || errno == ENXIO || errno == EISDIR)
            return std::optional<RegularFile>();
        return fail(LauncherError::io(errno));
    }
    return adopt(std::move(file));
}

Result<std::optional<RegularFile>> RegularFile::adopt(fs::UniqueFd file) {
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return fail(LauncherError::io(errno));
    if (!S_ISREG(st.st_mode))
        return std::optional<RegularFile>();
    // release hands the descriptor over; from here RegularFile's destructor closes it.
    RegularFile result(file.release(), {static_cast<std::uint64_t>(st.st_size), to_millis(st.st_mtim)});
    return std::optional<RegularFile>(std::move(result));
}

RegularFile::RegularFile(RegularFile&& other) noexcept : fd_(other.fd_), stamp_(other.stamp_) {
    // The moved-from object gives up the descriptor so only one destructor closes it.
    other.fd_ = -1;
}

RegularFile::~RegularFile() {
    if (fd_ >= 0)
        ::close(fd_);
}

Result<std::string> RegularFile::sha256() {
    return hash_whole_fd(fd_);
}

FileStamp file_mtime_millis(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return {};
    return {static_cast<std::uint64_t>(st.st_size), to_millis(st.st_mtim)};
}

bool is_regular_file(const stdfs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool file_unchanged(std::uint64_t size, std::uint64_t modified_millis, const stdfs::path& path) {
    // With size 0 refused here, an empty file is never reported unchanged.
    if (size == 0 || modified_millis == 0)
        return false;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode))
        return false;
    return static_cast<std::uint64_t>(st.st_size) == size && to_millis(st.st_mtim) == modified_millis;
}

namespace {

// `relative` split at its last "/": the folder part ("" for none) and the name.
std::pair<std::string, std::string> split_last(const std::string& relative) {
    const auto cut = relative.rfind('/');
    if (cut == std::string::npos)
        return {"", relative};
    // Example: "a/b/c" gives {"a/b", "c"}, and "c" gives {"", "c"}.
    return {relative.substr(0, cut), relative.substr(cut + 1)};
}

// The folder `relative` below the folder behind `root` with no link on the way; -1 with errno otherwise.
int open_folder_beneath(int root, const std::string& relative) {
    if (relative.empty())
        return ::fcntl(root, F_DUPFD_CLOEXEC, 0);
    return fs::open_beneath(root, relative, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

} // namespace

Result<bool> remove_file_beneath(const stdfs::path& root, const std::string& relative) {
    // An empty path would name the root itself.
    if (relative.empty())
        return fail(unsafe_managed(relative));
    auto opened = fs::open_folder_without_links(root);
    if (!opened)
        return fs::is_not_found(opened.error()) ? Result<bool>(false) : fail(std::move(opened).error());
    const fs::UniqueFd root_fd = std::move(*opened);
    auto [folder_part, name] = split_last(relative);
    fs::UniqueFd folder(open_folder_beneath(root_fd.get(), folder_part));
    if (!folder) {
        const int error = errno;
        // A missing folder, or a non-folder in its place, means the file is not there.
        if (error == ENOENT || error == ENOTDIR)
            return false;
        if (error == ELOOP || error == EXDEV)
            return fail(LauncherError::security("Filesystem link is not allowed: " + (root / folder_part).string()));
        return fail(LauncherError::io(error));
    }
    // Removing a name never touches what a link there points to.
    if (::unlinkat(folder.get(), name.c_str(), 0) != 0) {
        // A name already gone is no file; a folder at the name fails as Io, since unlinkat without
        // AT_REMOVEDIR refuses folders.
        if (errno == ENOENT)
            return false;
        return fail(LauncherError::io(errno));
    }
    folder.reset();
    // Up through the folders of the path, removing each while it is left empty (rmdir refuses any other).
    for (std::string rest = folder_part; !rest.empty();) {
        // For "a/b/c.txt": "b" is removed from "a", then "a" from the root; the loop ends when
        // rest is empty, so the root is never removed.
        auto [above, last] = split_last(rest);
        fs::UniqueFd parent(open_folder_beneath(root_fd.get(), above));
        if (!parent || ::unlinkat(parent.get(), last.c_str(), AT_REMOVEDIR) != 0)
            break;
        rest = above;
    }
    return true;
}

Result<std::vector<std::string>> list_files_beneath(const stdfs::path& root, const std::string& relative) {
    VELMORA_TRY(fs::UniqueFd root_fd, fs::open_folder_without_links(root));
    std::vector<std::string> found;
    // The last folder pushed is listed next, which gives the depth-first order; an empty relative
    // starts at the root.
    std::vector<std::string> stack{relative};
    while (!stack.empty()) {
        const std::string folder_rel = std::move(stack.back());
        stack.pop_back();
        fs::UniqueFd folder(open_folder_beneath(root_fd.get(), folder_rel));
        if (!folder) {
            const int error = errno;
            if (error == ELOOP || error == EXDEV)
                return fail(LauncherError::security("Filesystem link is not allowed: " + (root / folder_rel).string()));
            continue;
        }
        auto listing = fs::FolderEntries::open(std::move(folder));
        if (!listing)
            continue;
        while (auto entry = listing->next()) {
            const std::string_view name = entry->name;
            struct stat st {};
            // AT_SYMLINK_NOFOLLOW makes a link stat as a link, so it is neither pushed nor listed.
            if (::fstatat(listing->fd(), name.data(), &st, AT_SYMLINK_NOFOLLOW) != 0)
                continue;
            // Paths are built relative to root, not to the folder being listed.
            std::string path = folder_rel.empty() ? std::string(name) : folder_rel + "/" + std::string(name);
            if (S_ISDIR(st.st_mode))
                stack.push_back(std::move(path));
            else if (S_ISREG(st.st_mode))
                found.push_back(std::move(path));
        }
    }
    return found;
}

Result<bool> remove_managed_file(const stdfs::path& game_dir, std::string_view relative) {
    // The walk names where a link stands; the removal itself goes beneath a descriptor of the root.
    VELMORA_TRY(stdfs::path file, join_managed_path(game_dir, relative));
    static_cast<void>(file);
    // validate_managed_path already succeeded on the same input inside join_managed_path, so its
    // normalized path is taken directly.
    return remove_file_beneath(game_dir, *validate_managed_path(relative));
}

} // namespace velmora::files
