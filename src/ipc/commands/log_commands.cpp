#include <array>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <system_error>
#include <utility>

#include "core/file_tail.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "ipc/app_state.hpp"
#include "ipc/command_bodies.hpp"
#include "net/log_paste.hpp"
#include "platform/opener.hpp"

namespace velmora::ipc {

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kTailLines = 400;
// The panel's lines come from the log's last MiB only: the command answers at once on the main thread, so its reading
// must not follow the file's size. A line past the cap shows its start.
constexpr fs::TailBounds kTailBounds{kTailLines, std::uint64_t{1} << 20};
constexpr std::size_t kTailLineBytes = std::size_t{8} << 10;
// What the paste service keeps of a log (10 MiB, 25,000 lines); it would cut the end off, we send the end.
constexpr fs::TailBounds kShareBounds{25'000, std::uint64_t{10} << 20};

// A line cut to at most `limit` bytes at a character's first byte, marked by an ellipsis; `line` is valid UTF-8.
std::string capped_line(std::string line, std::size_t limit) {
    if (line.size() <= limit)
        return line;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        --cut;
    line.resize(cut);
    return line + "\u2026";
}

// The last-write time of the entry `name` of the folder behind `dir` itself (a link's own time, as the listing reports
// it).
std::optional<timespec> listed_mtime(int dir, const char* name) {
    struct stat info {};
    if (::fstatat(dir, name, &info, AT_SYMLINK_NOFOLLOW) != 0)
        return std::nullopt;
    return info.st_mtim;
}

bool not_earlier(const timespec& a, const timespec& b) {
    return a.tv_sec != b.tv_sec ? a.tv_sec > b.tv_sec : a.tv_nsec >= b.tv_nsec;
}

} // namespace

std::optional<stdfs::path> newest_log_file(const stdfs::path& logs) {
    auto entries = fs::FolderEntries::open_path(logs);
    if (!entries)
        return std::nullopt;
    std::optional<stdfs::path> newest;
    timespec newest_time{};
    while (auto entry = entries->next()) {
        const char* name = entry->name.data();
        // A regular file, a link to one included.
        struct stat kind {};
        if (::fstatat(entries->fd(), name, &kind, 0) != 0 || !S_ISREG(kind.st_mode))
            continue;
        auto when = listed_mtime(entries->fd(), name);
        if (!when)
            continue;
        // Equal times: the later entry of the listing wins.
        if (!newest || not_earlier(*when, newest_time)) {
            newest = logs / entry->name;
            newest_time = *when;
        }
    }
    return newest;
}

std::vector<std::string> tail_lines(std::string_view text, std::size_t count) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        if (end != std::string_view::npos && line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    }
    const std::size_t first = lines.size() > count ? lines.size() - count : 0;
    return {lines.begin() + static_cast<std::ptrdiff_t>(first), lines.end()};
}

Reply logs_tail(AppState& app) {
    json::Value lines = json::Value::array();
    auto newest = newest_log_file(app.paths.logs);
    if (!newest)
        return lines;
    auto text = fs::read_tail(*newest, kTailBounds);
    if (!text || !text::is_valid_utf8(*text))
        return lines;
    for (std::string& line : tail_lines(*text, kTailLines))
        lines.push_back(capped_line(std::move(line), kTailLineBytes));
    return lines;
}

Reply logs_share(AppState& app) {
    auto newest = newest_log_file(app.paths.logs);
    if (!newest)
        return fail(LauncherError::other("There is no launcher log to share yet."));
    VELMORA_TRY(std::string text, fs::read_tail(*newest, kShareBounds));
    if (!text::is_valid_utf8(text))
        return fail(LauncherError::io_message("stream did not contain valid UTF-8"));
    VELMORA_TRY(std::string address, net::upload_log(*app.http, app.deployment.log_paste_url, text));
    return json::Value(std::move(address));
}

Reply open_folder_with(AppState& app, const std::string& folder, platform::Opener& opener) {
    const auto& paths = app.paths;
    const std::array<std::pair<std::string_view, stdfs::path>, 4> folders{{
        {"game", paths.game_data},
        {"logs", paths.logs},
        {"launcher", paths.root},
        {"screenshots", paths.game_data / "screenshots"},
    }};
    const stdfs::path* target = nullptr;
    for (const auto& [key, path] : folders)
        if (key == folder)
            target = &path;
    if (target == nullptr)
        return fail(LauncherError::backend(fmt::format("There is no {} folder.", folder)));

    std::error_code ec;
    stdfs::create_directories(*target, ec);
    if (ec)
        return fail(LauncherError::io(ec));
    if (auto opened = opener.open(target->string()); !opened)
        return fail(
            LauncherError::backend(fmt::format("Could not open {}: {}", target->string(), opened.error().message())));
    return json::Value(nullptr);
}

Reply open_folder(AppState& app, const std::string& folder) {
    platform::XdgOpener opener;
    return open_folder_with(app, folder, opener);
}

} // namespace velmora::ipc
