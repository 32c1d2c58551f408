#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/stop.hpp"

struct archive;

namespace velmora::files {

enum class ArchiveFormat { Zip, TarGz };

// How the caller words the reader's own failures (each gets the reader's text).
struct ArchiveErrorTexts {
    LauncherError (*cannot_open)(std::string reader_text);
    LauncherError (*unreadable_entry)(std::string reader_text);
};

struct ArchiveEntry {
    enum class Kind { File, Folder, Link, Other };
    std::string name; // as recorded
    Kind kind = Kind::File;
    unsigned permissions = 0; // the recorded mode bits (07777)
};

// The most entries an archive may hold: far above any runtime package or Java runtime (a JDK has about 500 files, a
// modded runtime with its asset objects some thousands), so that an archive of empty entries cannot make the
// launcher create files without end.
inline constexpr std::uint64_t kMaxArchiveEntries = 65536;

// The most folder levels an entry's name may hold (its parts, separated by '/' or '\\'; empty and "." parts not
// counted). A JDK's deepest file lies under 20 levels and a game runtime's (libraries/<group>/.../<jar>) a few more,
// so 64 leaves room; a deeper name only builds a tree that costs a clean-up to take down again.
inline constexpr std::size_t kMaxEntryDepth = 64;
// The parts of an entry's name, split at '/' and '\\', without the empty and "." ones (".." is kept).
std::vector<std::string_view> entry_name_parts(std::string_view name);
// Whether `name` holds more than kMaxEntryDepth parts.
bool is_too_deep(std::string_view name);
// The refusal's text for `what` ("Java archive entry"): the depth and the start of the name.
std::string too_deep_text(std::string_view what, std::string_view name);

// One sequential read of a ZIP or tar.gz archive with libarchive. Entries are written only through write_current,
// never through libarchive's own disk writer.
class ArchiveReader {
public:
    // Io when the file cannot be opened; texts.cannot_open when the reader refuses it.
    static Result<ArchiveReader> open(const std::filesystem::path& archive_path, ArchiveFormat format,
                                      ArchiveErrorTexts texts);
    ArchiveReader(ArchiveReader&&) noexcept;
    ArchiveReader& operator=(ArchiveReader&&) noexcept;
    ~ArchiveReader();

    // From now on a write_current that would take the data written by this reader past `bytes` in all stops with
    // `error` (its temporary file removed), so an archive bomb cannot fill the disk.
    void limit_total_size(std::uint64_t bytes, LauncherError error);

    // From now on reading an entry's data (written or skipped) stops with the stop's reason once it is raised (a
    // cancel, the exit), checked between pieces of data: a large entry does not hold it up.
    void watch_stop(Stop stop);

    // Ok(nullopt) at the end; texts.unreadable_entry for a header that cannot be read; texts.cannot_open for an
    // archive with more than kMaxArchiveEntries entries, refused when the entry past the bound is reached.
    Result<std::optional<ArchiveEntry>> next();
    // Writes the current entry's data to `path` through a temporary file beside it that replaces the target only
    // when the entry was read whole (parents created, links refused). `permissions` are applied to the file when
    // given. A data error is `Io` with the reader's text.
    Status write_current(const std::filesystem::path& path, std::optional<unsigned> permissions = std::nullopt);

    // The same for `relative` ('/'-separated plain parts) beneath the folder behind `dir`: its folders are made there
    // and opened one by one with no link followed (fs::make_folders_beneath), so nothing is written anywhere else,
    // also when the folder is renamed or removed meanwhile (the write then fails); the file is written through
    // fs::write_through_temp_at. Io errors name the file by `relative`.
    Status write_current_at(int dir, const std::string& relative, std::optional<unsigned> permissions = std::nullopt);
    // Reads the current entry's data to its end without keeping it. It counts against the limit as written data does
    // (a skipped entry is decompressed all the same), and a raised stop ends it.
    Status skip_current();

private:
    Status copy_current(int fd);
    struct State;
    explicit ArchiveReader(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

// The ZIP reader's enclosed-name rule: no NUL, no root or drive prefix, no ".." that climbs above the start.
bool is_enclosed_name(std::string_view name);

} // namespace velmora::files
