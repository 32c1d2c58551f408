#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "platform/opener.hpp"
#include "screenshots/entries.hpp"

namespace velmora::screenshots {

// The largest screenshot handed over whole (to the clipboard or the viewer): a larger one is refused from its size,
// never read. An 8K PNG stays below it; its reply's text is a third larger again.
inline constexpr std::size_t kScreenshotReadLimitBytes = std::size_t{64} << 20;

// "data:<media type>;base64,<the file's bytes>"; the media type from the extension ("png" when unknown). A file over
// kScreenshotReadLimitBytes is an Io error naming the limit and the file.
Result<std::string> read_screenshot(const stdfs::path& game_data, std::string_view id);
std::string_view media_type(const stdfs::path& path);

// "data:image/jpeg;base64,<a JPEG preview of at most 640 x 360>". Errors: "no such screenshot: <id>",
// "could not decode <path>: <decoder message>", "could not prepare preview: <encoder message>" (all Backend).
Result<std::string> make_thumbnail(const stdfs::path& game_data, std::string_view id);

// Shows the file selected in the file manager, else opens its folder. "Could not show <path>: <error>".
Status reveal_screenshot(const stdfs::path& game_data, std::string_view id, platform::Opener& opener);

// Copies the screenshot to `target` (missing folders created) through a temporary file beside the target that is
// renamed over it, so a failed write leaves no partial target. A target that is the source itself (by another
// spelling, a link or a hard link) is left untouched and counts as saved.
Status save_screenshot_as(const stdfs::path& game_data, std::string_view id, const stdfs::path& target);

// Deletes the file for good and lists the folder again.
Result<std::vector<ScreenshotEntry>> delete_screenshot(const stdfs::path& game_data, std::string_view id);

} // namespace velmora::screenshots
