/*
 * Reads ZIP or gzip-compressed tar archives one entry at a time through libarchive, and judges
 * entry names. open builds the State that owns the descriptor and the libarchive handle. next
 * reads and classifies each header, and the caller then writes or skips that entry's data. Every
 * data piece passes through read_piece, so the shared size limit and the stop are checked per
 * piece.
 */
#include "files/archive.hpp"

#include <algorithm>
#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <fmt/format.h>
#include <optional>
#include <unistd.h>
#include <utility>

#include "core/fs.hpp"
#include "files/files.hpp"

namespace velmora::files {

namespace {

constexpr std::size_t kReadBlock = 8192;
// Size of each data piece, and of the buffer that copy_current and skip_current allocate for it.
constexpr std::size_t kCopyChunk = 65536;

std::string archive_message(archive* a) {
    const char* text = archive_error_string(a);
    // Building a std::string from a null pointer is undefined, so a fixed text is used when
    // libarchive has no message.
    return text != nullptr ? text : "unknown archive error";
}

} // namespace

struct ArchiveReader::State {
    int fd = -1;
    archive* reader = nullptr;
    ArchiveErrorTexts texts{};
    std::uint64_t entries = 0;
    // Data bytes read across all entries, written or skipped; read_piece keeps it at or below
    // limit.
    std::uint64_t written = 0;
    // With UINT64_MAX no piece can exceed the room left, so too_large is only read after
    // limit_total_size has set both.
    std::uint64_t limit = UINT64_MAX;
    std::optional<LauncherError> too_large;
    Stop stop;

    // Reads the current entry's next piece into `buffer`: its size, 0 at the entry's end. The limit and the stop
    // hold for every piece, kept or not.
    Result<std::size_t> read_piece(char* buffer) {
        if (auto reason = stop.reason())
            return fail(std::move(*reason));
        la_ssize_t n = archive_read_data(reader, buffer, kCopyChunk);
        if (n < 0)
            return fail(LauncherError::io_message(archive_message(reader)));
        // Compared as limit - written so no sum can overflow: with limit 100 and written 90, a
        // 20-byte piece fails.
        if (static_cast<std::uint64_t>(n) > limit - written)
            return fail(*too_large);
        written += static_cast<std::uint64_t>(n);
        return static_cast<std::size_t>(n);
    }

    ~State() {
        // The reader is freed before the descriptor it reads from is closed.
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
    // State is made before anything is opened, so each early return destroys it and releases what
    // was acquired so far.
    auto state = std::make_unique<State>();
    state->texts = texts;
    VELMORA_TRY(state->fd, fs::open_regular(archive_path, O_RDONLY));
    state->reader = archive_read_new();
    if (state->reader == nullptr)
        return fail(LauncherError::io_message("the archive reader could not be created"));
    // Only the matching format is enabled, so a file of the other kind fails to open; tar gets a
    // gzip filter.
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
    // ARCHIVE_OK and ARCHIVE_WARN go on; only lower codes, failed or fatal, end the read.
    if (rc < ARCHIVE_WARN)
        return fail(state_->texts.unreadable_entry(archive_message(a)));
    // Counted before the name is checked, so the 65537th header fails whatever it holds.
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
    // Keeps the permission, setuid, setgid and sticky bits and drops the type bits.
    info.permissions = static_cast<unsigned>(archive_entry_perm(entry)) & 07777;
    auto type = archive_entry_filetype(entry);
    // Links are tested first, so a link named with a trailing slash stays a Link; a regular entry
    // named "dir/" becomes a Folder, and type 0 counts as a File.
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

void ArchiveReader::watch_stop(Stop stop) {
    state_->stop = std::move(stop);
}

// Copies the current entry's data into `fd`, a piece at a time.
Status ArchiveReader::copy_current(int fd) {
    std::unique_ptr<char[]> buffer(new char[kCopyChunk]);
    for (;;) {
        VELMORA_TRY(std::size_t n, state_->read_piece(buffer.get()));
        if (n == 0)
            return {};
        VELMORA_TRY_VOID(fs::write_all(fd, std::string_view(buffer.get(), n)));
    }
}

Status ArchiveReader::write_current(const std::filesystem::path& path, std::optional<unsigned> permissions) {
    return write_through_temp(
        path, [this](int fd) { return copy_current(fd); }, permissions);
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
    // Only '/' splits here: "a/b/c" gives folder "a/b" and leaf "c"; a name without '/' is a leaf
    // directly under dir.
    const std::size_t slash = relative.rfind('/');
    const std::string leaf = slash == std::string::npos ? relative : relative.substr(slash + 1);
    // A name ending in '/' has an empty leaf and is refused before any folder is made.
    if (leaf.empty() || leaf == "." || leaf == "..")
        return fail(LauncherError::security("Unsafe filesystem path: " + relative));
    VELMORA_TRY(fs::UniqueFd folder, fs::make_folders_beneath(dir, slash == std::string::npos
                                                                       ? std::string_view{}
                                                                       : std::string_view(relative).substr(0, slash)));
    // The folder is the unpack's own: what stands at the entry's name is replaced, never written through.
    return fs::write_through_temp_at(
        folder.get(), leaf, [this](int fd) { return copy_current(fd); }, permissions, fs::Links::Follow, relative);
}

std::vector<std::string_view> entry_name_parts(std::string_view name) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    // The loop runs one step past the last separator so the final part is taken: "a//./b\\c" gives
    // a, b, c and "../x" gives "..", x.
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = name.size();
        std::string_view part = name.substr(start, end - start);
        if (!part.empty() && part != ".")
            parts.push_back(part);
        start = end + 1;
    }
    return parts;
}

bool is_too_deep(std::string_view name) {
    return entry_name_parts(name).size() > kMaxEntryDepth;
}

std::string too_deep_text(std::string_view what, std::string_view name) {
    std::size_t shown = std::min<std::size_t>(name.size(), 200);
    // Steps back over UTF-8 continuation bytes (10xxxxxx) so the cut falls at the start of a
    // character; the ellipsis is added only when something was cut.
    while (shown < name.size() && shown > 0 && (static_cast<unsigned char>(name[shown]) & 0xC0) == 0x80)
        --shown; // not inside a character
    return fmt::format("{} is nested deeper than {} folders: {}{}", what, kMaxEntryDepth, name.substr(0, shown),
                       shown < name.size() ? "…" : "");
}

bool is_enclosed_name(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || name.empty())
        return false;
    if (name.front() == '/' || name.front() == '\\')
        return false;
    // Any second character ':' is refused, as in "C:" or "C:foo".
    if (name.size() >= 2 && name[1] == ':') // drive prefix
        return false;
    long depth = 0;
    std::size_t start = 0;
    while (start <= name.size()) {
        std::size_t end = name.find_first_of("/\\", start);
        std::string_view part =
            name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // depth counts the parts still open below the start: "a/../../b" reaches -1 at its second
        // ".." and is refused, while "a/./b/.." ends at 1.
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
