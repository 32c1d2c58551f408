/*
 * Lists and resolves screenshot files in a game data folder's screenshots subfolder, and
 * serialises them as JSON. list_screenshots reads the folder and turns each regular file with a
 * supported extension into a ScreenshotEntry through screenshot_entry, which takes its size, name,
 * modification time and, for PNG, width and height. It then sorts the entries newest first and
 * keeps at most kMaxListed. resolve_screenshot maps a client-given id back to a path, checking the
 * id as a bare file name before any file is touched.
 */
#include "screenshots/entries.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace velmora::screenshots {

namespace {

LauncherError no_such(std::string_view id) {
    return LauncherError::backend("no such screenshot: " + std::string(id));
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The first 24 bytes, or less when the file is shorter or cannot be read.
std::string read_header(const stdfs::path& path) {
    // O_NONBLOCK keeps the open from waiting, for instance on a FIFO with no writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return {};
    std::string out(24, '\0');
    std::size_t have = 0;
    // Reads until 24 bytes are in, the file ends or an error occurs; a short read continues at
    // `have`, and EINTR retries.
    while (have < out.size()) {
        ssize_t n = ::read(fd, out.data() + have, out.size() - have);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        have += static_cast<std::size_t>(n);
    }
    ::close(fd);
    out.resize(have);
    return out;
}

// Most significant byte first: the bytes 00 00 07 80 give 1920.
std::uint32_t big_endian_u32(std::string_view bytes) {
    std::uint32_t v = 0;
    for (unsigned char c : bytes.substr(0, 4))
        v = (v << 8) | c;
    return v;
}

} // namespace

stdfs::path screenshots_dir(const stdfs::path& game_data) {
    return game_data / "screenshots";
}

std::string screenshot_extension(const stdfs::path& path) {
    // std::filesystem gives ".png" no extension and ".." none, as wanted.
    std::string ext = path.filename().extension().string();
    // A size under 2 is no extension or just the dot: "shot." yields "." and so no extension.
    if (ext.size() < 2 || !text::is_valid_utf8(ext))
        return {};
    return text::ascii_lowercase(std::string_view(ext).substr(1));
}

bool is_screenshot_extension(const stdfs::path& path) {
    static constexpr std::array<std::string_view, 4> supported{"png", "jpg", "jpeg", "webp"};
    auto ext = screenshot_extension(path);
    return std::find(supported.begin(), supported.end(), ext) != supported.end();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(std::string_view header) {
    static constexpr std::string_view signature{"\x89PNG\r\n\x1a\n", 8};
    // The chunk type at bytes 12..15 must be IHDR; its width follows at 16 and its height at 20,
    // both big-endian.
    if (header.size() < 24 || header.substr(0, 8) != signature || header.substr(12, 4) != "IHDR")
        return std::nullopt;
    return std::pair{big_endian_u32(header.substr(16)), big_endian_u32(header.substr(20))};
}

bool is_bare_file_name(std::string_view id) {
    // Read as a Windows path as well, so an id can never leave the folder on any system.
    if (id.empty() || id == "." || id == "..")
        return false;
    // The explicit length 3 keeps the NUL byte in the set of rejected characters.
    if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
        return false;
    // Rejects a drive prefix such as "C:x", which Windows reads relative to that drive rather than
    // the folder.
    if (id.size() >= 2 && id[1] == ':' && is_ascii_letter(id[0]))
        return false;
    return text::is_valid_utf8(id);
}

Result<stdfs::path> resolve_screenshot(const stdfs::path& game_data, std::string_view id) {
    if (!is_bare_file_name(id))
        return fail(no_such(id));
    // The id passed the name check, so joining it cannot climb out of the screenshots folder.
    stdfs::path path = screenshots_dir(game_data) / stdfs::path(std::string(id));
    struct stat st {};
    // A FIFO or a device would block or never end when read: only regular files (links followed) count.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !is_screenshot_extension(path))
        return fail(no_such(id));
    return path;
}

std::optional<ScreenshotEntry> screenshot_entry(const stdfs::path& path) {
    struct stat st {};
    // Only regular files (links followed) are shots: a FIFO, a socket or a device is none.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    if (!is_screenshot_extension(path))
        return std::nullopt;
    ScreenshotEntry entry;
    // Only PNG gives a size here; JPEG, WebP and unreadable headers leave width and height null.
    if (auto size = png_header_size(read_header(path))) {
        entry.width = size->first;
        entry.height = size->second;
    }
    std::string file_name = path.filename().string();
    std::string stem = path.filename().stem().string();
    // Name and id go to JSON unchanged, so invalid UTF-8 drops the entry, as does an empty stem.
    if (!text::is_valid_utf8(file_name) || stem.empty() || !text::is_valid_utf8(stem))
        return std::nullopt;
    entry.id = std::move(file_name);
    entry.name = std::move(stem);
    // The path is display text only, so invalid bytes are replaced instead of dropping the entry.
    entry.path = text::utf8_lossy(path.string());
    entry.size_bytes = static_cast<std::uint64_t>(st.st_size);
    // A modification time before 1970 leaves taken_at null.
    if (st.st_mtim.tv_sec >= 0)
        entry.taken_at = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    return entry;
}

void sort_screenshots(std::vector<ScreenshotEntry>& entries) {
    // stable_sort keeps folder order for entries equal in time and name, such as "a.png" and
    // "a.jpg" written in the same second.
    std::stable_sort(entries.begin(), entries.end(), [](const ScreenshotEntry& a, const ScreenshotEntry& b) {
        if (a.taken_at != b.taken_at) {
            // Exactly one side has a time here: the one with a time sorts first, so files without
            // one go last.
            if (!a.taken_at || !b.taken_at)
                return a.taken_at.has_value();
            return *a.taken_at > *b.taken_at;
        }
        // Byte order (std::string compares as unsigned char).
        return a.name > b.name;
    });
}

std::vector<ScreenshotEntry> list_screenshots(const stdfs::path& game_data) {
    std::vector<ScreenshotEntry> entries;
    const stdfs::path dir = screenshots_dir(game_data);
    auto listing = fs::FolderEntries::open_path(dir);
    if (!listing)
        return entries;
    // An entry that cannot be read is skipped; only a run of failed reads (a folder that went bad) ends the listing.
    constexpr int kFailedReadsInARow = 16;
    while (auto listed = listing->next(kFailedReadsInARow))
        if (auto entry = screenshot_entry(dir / listed->name))
            entries.push_back(std::move(*entry));
    // Sorting before the cut keeps the 400 newest, not the first 400 the folder yields.
    sort_screenshots(entries);
    if (entries.size() > kMaxListed)
        entries.resize(kMaxListed);
    return entries;
}

json::Value screenshot_to_json(const ScreenshotEntry& e) {
    json::Value out = json::Value::object();
    out["id"] = e.id;
    out["name"] = e.name;
    out["path"] = e.path;
    // Width and height are null for anything but a PNG with a readable header.
    out["width"] = json::or_null(e.width);
    out["height"] = json::or_null(e.height);
    out["sizeBytes"] = e.size_bytes;
    out["takenAt"] = json::or_null(e.taken_at);
    return out;
}

json::Value write_screenshot_list(const std::vector<ScreenshotEntry>& entries) {
    json::Value out = json::Value::array();
    for (const auto& e : entries)
        out.push_back(screenshot_to_json(e));
    return out;
}

} // namespace velmora::screenshots
