#include "sync/runtime_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <string>
#include <unistd.h>
#include <utility>

#include "core/fs.hpp"
#include "core/uuid.hpp"
#include "files/files.hpp"

namespace velmora::sync {

namespace {

constexpr std::size_t kReadBlock = 8192;
constexpr std::size_t kCopyChunk = 65536;

struct ArchiveDeleter {
    void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveDeleter>;

struct Fd {
    int fd = -1;
    explicit Fd(int value) : fd(value) {}
    Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    Fd& operator=(Fd&&) = delete;
    ~Fd() { reset(); }
    int reset() {
        int rc = fd >= 0 ? ::close(fd) : 0;
        fd = -1;
        return rc;
    }
};

std::string archive_message(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

// One sequential read of the package; the file descriptor lives as long as the reader.
struct PackageReader {
    Fd file;
    ArchivePtr reader;
};

Result<PackageReader> open_package(const std::filesystem::path& package) {
    PackageReader r{Fd(::open(package.c_str(), O_RDONLY | O_CLOEXEC)), ArchivePtr(archive_read_new())};
    if (r.file.fd < 0)
        return fail(LauncherError::io(errno));
    if (!r.reader)
        return fail(LauncherError::io_message("the archive reader could not be created"));
    archive_read_support_format_zip(r.reader.get());
    if (archive_read_open_fd(r.reader.get(), r.file.fd, kReadBlock) != ARCHIVE_OK)
        return fail(LauncherError::launch("Runtime package could not be opened: " + archive_message(r.reader.get())));
    return r;
}

struct EntryInfo {
    std::string name;
    bool folder = false;
    bool symlink = false;
};

// Ok(nullopt) at the end of the archive.
Result<std::optional<EntryInfo>> next_entry(archive* a) {
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF)
        return std::optional<EntryInfo>{};
    if (rc < ARCHIVE_WARN)
        return fail(LauncherError::launch("Runtime package entry is unreadable: " + archive_message(a)));
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr)
        name = archive_entry_pathname(entry);
    if (name == nullptr)
        return fail(LauncherError::launch("Runtime package entry is unreadable: the entry has no readable name"));
    EntryInfo info;
    info.name = name;
    auto type = archive_entry_filetype(entry);
    info.symlink = type == AE_IFLNK;
    info.folder = type == AE_IFDIR || info.name.ends_with('/') || info.name.ends_with('\\');
    return std::optional<EntryInfo>{std::move(info)};
}

// The entry's name as a managed path: a folder loses its trailing separators.
std::string managed_name(const EntryInfo& entry) {
    std::string name = entry.name;
    if (entry.folder)
        while (!name.empty() && (name.back() == '/' || name.back() == '\\'))
            name.pop_back();
    return name;
}

Status check_entry(const EntryInfo& entry, const std::filesystem::path& target_dir) {
    if (!is_enclosed_name(entry.name) || entry.symlink)
        return fail(LauncherError::security("Unsafe runtime package entry: " + entry.name));
    VELMORA_TRY_VOID(files::join_managed_path(target_dir, managed_name(entry)));
    return {};
}

// Copies the current entry's bytes into `temp`; the caller removes it on failure.
Status copy_entry(archive* a, const std::filesystem::path& temp) {
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
    if (out.fd < 0)
        return fail(LauncherError::io(errno));
    std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
    for (;;) {
        la_ssize_t n = archive_read_data(a, buffer.get(), kCopyChunk);
        if (n < 0)
            return fail(LauncherError::io_message(archive_message(a)));
        if (n == 0)
            break;
        VELMORA_TRY_VOID(fs::write_all(out.fd, std::string_view(buffer.get(), static_cast<std::size_t>(n))));
    }
    if (out.reset() != 0)
        return fail(LauncherError::io(errno));
    return {};
}

Status write_file_entry(archive* a, const std::filesystem::path& path) {
    VELMORA_TRY_VOID(files::ensure_parent_dir(path));
    std::filesystem::path temp = path;
    temp.replace_extension(Uuid::new_v4().hyphenated() + ".tmp");
    VELMORA_TRY_VOID(files::ensure_no_filesystem_links(temp));
    auto written = [&]() -> Status {
        VELMORA_TRY_VOID(copy_entry(a, temp));
        VELMORA_TRY_VOID(files::ensure_no_filesystem_links(path));
        VELMORA_TRY_VOID(files::ensure_no_filesystem_links(temp));
        if (::rename(temp.c_str(), path.c_str()) != 0)
            return fail(LauncherError::io(errno));
        return {};
    }();
    if (!written && files::ensure_no_filesystem_links(temp))
        ::unlink(temp.c_str());
    return written;
}

} // namespace

bool is_enclosed_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || name.empty())
        return false;
    if (name.front() == '/' || name.front() == '\\')
        return false;
    if (name.size() >= 2 && name[1] == ':') // drive prefix
        return false;
    long depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        std::string_view part =
            name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (part == "..") {
            if (--depth < 0)
                return false;
        } else if (!part.empty() && part != ".") {
            ++depth;
        }
        if (end == std::string_view::npos)
            break;
        start = end + 1;
    }
    return true;
}

Status extract_runtime_package(const std::filesystem::path& package, const std::filesystem::path& target_dir) {
    {
        VELMORA_TRY(PackageReader first, open_package(package));
        VELMORA_TRY_VOID(files::ensure_no_filesystem_links(target_dir));
        for (;;) {
            VELMORA_TRY(auto entry, next_entry(first.reader.get()));
            if (!entry)
                break;
            VELMORA_TRY_VOID(check_entry(*entry, target_dir));
        }
    }

    std::error_code ec;
    std::filesystem::create_directories(target_dir, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    VELMORA_TRY_VOID(files::ensure_no_filesystem_links(target_dir));

    VELMORA_TRY(PackageReader second, open_package(package));
    for (;;) {
        VELMORA_TRY(auto entry, next_entry(second.reader.get()));
        if (!entry)
            break;
        // Checked again: the package file could have changed between the passes.
        VELMORA_TRY_VOID(check_entry(*entry, target_dir));
        VELMORA_TRY(std::filesystem::path path, files::join_managed_path(target_dir, managed_name(*entry)));
        if (entry->folder) {
            std::filesystem::create_directories(path, ec);
            if (ec)
                return fail(LauncherError::io(ec));
            VELMORA_TRY_VOID(files::ensure_no_filesystem_links(path));
        } else {
            VELMORA_TRY_VOID(write_file_entry(second.reader.get(), path));
        }
    }
    return {};
}

} // namespace velmora::sync
