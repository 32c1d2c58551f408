// A game that floods its output, through the launcher's window as the player runs it: the release build under a
// private Xvfb with openbox and no GPU, against the local community site, signed in. The stand-in game prints about
// 1 GB of 200-character lines (then waits to be stopped); Play is pressed on the page. While the lines flood:
//   - every 10 s, the resident memory of the launcher and of its web process;
//   - half-way, a page change (Ctrl+6, then back with Ctrl+1): from the key press until the window shows it;
//   - at 90 %, Stop (the Play page's button): until the game has ended, and until the page has its exit.
// At the end: the peak memory (VmHWM) of the launcher and of its web process beside their peaks before Play, and how
// many game lines reached the page and how many were dropped (the launcher's log says so at the game's exit), and how
// many drop notices the log panel holds among its lines once the page has the exit.
// Goals: launcher peak under 150 MiB; the web process not growing with the output; Stop within 2 s.
// Run it inside a session bus with an unlocked keyring, as a desktop has them, with `node` on PATH:
//   tests/unit/platform/with-keyring.sh build/release/bench/window_flood [--lines N] [--grab FILE]
// With --grab it saves a picture of the window (PNG) once the page is back from the change half-way, and one beside
// it ("-end" added to its name) after the flood, when the drop notices among the log panel's lines are counted.
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "desk.hpp"

using namespace velmora;
using bench::Clock;
using bench::fail;
using bench::Failure;
using bench::Owned;
using bench::Window;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

constexpr int kScreenWidth = 1920, kScreenHeight = 1080, kWidth = 1180, kHeight = 720;
constexpr int kLineLength = 200;
constexpr double kMiB = 1024.0 * 1024.0;
// After the window is painted: the brand reveal, the news and the server status settle.
constexpr auto kSettle = 4s;
constexpr auto kReport = 10s;
// Inside the window (the Play page at this size): the header's log button, the primary button (Stop game), and a
// place among the open log panel's lines.
constexpr int kLogsX = 1048, kLogsY = 32, kStopX = 380, kStopY = 367, kLinesX = 590, kLinesY = 600;
// The rows above the open log panel: the panel's own scrolling must not count as the page changing.
constexpr int kAbovePanel = 400;

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Empty when the file cannot be read, also a /proc file whose process ended while it was read (the read fails with
// ESRCH, which the stream reports by throwing).
std::string read_file(const stdfs::path& file) {
    try {
        std::ifstream in(file);
        return std::string((std::istreambuf_iterator<char>(in)), {});
    } catch (const std::ios_base::failure&) {
        return {};
    }
}

// The processes below `root` (not `root` itself) by their command name, as the kernel keeps it (15 characters).
std::vector<pid_t> below(pid_t root, const std::string& name) {
    std::map<pid_t, std::pair<pid_t, std::string>> all;
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
        const auto file = entry.path().filename().string();
        if (file.empty() || !std::all_of(file.begin(), file.end(), ::isdigit))
            continue;
        auto stat = read_file(entry.path() / "stat");
        auto open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size() ||
            stat[close + 2] == 'Z')
            continue;
        pid_t parent = std::atoi(stat.c_str() + stat.find(' ', close + 2) + 1);
        all[std::stoi(file)] = {parent, stat.substr(open + 1, close - open - 1)};
    }
    std::vector<pid_t> found;
    for (const auto& [pid, info] : all) {
        if (info.second != name)
            continue;
        for (pid_t p = info.first; p > 1; p = all.count(p) ? all[p].first : 0)
            if (p == root) {
                found.push_back(pid);
                break;
            }
    }
    return found;
}

// A field of /proc/<pid>/status in MiB (VmRSS, VmHWM); 0 once the process is gone.
double status_mib(pid_t pid, const std::string& field) {
    std::istringstream lines(read_file(fmt::format("/proc/{}/status", pid)));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with(field + ":"))
            return std::atof(line.c_str() + field.size() + 1) / 1024.0;
    return 0;
}

// Bytes the process has read so far (the game's output, for the most part).
std::uint64_t bytes_read(pid_t pid) {
    std::istringstream lines(read_file(fmt::format("/proc/{}/io", pid)));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("rchar: "))
            return std::stoull(line.substr(7));
    return 0;
}

// The largest of the web processes' figure (the launcher has one for its page).
double web_mib(pid_t launcher, const std::string& field) {
    double most = 0;
    for (pid_t pid : below(launcher, "WebKitWebProces"))
        most = std::max(most, status_mib(pid, field));
    return most;
}

// The launcher's log lines that hold `message`, from every file of its log folder.
std::vector<std::string> log_lines(const stdfs::path& logs, const std::string& message) {
    std::vector<std::string> found;
    std::error_code ignored;
    for (const auto& entry : stdfs::directory_iterator(logs, ignored)) {
        std::istringstream lines(read_file(entry.path()));
        for (std::string line; std::getline(lines, line);)
            if (line.find(message) != std::string::npos)
                found.push_back(line);
    }
    return found;
}

// The share of sampled pixels that differ between two grabs of the same rectangle.
double changed(const xprobe::Image& a, const xprobe::Image& b) {
    std::size_t differ = 0, seen = 0;
    for (int y = 0; y < std::min(a.height, b.height); y += 4)
        for (int x = 0; x < std::min(a.width, b.width); x += 4) {
            ++seen;
            differ += std::memcmp(a.at(x, y), b.at(x, y), 3) != 0;
        }
    return seen ? static_cast<double>(differ) / static_cast<double>(seen) : 0;
}

// Presses the keys with the window's keyboard focus on the page (a click on the title art, where no control is),
// then moves the pointer out of the window.
void press_on_page(const xprobe::XServer& x, const Window& window, const std::vector<std::string>& keys) {
    xprobe::click(x.display(), window.seen.x + 300, window.seen.y + 150);
    xprobe::press_keys(x.display(), keys);
    xprobe::move_pointer(x.display(), 0, 0);
}

// From the key press until at least a quarter of the window above the log panel shows something else, in ms; -1 when it
// did not within 30 s.
double page_change(const xprobe::XServer& x, const Window& window, const std::vector<std::string>& keys) {
    auto grab = [&] { return xprobe::grab(x.display(), window.seen.x, window.seen.y, kWidth, kAbovePanel); };
    auto before = grab();
    if (!before)
        fail("cannot grab the window");
    xprobe::Events events(x.display());
    events.watch_drawing(window.seen.id);
    auto pressed = Clock::now();
    press_on_page(x, window, keys);
    auto deadline = pressed + 30s;
    double took = -1;
    while (took < 0 && events.wait(deadline))
        if (auto now = grab(); now && changed(*before, *now) > 0.25)
            took = ms_since(pressed);
    // The page's motion ends before the next key: a switch asked for during it may be lost.
    auto last = grab();
    for (int still = 0; took >= 0 && still < 5 && events.wait(deadline);) {
        auto now = grab();
        still = now && last && changed(*last, *now) == 0 ? still + 1 : 0;
        last = std::move(now);
    }
    return took;
}

// The drop notices ("[Velmora] N lines of game output dropped: the log could not keep up") among the log panel's
// lines, read from the page as a player would: a click among the lines, Ctrl+A and Ctrl+C, and the copied text's
// lines counted. -1 when no copy came within 20 s.
int panel_notices(const xprobe::XServer& x, const Window& window) {
    auto clipboard = xprobe::Clipboard::open(x.name());
    if (!clipboard)
        fail(clipboard.error().display());
    clipboard->take();
    xprobe::click(x.display(), window.seen.x + kLinesX, window.seen.y + kLinesY);
    xprobe::press_keys(x.display(), {"Control_L", "a"});
    xprobe::press_keys(x.display(), {"Control_L", "c"});
    xprobe::move_pointer(x.display(), 0, 0);
    const auto deadline = Clock::now() + 20s;
    if (!clipboard->wait_for_target("UTF8_STRING", deadline))
        return -1;
    auto text = clipboard->read("UTF8_STRING", deadline);
    if (!text)
        return -1;
    constexpr std::string_view head = "[Velmora] ", tail = " of game output dropped: the log could not keep up";
    int notices = 0;
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) {
        if (line.ends_with('\r'))
            line.pop_back();
        notices += line.starts_with(head) && line.ends_with(tail);
    }
    return notices;
}

struct Figures {
    double before_launcher = 0, before_web = 0;
    double peak_launcher = 0, peak_web = 0;
    double page_change_ms = -1, page_back_ms = -1;
    double game_ended_ms = -1, page_told_ms = -1;
    std::string delivered; // the launcher's own words on the lines that reached the page
    int notices = -1;      // drop notices among the log panel's lines at the end
};

Figures flood(const xprobe::XServer& x, const stdfs::path& window_binary, const std::map<std::string, std::string>& env,
              const stdfs::path& root, std::uint64_t output_bytes, const std::optional<stdfs::path>& grab) {
    const auto logs = root / "shared data" / "logs";
    const auto game_folder = root / "game data";
    Figures out;
    auto window = bench::start_window(x, window_binary, env, kWidth, kHeight);
    const pid_t launcher = window.child->pid();
    std::this_thread::sleep_for(kSettle);
    out.before_launcher = status_mib(launcher, "VmHWM");
    out.before_web = web_mib(launcher, "VmHWM");
    fmt::print("  before Play: launcher RSS {:.1f} MiB (anonymous {:.1f}, files {:.1f}, shared {:.1f})\n",
               status_mib(launcher, "VmRSS"), status_mib(launcher, "RssAnon"), status_mib(launcher, "RssFile"),
               status_mib(launcher, "RssShmem"));

    const std::string told = "the game's output reached the page";
    const auto told_before = log_lines(logs, told).size();
    const auto read_before = bytes_read(launcher);
    press_on_page(x, window, {"Return"});
    // The game is the launcher's java in the game folder (the Java probes run elsewhere).
    auto find_game = [&]() -> pid_t {
        for (pid_t pid : below(launcher, "java")) {
            std::error_code ignored;
            if (stdfs::equivalent(stdfs::read_symlink(fmt::format("/proc/{}/cwd", pid), ignored), game_folder, ignored))
                return pid;
        }
        return 0;
    };
    auto deadline = Clock::now() + 180s;
    pid_t game = 0;
    while (!(game = find_game())) {
        if (Clock::now() > deadline)
            fail("the game did not start within 180 s of Play");
        std::this_thread::sleep_for(50ms);
    }
    const auto started = Clock::now();
    // The log panel open, as a player watching the game's output has it.
    xprobe::click(x.display(), window.seen.x + kLogsX, window.seen.y + kLogsY);
    xprobe::move_pointer(x.display(), 0, 0);
    fmt::print("  the game runs (pid {}); its output floods the window\n", game);
    std::fflush(stdout);

    auto next_report = started + kReport;
    bool switched = false;
    for (;;) {
        const auto read = bytes_read(launcher) - read_before;
        if (Clock::now() >= next_report) {
            fmt::print("  after {:.0f} s: launcher RSS {:.1f} MiB (anonymous {:.1f}, files {:.1f}, shared {:.1f}), web "
                       "process "
                       "RSS {:.1f} MiB, {:.0f} MB of output read\n",
                       std::chrono::duration<double>(Clock::now() - started).count(), status_mib(launcher, "VmRSS"),
                       status_mib(launcher, "RssAnon"), status_mib(launcher, "RssFile"),
                       status_mib(launcher, "RssShmem"), web_mib(launcher, "VmRSS"), static_cast<double>(read) / 1e6);
            std::fflush(stdout);
            next_report += kReport;
        }
        if (!switched && read >= output_bytes / 2) {
            switched = true;
            out.page_change_ms = page_change(x, window, {"Control_L", "6"});
            out.page_back_ms = page_change(x, window, {"Control_L", "1"});
            if (grab)
                bench::save_grab(x, window.seen, *grab);
        }
        if (read >= output_bytes * 9 / 10)
            break;
        if (::kill(game, 0) != 0)
            fail("the game ended before Stop");
        std::this_thread::sleep_for(100ms);
    }

    const auto stop = Clock::now();
    xprobe::click(x.display(), window.seen.x + kStopX, window.seen.y + kStopY);
    xprobe::move_pointer(x.display(), 0, 0);
    deadline = stop + 60s;
    while (out.game_ended_ms < 0 || out.page_told_ms < 0) {
        if (Clock::now() > deadline)
            fail("the game did not end, or the page did not hear of it, within 60 s of Stop");
        if (out.game_ended_ms < 0 && ::kill(game, 0) != 0)
            out.game_ended_ms = ms_since(stop);
        if (out.page_told_ms < 0) {
            auto lines = log_lines(logs, told);
            if (lines.size() > told_before) {
                out.page_told_ms = ms_since(stop);
                out.delivered = lines.back().substr(lines.back().find(told) + told.size());
            }
        }
        std::this_thread::sleep_for(5ms);
    }
    out.peak_launcher = status_mib(launcher, "VmHWM");
    out.peak_web = web_mib(launcher, "VmHWM");
    // The page has had the game's exit: the lines that waited before it are in the panel.
    if (grab) {
        auto end = *grab;
        end.replace_filename(end.stem().string() + "-end" + end.extension().string());
        bench::save_grab(x, window.seen, end);
    }
    out.notices = panel_notices(x, window);
    window.child->kill();
    (void)window.child->wait();
    return out;
}

} // namespace

int run(int argc, char** argv) {
    std::uint64_t lines = 5'000'000;
    std::optional<stdfs::path> grab;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string_view(argv[i]) == "--lines")
            lines = std::max<std::uint64_t>(1000, std::strtoull(argv[i + 1], nullptr, 10));
        else if (std::string_view(argv[i]) == "--grab")
            grab = stdfs::absolute(argv[i + 1]);
    const std::uint64_t output_bytes = lines * (kLineLength + 1);
    const stdfs::path build = VELMORA_BINARY_DIR;
    auto desk = bench::Desk::set_up("window-flood", kScreenWidth, kScreenHeight);
    const auto& scratch = desk.scratch;
    const auto& env = desk.env;
    const auto* x = &desk.x;
    desk.headless(build / "velmora-headless", {R"("command":"account_sign_in","args":{})"});
    const auto root = scratch / "roaming" / "Velmora";
    stdfs::create_directories(root / "game data");
    std::ofstream(root / "game data" / "standin-game.properties")
        << fmt::format("lines={}\nlineLength={}\ndelayMs=0\nhold=true\n", lines, kLineLength);

    fmt::print("window_flood: {} lines of {} characters ({:.2f} GB) through the release window\n", lines, kLineLength,
               static_cast<double>(output_bytes) / 1e9);
    std::fflush(stdout);
    auto f = flood(*x, build / "velmora", env, root, output_bytes, grab);
    stdfs::remove_all(scratch);

    // The shell's log line at the game's end: "... lines=N dropped=M".
    auto field = [&](std::string_view key) -> std::string {
        const auto at = f.delivered.find(key);
        if (at == std::string::npos)
            return "?";
        const auto from = at + key.size();
        const auto to = f.delivered.find_first_not_of("0123456789", from);
        return to == from ? "?" : f.delivered.substr(from, to - from);
    };
    fmt::print("launcher VmHWM {:.1f} MiB (before Play: {:.1f} MiB) (goal: under 150 MiB)\n", f.peak_launcher,
               f.before_launcher);
    fmt::print("web process VmHWM {:.1f} MiB (before Play: {:.1f} MiB) (goal: not growing with the output)\n",
               f.peak_web, f.before_web);
    fmt::print("game lines that reached the page: {}, dropped: {}\n", field("lines="), field("dropped="));
    fmt::print("drop notices among the panel's lines: {}\n", f.notices);
    fmt::print("page change during the flood: {:.0f} ms (and back: {:.0f} ms)\n", f.page_change_ms, f.page_back_ms);
    fmt::print("Stop: the game ended after {:.0f} ms, the page had its exit after {:.0f} ms (goal: within 2000 ms)\n",
               f.game_ended_ms, f.page_told_ms);
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        fmt::print(stderr, "window_flood: {}\n", failure.text);
        return 1;
    }
}
