#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::screenshots {

namespace stdfs = std::filesystem;

// One listed screenshot file; serialised with these keys in this order.
struct ScreenshotEntry {
    std::string id;   // file name with its extension
    std::string name; // file stem
    std::string path; // full path as display text
    std::optional<std::uint32_t> width;
    std::optional<std::uint32_t> height;
    std::uint64_t size_bytes = 0;
    std::optional<std::uint64_t> taken_at; // last write, Unix seconds; null before 1970

    friend bool operator==(const ScreenshotEntry&, const ScreenshotEntry&) = default;
};

inline constexpr std::size_t kMaxListed = 400;

// game data folder / "screenshots"; never created here.
stdfs::path screenshots_dir(const stdfs::path& game_data);

// "png", "jpg", "jpeg" or "webp" after the last dot, ASCII case ignored. ".png" and ".." have no extension.
bool is_screenshot_extension(const stdfs::path& path);
// The extension as listed (lower-cased), "" when there is none or it is not valid UTF-8.
std::string screenshot_extension(const stdfs::path& path);

// Width and height from a PNG header in the first 24 bytes of `header`; nullopt for anything else.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_header_size(std::string_view header);

// The id must be a bare file name on every system (no "/", "\\", drive prefix, "." or ".."), valid UTF-8, and name
// a regular file with a supported extension. Nothing is opened before the id itself passes. Failure: Backend
// "no such screenshot: <id>".
Result<stdfs::path> resolve_screenshot(const stdfs::path& game_data, std::string_view id);
// The name check alone: the id read as a Windows path has exactly itself as its file name.
bool is_bare_file_name(std::string_view id);

// The record of one folder entry, or nothing when it is not a listable screenshot.
std::optional<ScreenshotEntry> screenshot_entry(const stdfs::path& path);
// Newest first, ties by name descending (bytes), files without a time last; at most 400. Never fails.
std::vector<ScreenshotEntry> list_screenshots(const stdfs::path& game_data);
void sort_screenshots(std::vector<ScreenshotEntry>& entries);

json::Value screenshot_to_json(const ScreenshotEntry& entry);
json::Value write_screenshot_list(const std::vector<ScreenshotEntry>& entries);

} // namespace velmora::screenshots
