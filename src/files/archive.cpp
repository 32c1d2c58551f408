#include "files/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "core/fs.hpp"
#include "core/uuid.hpp"
#include "files/files.hpp"

namespace velmora::files {

namespace {

constexpr std::size_t kReadBlock = 8192;
constexpr std::size_t kCopyChunk = 65536;

std::string archive_message(archive* a) {
    const char* text = archive_error_string(a);
    return text != nullptr ? text : "unknown archive error";
}

} // namespace

struct ArchiveReader::State {
    int fd = -1;
    archive* reader = nullptr;
    ArchiveErrorTexts texts{};
    std::uint64_t entries = 0;
    std::uint64_t written = 0;
    std::uint64_t limit = UINT64_MAX;
    std::optional<LauncherError> too_large;
    const StopSource* cancel = nullptr;

    // Reads the current entry's next piece into `buffer`: its size, 0 at the entry's end. The limit and the cancel
    // hold for every piece, kept or not.
    Result<std::size_t> read_piece(char* buffer) {
        if (cancel != nullptr && cancel->raised())
            return fail(LauncherError::cancelled());
        la_ssize_t n = archive_read_data(reader, buffer, kCopyChunk);
        if (n < 0)
            return fail(LauncherError::io_message(archive_message(reader)));
        if (static_cast<std::uint64_t>(n) > limit - written)
            return fail(*too_large);
        written += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }

    ~State() {
        if (reader != nullptr)
            archive_read_free(reader);
        if (fd >= 0)
            ::close(fd);
    }
};

ArchiveReader::ArchiveReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ArchiveReader::ArchiveReader(ArchiveReader&&) noexcept = default;
ArchiveReader& ArchiveReader::operator=(ArchiveReader&&) noexcept = default;
ArchiveReader::~ArchiveReader() = default;

Result<ArchiveReader> ArchiveReader::open(const std::filesystem::path& archive_path, ArchiveFormat format,
                                          ArchiveErrorTexts texts) {
    auto state = std::make_unique<State>();
    state->texts = texts;
    VELMORA_TRY(state->fd, fs::open_regular(archive_path, O_RDONLY));
    state->reader = archive_read_new();
    if (state->reader == nullptr)
        return fail(LauncherError::io_message("the archive reader could not be created"));
    if (format == ArchiveFormat::Zip) {
        archive_read_support_format_zip(state->reader);
    } else {
        archive_read_support_filter_gzip(state->reader);
        archive_read_support_format_tar(state->reader);
    }
    if (archive_read_open_fd(state->reader, state->fd, kReadBlock) != ARCHIVE_OK)
        return fail(texts.cannot_open(archive_message(state->reader)));
    return ArchiveReader(std::move(state));
}

Result<std::optional<ArchiveEntry>> ArchiveReader::next() {
    archive* a = state_->reader;
    archive_entry* entry = nullptr;
    int rc = archive_read_next_header(a, &entry);
    if (rc == ARCHIVE_EOF)
        return std::optional<ArchiveEntry>{};
    if (rc < ARCHIVE_WARN)
        return fail(state_->texts.unreadable_entry(archive_message(a)));
    if (++state_->entries > kMaxArchiveEntries)
        return fail(
            state_->texts.cannot_open(fmt::format("the archive holds more than {} entries", kMaxArchiveEntries)));
    const char* name = archive_entry_pathname_utf8(entry);
    if (name == nullptr)
        name = archive_entry_pathname(entry);
    if (name == nullptr)
        return fail(state_->texts.unreadable_entry("the entry has no readable name"));
    ArchiveEntry info;
    info.name = name;
    info.permissions = static_cast<unsigned>(archive_entry_perm(entry)) & 07777;
    auto type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr || type == AE_IFLNK)
        info.kind = ArchiveEntry::Kind::Link;
    else if (type == AE_IFDIR || info.name.ends_with('/') || info.name.ends_with('\\'))
        info.kind = ArchiveEntry::Kind::Folder;
    else if (type == AE_IFREG || type == 0)
        info.kind = ArchiveEntry::Kind::File;
    else
        info.kind = ArchiveEntry::Kind::Other;
    return std::optional<ArchiveEntry>{std::move(info)};
}

void ArchiveReader::limit_total_size(std::uint64_t bytes, LauncherError error) {
    state_->limit = bytes;
    state_->too_large = std::move(error);
}

void ArchiveReader::watch_cancel(const StopSource* cancel) {
    state_->cancel = cancel;
}

Status ArchiveReader::write_current(const std::filesystem::path& path, std::optional<unsigned> permissions) {
    State& state = *state_;
    return write_through_temp(
        path,
        [&state](int fd) -> Status {
            std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
            for (;;) {
                VELMORA_TRY(std::size_t n, state.read_piece(buffer.get()));
                if (n == 0)
                    return {};
                VELMORA_TRY_VOID(fs::write_all(fd, std::string_view(buffer.get(), n)));
            }
        },
        permissions);
}

Status ArchiveReader::skip_current() {
    std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
    for (;;) {
        VELMORA_TRY(std::size_t n, state_->read_piece(buffer.get()));
        if (n == 0)
            return {};
    }
}

Status ArchiveReader::write_current_at(int dir, const std::string& relative, std::optional<unsigned> permissions) {
    const std::size_t slash = relative.rfind('/');
    const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    if (leaf.empty() || leaf == "." || leaf == "..")
        return fail(LauncherError::security("Unsafe filesystem path: " + relative));
    VELMORA_TRY(fs::UniqueFd folder,
                make_folders_beneath(dir, slash == std::string::npos ? std::string_view{}
                                                                     : std::string_view(relative).substr(0, slash)));
    const std::string temp = fs::temp_name_prefix(leaf) + Uuid::new_v4().hyphenated() + ".tmp";
    fs::UniqueFd file(::openat(folder.get(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!file)
        return fail(LauncherError::io(errno).about("file " + relative));
    auto written = [&]() -> Status {
        if (permissions && ::fchmod(file.get(), *permissions) != 0)
            return fail(LauncherError::io(errno));
        std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
        for (;;) {
            VELMORA_TRY(std::size_t n, state_->read_piece(buffer.get()));
            if (n == 0)
                break;
            VELMORA_TRY_VOID(fs::write_all(file.get(), std::string_view(buffer.get(), n)));
        }
        if (file.close() != 0)
            return fail(LauncherError::io(errno));
        if (::renameat(folder.get(), temp.c_str(), folder.get(), leaf.c_str()) != 0)
            return fail(LauncherError::io(errno).about("file " + relative));
        return {};
    }();
    if (!written)
        ::unlinkat(folder.get(), temp.c_str(), 0);
    return written;
}

Result<fs::UniqueFd> make_folders_beneath(int dir, std::string_view relative) {
    fs::UniqueFd current(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
    if (!current)
        return fail(LauncherError::io(errno));
    std::size_t start = 0;
    while (start < relative.size()) {
        std::size_t end = relative.find('/', start);
        if (end == std::string_view::npos)
            end = relative.size();
        const std::string part(relative.substr(start, end - start));
        start = end + 1;
        if (part.empty() || part == ".")
            continue;
        if (part == "..")
            return fail(LauncherError::security("Unsafe filesystem path: " + std::string(relative)));
        if (::mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
            return fail(LauncherError::io_message("cannot create the folder " + std::string(relative) + ": " +
                                                  LauncherError::io(errno).message()));
        fs::UniqueFd next(::openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next) {
            const int error = errno;
            struct stat st {};
            const bool link =
                error == ELOOP ||
                (::fstatat(current.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode));
            if (link)
                return fail(LauncherError::security("Filesystem link is not allowed: " + std::string(relative)));
            return fail(LauncherError::io_message("cannot open the folder " + std::string(relative) + ": " +
                                                  LauncherError::io(error).message()));
        }
        current = std::move(next);
    }
    return current;
}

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

} // namespace velmora::files
