#include "core/fs.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <linux/openat2.h>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/text.hpp"
#include "core/uuid.hpp"

namespace velmora::fs {

namespace {

std::shared_mutex trusted_mutex;
std::vector<std::vector<std::string>> trusted_roots; // absolute roots as lists of components below "/"

} // namespace

int UniqueFd::close() {
    const int fd = release();
    return fd >= 0 ? ::close(fd) : 0;
}

// `status`, when given, receives the open file's status (a read needs its size: no second look).
static Result<int> open_regular_unnamed(const stdfs::path& path, int flags, mode_t mode,
                                        struct stat* status = nullptr) {
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        // A FIFO without a reader or a socket, opened for writing: never a regular file.
        if (errno == ENXIO)
            return fail(LauncherError::io_message(std::string(kNotRegular)));
        return fail(LauncherError::io(errno));
    }
    struct stat own {};
    struct stat& st = status != nullptr ? *status : own;
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail(LauncherError::io(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(LauncherError::io_message(std::string(kNotRegular)));
    }
    return fd;
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(LauncherError::io(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Status read_pieces(int fd, std::span<char> buffer, std::uint64_t limit,
                   const std::function<void(std::string_view)>& take) {
    for (off_t offset = 0; limit > 0;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), limit));
        ssize_t n = ::pread(fd, buffer.data(), want, offset);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(LauncherError::io(errno));
        }
        if (n == 0)
            break;
        take(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
        offset += n;
        limit -= static_cast<std::uint64_t>(n);
    }
    return {};
}

Result<std::string> read_file(const stdfs::path& path) {
    return read_file(path, SIZE_MAX);
}

static Result<std::string> read_file_unnamed(const stdfs::path& path, std::size_t limit) {
    struct stat st {};
    VELMORA_TRY(int fd, open_regular_unnamed(path, O_RDONLY, 0, &st));
    UniqueFd f{fd};
    // Refused from its size alone: a huge (or sparse) file is never read.
    if (static_cast<std::uint64_t>(st.st_size) > limit)
        return fail(LauncherError::io_message("the file is larger than " + text::byte_size_text(limit)));
    std::string out;
    out.reserve(static_cast<std::size_t>(st.st_size));
    char buf[65536];
    // The file may grow while it is read: one byte past the bound tells.
    const std::uint64_t most = limit == SIZE_MAX ? UINT64_MAX : std::uint64_t{limit} + 1;
    VELMORA_TRY_VOID(read_pieces(f.get(), buf, most, [&](std::string_view piece) { out += piece; }));
    // Its own text: a file that grew, or one whose size tells less than it holds (as /proc's do).
    if (out.size() > limit)
        return fail(
            LauncherError::io_message("the file grew past " + text::byte_size_text(limit) + " while it was read"));
    return out;
}

Status check_read_back(std::string_view file, std::size_t bytes, std::size_t limit) {
    if (bytes <= limit)
        return {};
    return fail(LauncherError::io_message(
        fmt::format("{} would take {}, more than the {} the launcher reads back; it was not written.", file,
                    text::byte_size_text(bytes), text::byte_size_text(limit))));
}

bool is_not_found(const LauncherError& error) {
    return error.kind() == LauncherError::Kind::Io && error.message() == LauncherError::io(ENOENT).message();
}

std::vector<std::string> plain_components(const stdfs::path& absolute) {
    std::vector<std::string> out;
    for (const auto& part : absolute.relative_path()) {
        const auto& s = part.native();
        if (s.empty() || s == ".")
            continue;
        if (s == "..")
            break;
        out.push_back(s);
    }
    return out;
}

std::size_t trusted_depth(const std::vector<std::string>& components) {
    std::shared_lock lock(trusted_mutex);
    std::size_t best = 0;
    for (const auto& root : trusted_roots) {
        if (root.size() > components.size() || root.size() <= best)
            continue;
        if (std::equal(root.begin(), root.end(), components.begin()))
            best = root.size();
    }
    return best;
}

void set_trusted_link_roots(std::vector<stdfs::path> roots) {
    std::vector<std::vector<std::string>> parsed;
    for (const auto& root : roots) {
        std::error_code ec;
        auto absolute = root.empty() ? root : stdfs::absolute(root, ec);
        if (!ec && absolute.is_absolute())
            parsed.push_back(plain_components(absolute));
    }
    std::unique_lock lock(trusted_mutex);
    trusted_roots = std::move(parsed);
}

namespace {

// The walk of ensure_no_filesystem_links; `parent_ready`, when given, learns whether the walk itself found the
// folder holding the last component in place as a folder.
Status walk_for_links(const stdfs::path& path, bool* parent_ready) {
    std::error_code ec;
    const stdfs::path absolute = stdfs::absolute(path, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    const std::vector<std::string> components = plain_components(absolute);
    const std::size_t skip = trusted_depth(components);

    stdfs::path accumulated = absolute.root_path();
    std::size_t depth = 0;
    const std::size_t parent_depth = components.empty() ? 0 : components.size() - 1;
    std::size_t missing_at = 0; // depth of the first missing entry, 0 when none
    bool ready = false;
    for (const auto& part : absolute.relative_path()) {
        const auto& s = part.native();
        if (s.empty() || s == ".")
            continue;
        if (s == "..")
            return fail(LauncherError::security("Unsafe filesystem path: " + path.string()));
        accumulated /= part;
        ++depth;
        if (missing_at != 0 || depth <= skip)
            continue;
        struct stat st {};
        if (::lstat(accumulated.c_str(), &st) != 0) {
            if (errno == ENOENT) {
                missing_at = depth; // nothing below a missing entry can exist either
                continue;
            }
            return fail(LauncherError::io(errno));
        }
        if (S_ISLNK(st.st_mode))
            return fail(LauncherError::security("Filesystem link is not allowed: " + accumulated.string()));
        if (depth == parent_depth)
            ready = S_ISDIR(st.st_mode);
    }
    if (parent_ready) {
        const stdfs::path last = path.filename();
        *parent_ready = ready && !last.empty() && last != ".";
    }
    return {};
}

} // namespace

Status ensure_no_filesystem_links(const stdfs::path& path) {
    return walk_for_links(path, nullptr);
}

Status ensure_parent_dir(const stdfs::path& path) {
    bool parent_ready = false;
    VELMORA_TRY_VOID(walk_for_links(path, &parent_ready));
    stdfs::path parent = path.parent_path();
    // The walk just found the folder in place, with no link on the way: nothing to create, nothing to check again.
    if (parent.empty() || parent_ready)
        return {};
    // Created one folder at a time relative to the one before: a link swapped in meanwhile is never followed.
    VELMORA_TRY(UniqueFd made, make_folder_without_links(parent));
    static_cast<void>(made);
    return ensure_no_filesystem_links(path);
}

namespace {

LauncherError link_refused(const stdfs::path& path) {
    return LauncherError::security("Filesystem link is not allowed: " + path.string());
}

// The folder of `target` opened once, so that the temporary file is created, renamed and removed relative to that
// folder: whatever is swapped on the way afterwards, the write stays in it. Refusing links, no component below the
// trusted roots may be one at the moment of the open; following them, missing folders are created as given.
Result<UniqueFd> open_target_folder(const stdfs::path& target, Links links) {
    const stdfs::path parent = target.parent_path();
    if (links == Links::Refuse) {
        VELMORA_TRY_VOID(ensure_parent_dir(target));
        return make_folder_without_links(parent.empty() ? stdfs::path(".") : parent);
    }
    if (!parent.empty()) {
        std::error_code ec;
        stdfs::create_directories(parent, ec);
        if (ec)
            return fail(LauncherError::io(ec));
    }
    UniqueFd folder(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder)
        return fail(LauncherError::io(errno));
    return folder;
}

} // namespace

// The entry `name` of the folder behind `folder` written through a fresh temporary name beside it; errors unnamed.
static Status write_through_temp_at_unnamed(int folder, const std::string& name,
                                            const std::function<Status(int fd)>& fill,
                                            std::optional<unsigned> permissions, Links links, const stdfs::path& shown,
                                            std::string_view temp_prefix = {}) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return fail(LauncherError::io(EISDIR));
    const std::string temp = (temp_prefix.empty() ? temp_name_prefix(name) : std::string(temp_prefix)) +
                             Uuid::new_v4().hyphenated() + ".tmp";

    UniqueFd file(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!file)
        return fail(LauncherError::io(errno));
    auto attempt = [&]() -> Status {
        if (permissions && ::fchmod(file.get(), static_cast<mode_t>(*permissions)) != 0)
            return fail(LauncherError::io(errno));
        VELMORA_TRY_VOID(fill(file.get()));
        if (file.close() != 0)
            return fail(LauncherError::io(errno));
        if (links == Links::Refuse) {
            // A link at the target's own name is refused, not replaced: someone put it there.
            struct stat st {};
            if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
                return fail(link_refused(shown));
        }
        if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0)
            return fail(LauncherError::io(errno));
        return {};
    };
    auto result = attempt();
    if (!result)
        ::unlinkat(folder, temp.c_str(), 0);
    return result;
}

static Status write_through_temp_unnamed(const stdfs::path& target, const std::function<Status(int fd)>& fill,
                                         std::optional<unsigned> permissions, Links links) {
    const std::string name = target.filename().string();
    if (name.empty() || name == "." || name == "..")
        return fail(LauncherError::io(EISDIR));
    VELMORA_TRY(UniqueFd folder, open_target_folder(target, links));
    return write_through_temp_at_unnamed(folder.get(), name, fill, permissions, links, target);
}

Status copy_contents(int from, int to) {
    constexpr std::size_t kPiece = std::size_t{1} << 20;
    std::unique_ptr<char[]> buffer(new char[kPiece]);
    for (;;) {
        ssize_t n = ::read(from, buffer.get(), kPiece);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(LauncherError::io(errno));
        }
        if (n == 0)
            return {};
        VELMORA_TRY_VOID(write_all(to, std::string_view(buffer.get(), static_cast<std::size_t>(n))));
    }
}

Status write_atomic(const stdfs::path& target, std::string_view bytes, Links links) {
    auto fill = [&](int fd) -> Status {
        VELMORA_TRY_VOID(write_all(fd, bytes));
        if (::fsync(fd) != 0)
            return fail(LauncherError::io(errno));
        return {};
    };
    return write_through_temp(target, fill, std::nullopt, links);
}

static Result<int> open_own_file_unnamed(int dir, const char* path, int flags, mode_t mode, OtherEntry other) {
    const bool truncate = (flags & O_TRUNC) != 0;
    const int base = (flags & ~O_TRUNC) | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
    for (int round = 0; round < 3; ++round) {
        UniqueFd file(::openat(dir, path, base, mode));
        if (file) {
            struct stat st {};
            if (::fstat(file.get(), &st) != 0)
                return fail(LauncherError::io(errno));
            if (S_ISREG(st.st_mode) && st.st_nlink <= 1) {
                // Only a file with bytes is cut: truncating an empty one makes ext4 flush it at close.
                if (truncate && st.st_size > 0 && ::ftruncate(file.get(), 0) != 0)
                    return fail(LauncherError::io(errno));
                return file.release();
            }
            if (!S_ISREG(st.st_mode) && other == OtherEntry::Refuse)
                return fail(LauncherError::io_message(std::string(kNotRegular)));
        } else if (errno == ELOOP || errno == ENXIO || errno == EOPNOTSUPP) {
            // A link at the name (O_NOFOLLOW), a FIFO without a reader or a socket.
            if (other == OtherEntry::Refuse)
                return fail(LauncherError::io_message(std::string(kNotRegular)));
        } else {
            return fail(LauncherError::io(errno));
        }
        // Not the launcher's alone: the name goes, whatever it named keeps its bytes and mode.
        if (::unlinkat(dir, path, 0) != 0 && errno != ENOENT)
            return fail(LauncherError::io(errno));
        UniqueFd fresh(::openat(dir, path, base | O_CREAT | O_EXCL, mode));
        if (fresh)
            return fresh.release();
        if (errno != EEXIST)
            return fail(LauncherError::io(errno));
        // Something took the name again meanwhile: look at it once more.
    }
    return fail(LauncherError::io(EEXIST));
}

namespace {

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// With O_DIRECTORY a link answers ENOTDIR: ELOOP then, as openat2 answers a link on the way.
int refused_link(int at, const std::string& part) {
    const int error = errno;
    struct stat st {};
    errno = error == ENOTDIR && ::fstatat(at, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)
                ? ELOOP
                : error;
    return -1;
}

// One component at a time from `dir`, never following a link: the fallback of open_beneath and the walk of
// make_folders_beneath. With `make`, each part is made first (mkdirat with *make). Every part but the last is opened
// as a folder, the last with `last_flags`. -1 with errno on failure (ELOOP for a link); `taken` learns how many parts
// were reached, the failing one included.
int walk_components(int dir, const std::vector<std::string>& parts, int last_flags, std::optional<mode_t> make,
                    std::size_t& taken) {
    UniqueFd current;
    int at = dir;
    for (taken = 0; taken < parts.size();) {
        const std::string& part = parts[taken++];
        if (make && ::mkdirat(at, part.c_str(), *make) != 0 && errno != EEXIST)
            return -1;
        const bool last = taken == parts.size();
        UniqueFd next(::openat(at, part.c_str(), last ? last_flags | O_NOFOLLOW : kFolderFlags));
        if (!next)
            return refused_link(at, part);
        if (last)
            return next.release();
        current = std::move(next);
        at = current.get();
    }
    return ::fcntl(dir, F_DUPFD_CLOEXEC, 0);
}

int open_each_component(int dir, const std::string& relative, int flags) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t slash = relative.find('/', start);
        parts.push_back(relative.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos)
            break;
        start = slash + 1;
    }
    std::size_t taken = 0;
    return walk_components(dir, parts, flags, std::nullopt, taken);
}

} // namespace

int open_beneath(int dir, const std::string& relative, int flags) {
    struct open_how how {};
    how.flags = static_cast<std::uint64_t>(flags);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    for (;;) {
        long fd = ::syscall(SYS_openat2, dir, relative.c_str(), &how, sizeof how);
        if (fd >= 0)
            return static_cast<int>(fd);
        if (errno == EINTR)
            continue;
        // ENOSYS: a kernel older than 5.6; EPERM: a seccomp profile that predates the call refuses it.
        if (errno == ENOSYS || errno == EPERM)
            return open_each_component(dir, relative, flags);
        return -1;
    }
}

Result<UniqueFd> open_folder_without_links(const stdfs::path& folder) {
    std::error_code ec;
    const stdfs::path absolute = stdfs::absolute(folder, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    for (const auto& part : absolute.relative_path())
        if (part == "..")
            return fail(LauncherError::security("Unsafe filesystem path: " + folder.string()));
    const std::vector<std::string> components = plain_components(absolute);
    // The trusted part may hold links (a home folder reached through one); below it none.
    const std::size_t trusted = trusted_depth(components);
    stdfs::path base = absolute.root_path();
    for (std::size_t i = 0; i < trusted; ++i)
        base /= components[i];
    UniqueFd start(::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!start)
        return fail(LauncherError::io(errno));
    std::string rest;
    for (std::size_t i = trusted; i < components.size(); ++i)
        rest += (rest.empty() ? "" : "/") + components[i];
    if (rest.empty())
        return start;

    const int fd = open_beneath(start.get(), rest, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == ELOOP || error == EXDEV)
            return fail(LauncherError::security("Filesystem link is not allowed: " + folder.string()));
        return fail(LauncherError::io(error));
    }
    return UniqueFd(fd);
}

Result<UniqueFd> make_folder_without_links(const stdfs::path& folder) {
    auto opened = open_folder_without_links(folder);
    if (opened || !is_not_found(opened.error()))
        return opened;
    std::error_code ec;
    const stdfs::path absolute = stdfs::absolute(folder, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    const std::vector<std::string> components = plain_components(absolute);
    const std::size_t trusted = trusted_depth(components);
    stdfs::path reached = absolute.root_path();
    for (std::size_t i = 0; i < trusted; ++i)
        reached /= components[i];
    // The launcher's own folders may be missing yet (a first start): they are made as configured.
    if (stdfs::create_directories(reached, ec); ec)
        return fail(LauncherError::io(ec));
    UniqueFd start(::open(reached.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!start)
        return fail(LauncherError::io(errno));
    std::string rest;
    for (std::size_t i = trusted; i < components.size(); ++i)
        rest += (rest.empty() ? "" : "/") + components[i];
    return make_folders_beneath(start.get(), rest, reached, 0777);
}

Result<UniqueFd> make_folders_beneath(int dir, std::string_view relative, const stdfs::path& shown, mode_t mode) {
    std::vector<std::string> parts;
    for (std::size_t start = 0; start < relative.size();) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        std::string part(relative.substr(start, end - start));
        start = end + 1;
        if (part == "..")
            return fail(LauncherError::security("Unsafe filesystem path: " + std::string(relative)));
        if (!part.empty() && part != ".")
            parts.push_back(std::move(part));
    }
    std::size_t taken = 0;
    UniqueFd made(walk_components(dir, parts, kFolderFlags, mode, taken));
    if (made)
        return made;
    const int error = errno;
    stdfs::path reached = shown;
    for (std::size_t i = 0; i < taken; ++i)
        reached /= parts[i];
    if (error == ELOOP)
        return fail(link_refused(reached));
    // A file where a folder is wanted, say: named, the player can find it.
    return fail(LauncherError::io(error).about("folder " + reached.string()));
}

static Status write_in_place_unnamed(const stdfs::path& path, std::string_view contents) {
    VELMORA_TRY(int fd, open_own_file(path, O_WRONLY | O_CREAT | O_TRUNC));
    UniqueFd f{fd};
    VELMORA_TRY_VOID(write_all(f.get(), contents));
    if (f.close() != 0)
        return fail(LauncherError::io(errno));
    return {};
}

std::string temp_name_prefix(const stdfs::path& target) {
    return target.filename().stem().string() + ".";
}

std::optional<std::string_view> temp_name_prefix_of(std::string_view name) {
    constexpr std::string_view suffix = ".tmp";
    constexpr std::size_t uuid_length = 36;
    if (name.size() < uuid_length + suffix.size() || !name.ends_with(suffix))
        return std::nullopt;
    const std::size_t prefix_length = name.size() - uuid_length - suffix.size();
    const std::string_view uuid = name.substr(prefix_length, uuid_length);
    for (std::size_t i = 0; i < uuid.size(); ++i) {
        const char c = uuid[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-')
                return std::nullopt;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return std::nullopt;
        }
    }
    const char variant = uuid[19];
    if (uuid[14] != '4' || !(variant == '8' || variant == '9' || variant == 'a' || variant == 'b'))
        return std::nullopt;
    return name.substr(0, prefix_length);
}

Result<FolderEntries> FolderEntries::open(UniqueFd folder) {
    if (!folder)
        return fail(LauncherError::io(EBADF));
    DIR* dir = ::fdopendir(folder.get());
    if (dir == nullptr)
        return fail(LauncherError::io(errno)); // `folder` still owns the descriptor and closes it
    static_cast<void>(folder.release());
    return FolderEntries(dir);
}

Result<FolderEntries> FolderEntries::open_copy(int dir) {
    UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!copy)
        return fail(LauncherError::io(errno));
    VELMORA_TRY(FolderEntries entries, open(std::move(copy)));
    // The copy shares its position with `dir`, which may have been read before.
    ::rewinddir(entries.dir_.get());
    return entries;
}

Result<FolderEntries> FolderEntries::open_path(const stdfs::path& folder) {
    UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC));
    if (!opened)
        return fail(LauncherError::io(errno));
    return open(std::move(opened));
}

std::optional<FolderEntries::Entry> FolderEntries::next(int failed_reads_in_a_row) noexcept {
    for (int failed = 0; failed < failed_reads_in_a_row;) {
        errno = 0;
        const dirent* entry = ::readdir(dir_.get());
        if (entry == nullptr) {
            if (errno == 0)
                break;
            ++failed;
            continue;
        }
        failed = 0;
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..")
            return Entry{name, entry->d_type};
    }
    return std::nullopt;
}

int FolderEntries::fd() const noexcept {
    return ::dirfd(dir_.get());
}

std::vector<std::string> entries_of_type(int dir, mode_t type, const std::function<bool(std::string_view)>& keep) {
    std::vector<std::string> out;
    auto entries = FolderEntries::open_copy(dir);
    if (!entries)
        return out;
    while (auto entry = entries->next()) {
        struct stat st {};
        if (keep(entry->name) && ::fstatat(entries->fd(), entry->name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
            (st.st_mode & S_IFMT) == type)
            out.emplace_back(entry->name);
    }
    return out;
}

namespace {

// One folder on the way down: its name in the folder above, who it is (to know ".." again on the way up), the
// sub-folders still to go into, and whether something below it stays (then it cannot go either).
struct TreeLevel {
    std::string name;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<std::string> folders;
    bool keeps = false;
};

std::string tree_path(const std::vector<TreeLevel>& levels, std::string_view leaf) {
    std::string out;
    for (const auto& level : levels) {
        out += level.name;
        out += '/';
    }
    out += leaf;
    return out;
}

bool is_folder_entry(int dir, const FolderEntries::Entry& entry) {
    if (entry.type != DT_UNKNOWN)
        return entry.type == DT_DIR;
    struct stat st {};
    return ::fstatat(dir, entry.name.data(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

} // namespace

bool remove_tree_at(int dir, const std::string& name,
                    const std::function<void(const std::string& path, int error)>& failed) {
    bool all = true;
    std::vector<TreeLevel> levels;
    auto report = [&](std::string_view leaf, int error) {
        all = false;
        if (!levels.empty())
            levels.back().keeps = true;
        if (failed)
            failed(tree_path(levels, leaf), error);
    };
    // An entry that is no folder (or a link to one) goes as it is.
    auto remove_entry = [&](int in, const std::string& entry) {
        if (::unlinkat(in, entry.c_str(), 0) != 0 && errno != ENOENT)
            report(entry, errno);
    };
    auto open_folder = [](int in, const std::string& entry) {
        return UniqueFd(::openat(in, entry.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    };
    // Takes `opened` as the deepest level: its files go at once, its folders are remembered.
    auto enter = [&](UniqueFd& current, UniqueFd opened, std::string entry) {
        current = std::move(opened);
        struct stat st {};
        ::fstat(current.get(), &st);
        std::vector<std::string> plain;
        TreeLevel level{std::move(entry), st.st_dev, st.st_ino, {}, false};
        auto entries = FolderEntries::open_copy(current.get());
        if (!entries) {
            const int error = errno != 0 ? errno : EIO;
            report(level.name, error);
            level.keeps = true;
        } else {
            while (auto found = entries->next())
                (is_folder_entry(current.get(), *found) ? level.folders : plain).emplace_back(found->name);
        }
        levels.push_back(std::move(level));
        for (const auto& file : plain)
            remove_entry(current.get(), file);
    };

    UniqueFd current;
    {
        UniqueFd top = open_folder(dir, name);
        if (!top) {
            if (errno == ENOENT)
                return true;
            if (errno == ENOTDIR || errno == ELOOP)
                remove_entry(dir, name);
            else
                report(name, errno);
            return all;
        }
        enter(current, std::move(top), name);
    }
    while (!levels.empty()) {
        TreeLevel& level = levels.back();
        if (!level.folders.empty()) {
            std::string child = std::move(level.folders.back());
            level.folders.pop_back();
            UniqueFd next = open_folder(current.get(), child);
            if (next)
                enter(current, std::move(next), std::move(child));
            else if (errno == ENOTDIR || errno == ELOOP) // replaced by a file or a link meanwhile
                remove_entry(current.get(), child);
            else if (errno != ENOENT)
                report(child, errno);
            continue;
        }
        // Everything below has gone (or stays, named): up one level, where this folder goes.
        TreeLevel done = std::move(levels.back());
        levels.pop_back();
        if (levels.empty()) {
            current.reset();
            if (!done.keeps && ::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                report(name, errno);
            break;
        }
        UniqueFd parent(::openat(current.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        struct stat st {};
        if (!parent || ::fstat(parent.get(), &st) != 0 || st.st_dev != levels.back().dev ||
            st.st_ino != levels.back().ino) {
            // Moved meanwhile: ".." is no longer the folder we came down from, and nothing more is touched.
            report(done.name, parent ? EBUSY : errno);
            return false;
        }
        current = std::move(parent);
        if (done.keeps)
            levels.back().keeps = true;
        else if (::unlinkat(current.get(), done.name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            report(done.name, errno);
    }
    return all;
}

// The file an error of the system is about, named beside its text (which callers compare).
template <class T> Result<T> naming(Result<T> result, const stdfs::path& path) {
    if (!result && result.error().kind() == LauncherError::Kind::Io)
        return fail(result.error().about("file " + path.string()));
    return result;
}

Result<int> open_regular(const stdfs::path& path, int flags, mode_t mode) {
    return naming(open_regular_unnamed(path, flags, mode), path);
}

Result<std::string> read_file(const stdfs::path& path, std::size_t limit) {
    return naming(read_file_unnamed(path, limit), path);
}

Status write_through_temp(const stdfs::path& target, const std::function<Status(int fd)>& fill,
                          std::optional<unsigned> permissions, Links links) {
    return naming(write_through_temp_unnamed(target, fill, permissions, links), target);
}

Status write_through_temp_at(int dir, const std::string& name, const std::function<Status(int fd)>& fill,
                             std::optional<unsigned> permissions, Links links, const stdfs::path& shown,
                             std::string_view temp_prefix) {
    Status written = write_through_temp_at_unnamed(dir, name, fill, permissions, links, shown, temp_prefix);
    return shown.empty() ? written : naming(std::move(written), shown);
}

Result<int> open_own_file(const stdfs::path& path, int flags, mode_t mode, OtherEntry other) {
    return naming(open_own_file_unnamed(AT_FDCWD, path.c_str(), flags, mode, other), path);
}

Result<int> open_own_file_at(int dir, const std::string& name, int flags, mode_t mode, OtherEntry other) {
    return open_own_file_unnamed(dir, name.c_str(), flags, mode, other);
}

Status write_in_place(const stdfs::path& path, std::string_view contents) {
    return naming(write_in_place_unnamed(path, contents), path);
}

} // namespace velmora::fs
