#include "screenshots/screenshots.hpp"

#include <cerrno>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base64.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "screenshots/image.hpp"
#include "screenshots/jpeg_encoder.hpp"
#include "screenshots/scale.hpp"

namespace velmora::screenshots {

namespace {

std::string display(const stdfs::path& path) {
    return text::utf8_lossy(path.string());
}

ImageFormat format_of(const stdfs::path& path) {
    auto ext = screenshot_extension(path);
    if (ext == "jpg" || ext == "jpeg")
        return ImageFormat::Jpeg;
    if (ext == "webp")
        return ImageFormat::WebP;
    return ImageFormat::Png;
}

// Both names reach one existing file (links followed).
bool same_file(const stdfs::path& a, const stdfs::path& b) {
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

std::string data_address(std::string_view type, std::string_view bytes) {
    constexpr std::string_view kPrefix = "data:", kBase64 = ";base64,";
    std::string url;
    url.reserve(kPrefix.size() + type.size() + kBase64.size() + base64::encoded_size(bytes.size()));
    url.append(kPrefix).append(type).append(kBase64);
    base64::append_encoded(url, bytes);
    return url;
}

} // namespace

std::string_view media_type(const stdfs::path& path) {
    switch (format_of(path)) {
    case ImageFormat::Jpeg:
        return "image/jpeg";
    case ImageFormat::WebP:
        return "image/webp";
    case ImageFormat::Png:
        break;
    }
    return "image/png";
}

Result<std::string> read_screenshot(const stdfs::path& game_data, std::string_view id) {
    VELMORA_TRY(auto path, resolve_screenshot(game_data, id));
    // Refused from its size, before anything is read: a whole screenshot travels as one reply.
    VELMORA_TRY(auto bytes, fs::read_file(path, kScreenshotReadLimitBytes));
    // Built in place: the text of a large screenshot runs to tens of MB, and a copy costs as much as the encoding.
    return data_address(media_type(path), bytes);
}

Result<std::string> make_thumbnail(const stdfs::path& game_data, std::string_view id) {
    VELMORA_TRY(auto path, resolve_screenshot(game_data, id));
    // Scaled as the rows are decoded: the whole picture is never held.
    RowScaler scaler;
    if (auto decoded = decode_rows(path, format_of(path), scaler); !decoded)
        return fail(
            LauncherError::backend(fmt::format("could not decode {}: {}", display(path), decoded.error().message())));
    Image preview = to_rgb(scaler.take());
    auto jpeg = encode_jpeg(preview);
    if (!jpeg)
        return fail(LauncherError::backend("could not prepare preview: " + jpeg.error().message()));
    return data_address("image/jpeg", *jpeg);
}

Status reveal_screenshot(const stdfs::path& game_data, std::string_view id, platform::Opener& opener) {
    VELMORA_TRY(auto path, resolve_screenshot(game_data, id));
    std::error_code ec;
    auto absolute = stdfs::absolute(path, ec);
    if (ec)
        absolute = path;
    if (auto shown = platform::reveal_item(absolute, opener); !shown)
        return fail(
            LauncherError::backend(fmt::format("Could not show {}: {}", display(absolute), shown.error().display())));
    return {};
}

Status save_screenshot_as(const stdfs::path& game_data, std::string_view id, const stdfs::path& target) {
    VELMORA_TRY(auto path, resolve_screenshot(game_data, id));
    // The source itself, by whatever name or link: a copy would only give it a new inode and today's date.
    if (same_file(path, target))
        return {};
    // Opened before anything is written and streamed from that descriptor: whatever name the target shares with the
    // source, the bytes read are the source's own, and no screenshot is held whole.
    VELMORA_TRY(int fd, fs::open_regular(path, O_RDONLY));
    fs::UniqueFd source(fd);
    auto copy = [&](int out) -> Status {
        VELMORA_TRY_VOID(fs::copy_contents(source.get(), out));
        if (::fsync(out) != 0)
            return fail(LauncherError::io(errno));
        return {};
    };
    // A place the player picked, such as a picture folder reached through a link.
    return fs::write_through_temp(target, copy, std::nullopt, fs::Links::Follow);
}

Result<std::vector<ScreenshotEntry>> delete_screenshot(const stdfs::path& game_data, std::string_view id) {
    VELMORA_TRY(auto path, resolve_screenshot(game_data, id));
    // A read-only file goes too: on this system only the folder's permissions decide.
    if (::unlink(path.c_str()) != 0)
        return fail(LauncherError::io(errno));
    return list_screenshots(game_data);
}

} // namespace velmora::screenshots
