// What the launcher's window costs while nothing happens, as the player runs it: the release build under a private
// Xvfb with openbox and no GPU, against the local community site, signed in. Each run measures the CPU time of the
// launcher's whole process tree (the window and its web processes) over 10 s in these states:
//   ready:                  the Play page, nothing to do;
//   waiting:                Play pressed, the modpack download held by the site: the page's two spinners turn;
//   waiting without motion: the same with Settings -> Animations "Off" (the floor the spinners add to);
//   waiting with the sweep: Play pressed, the access check held (no known fraction): the spinners and the sweep;
//   wardrobe still:         the Wardrobe page, its 3-D figure at rest;
//   wardrobe walking:       the same figure walking (the Walk button pressed);
//   wardrobe failed:        walking, then a skin whose texture cannot be loaded picked: the failure shows instead;
//   screenshots:            the Screenshots page with 400 shots, the previews near the view loaded.
// Run it inside a session bus with an unlocked keyring, as a desktop has them:
//   tests/unit/platform/with-keyring.sh build/release/bench/window_idle [runs] [--grabs FOLDER]
// With --grabs it also saves pictures of the window (PPM) into FOLDER: the figure at rest, turned by the pointer and
// walking, the failed texture, the screenshot viewer over its page and a news post's dialog over the Play page.
// The site needs `node` on PATH (scripts/lib.sh: use_node).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
using bench::control;
using bench::fail;
using bench::Failure;
using bench::Owned;
using bench::save_grab;
using bench::Window;
using bench::write_png;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

constexpr int kScreenWidth = 1920, kScreenHeight = 1080, kWidth = 1180, kHeight = 720;
constexpr auto kMeasure = 10s;
// After the window is painted: the brand reveal (1.15 s), the news and the server status settle.
constexpr auto kSettleReady = 4s;
// After the site holds the download: the page has switched to its waiting state.
constexpr auto kSettleWaiting = 2s;
// After a page switch: the page's view transition, its data, the 3-D renderer's module and the figure's texture, the
// previews near the view.
constexpr auto kSettlePage = 5s;
constexpr int kShots = 400;
// An uploaded skin the site keeps but no browser can draw: a PNG of 64 x 64 by its header, with no image data.
constexpr const char* kBrokenSkin = "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAEAAAABACAYAAACqaXHe";

// Places in the window at 1180 x 720 (as Chromium lays the page out at that size): the Wardrobe's Walk button and
// its figure, its filter field and the first uploaded skin's card once the filter leaves only that one, the first
// screenshot tile, the first news post of the Play page.
constexpr int kWalkX = 307, kWalkY = 133;
constexpr int kFigureX = 193, kFigureY = 280;
constexpr int kFilterX = 760, kFilterY = 109, kOwnSkinX = 433, kOwnSkinY = 434;
constexpr int kFirstShotX = 135, kFirstShotY = 210;
constexpr int kFirstPostX = 233, kFirstPostY = 645;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string spread(const std::vector<double>& values) {
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    return fmt::format("{:.2f}-{:.2f}", *low, *high);
}

// Pixels with a channel above 90: skin, text and pictures, not the launcher's dark panels.
std::size_t lit_pixels(const xprobe::Image& image) {
    std::size_t lit = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const auto* p = image.at(x, y);
            lit += std::max({p[0], p[1], p[2]}) > 90;
        }
    return lit;
}

// `count` screenshots of the game, one a minute back from now, each a small picture of its own colour.
void make_screenshots(const stdfs::path& folder, int count) {
    stdfs::create_directories(folder);
    constexpr int kW = 320, kH = 180;
    const auto now = std::chrono::system_clock::now();
    for (int i = 0; i < count; ++i) {
        std::vector<std::uint8_t> rgb(static_cast<std::size_t>(kW) * kH * 3);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) {
                auto* p = rgb.data() + (static_cast<std::size_t>(y) * kW + x) * 3;
                p[0] = static_cast<std::uint8_t>(40 + i % 160);
                p[1] = static_cast<std::uint8_t>(60 + x * 120 / kW);
                p[2] = static_cast<std::uint8_t>(80 + y * 120 / kH);
            }
        auto file = folder / fmt::format("shot-{:03}.png", i);
        write_png(file, kW, kH, rgb);
        stdfs::last_write_time(file, stdfs::file_time_type::clock::now() - std::chrono::minutes(i));
        (void)now;
    }
}

// CPU ticks (user + system) of `root` and every process below it.
std::map<pid_t, long long> tree_ticks(pid_t root) {
    std::map<pid_t, pid_t> parents;
    std::map<pid_t, long long> ticks;
    for (const auto& entry : stdfs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit))
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        long long ppid = 0, skip = 0, utime = 0, stime = 0;
        fields >> state >> ppid;
        for (int i = 0; i < 9; ++i)
            fields >> skip;
        fields >> utime >> stime;
        pid_t pid = std::stoi(name);
        parents[pid] = static_cast<pid_t>(ppid);
        ticks[pid] = utime + stime;
    }
    std::map<pid_t, long long> tree;
    for (const auto& [pid, parent] : parents) {
        for (pid_t p = pid; p > 1; p = parents.count(p) ? parents[p] : 0) {
            if (p == root) {
                tree[pid] = ticks[pid];
                break;
            }
        }
    }
    return tree;
}

struct Sample {
    double cpu_seconds = 0;    // per 10 s
    double window_seconds = 0; // of that, the launcher's own process (the rest: its web processes)
    double drawings_per_second = 0;
};

// CPU-seconds of the tree over kMeasure (per 10 s), and how often the window drew meanwhile.
Sample measure(const xprobe::XServer& x, pid_t root, unsigned long window) {
    xprobe::Events events(x.display());
    events.watch_drawing(window);
    auto before = tree_ticks(root);
    auto start = Clock::now();
    while (events.wait(start + kMeasure)) {
    }
    auto after = tree_ticks(root);
    double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long long used = 0, own = 0;
    for (const auto& [pid, ticks] : after) {
        used += ticks - (before.count(pid) ? before[pid] : 0);
        if (pid == root)
            own = ticks - (before.count(pid) ? before[pid] : 0);
    }
    const double hz = static_cast<double>(::sysconf(_SC_CLK_TCK));
    return {used / hz * 10.0 / seconds, own / hz * 10.0 / seconds, static_cast<double>(events.drawings()) / seconds};
}

// Waits until the window has drawn nothing for `quiet` (the page has come to rest); false when it is still drawing
// at the deadline.
bool wait_until_quiet(const xprobe::XServer& x, unsigned long window, Clock::duration quiet, Clock::duration limit) {
    xprobe::Events events(x.display());
    events.watch_drawing(window);
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (!events.wait(std::min(Clock::now() + quiet, deadline)))
            return Clock::now() < deadline;
    }
    return false;
}

void stop_window(const xprobe::XServer& x, Window& window) {
    window.child->kill();
    (void)window.child->wait();
    // Its web processes end with it.
    auto deadline = Clock::now() + 30s;
    while (!tree_ticks(window.child->pid()).empty() && Clock::now() < deadline)
        std::this_thread::sleep_for(50ms);
    (void)x;
}

// Play pressed on the page (Enter on its body starts the launch), then waits until the site holds the download.
void press_play_and_wait_for_the_hold(const xprobe::XServer& x, const Window& window,
                                      const std::map<std::string, std::string>& site) {
    // The pointer over the title art (no control there), for the keyboard focus, and then back out of the window.
    xprobe::click(x.display(), window.seen.x + 300, window.seen.y + 150);
    xprobe::press_keys(x.display(), {"Return"});
    xprobe::move_pointer(x.display(), 0, 0);
    auto deadline = Clock::now() + 120s;
    while (control(site, "GET", "/__control/launch").find("\"held\":0") != std::string::npos) {
        if (Clock::now() > deadline)
            fail("the launch never reached the held modpack download");
        std::this_thread::sleep_for(100ms);
    }
}

} // namespace

int run(int argc, char** argv) {
    int runs = 5;
    std::optional<stdfs::path> grabs;
    for (int i = 1; i < argc; ++i) {
        if (std::string_view(argv[i]) == "--grabs" && i + 1 < argc)
            grabs = stdfs::absolute(argv[++i]);
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    if (grabs)
        stdfs::create_directories(*grabs);
    const stdfs::path build = VELMORA_BINARY_DIR;
    auto desk = bench::Desk::set_up("window-idle", kScreenWidth, kScreenHeight);
    const auto& scratch = desk.scratch;
    const auto& site = desk.site;
    const auto& env = desk.env;
    const auto* x = &desk.x;
    const auto headless_binary = build / "velmora-headless";
    const auto window_binary = build / "velmora";
    desk.headless(
        headless_binary,
        {R"("command":"account_sign_in","args":{})",
         fmt::format(R"("command":"skins_import","args":{{"name":"Broken","texture":"{}","model":"classic"}})",
                     kBrokenSkin)});
    make_screenshots(scratch / "roaming" / "Velmora" / "game data" / "screenshots", kShots);
    const auto at = [](const Window& window, int x, int y) { return std::pair{window.seen.x + x, window.seen.y + y}; };

    std::vector<double> ready, waiting, still, drawings, sweep, wardrobe, walking, walk_drawings, failed, shots;
    for (int run = 1; run <= runs; ++run) {
        Sample r, w, s;
        for (bool motion : {true, false}) {
            desk.headless(headless_binary,
                          {fmt::format(R"("command":"settings_set","args":{{"patch":{{"animations":"{}"}}}})",
                                       motion ? "on" : "off")});
            control(site, "POST", "/__control/launch", R"({"holdPrefix":"/modpack/files/"})");
            auto window = bench::start_window(*x, window_binary, env, kWidth, kHeight);
            std::this_thread::sleep_for(kSettleReady);
            if (motion)
                r = measure(*x, window.child->pid(), window.seen.id);
            press_play_and_wait_for_the_hold(*x, window, site);
            std::this_thread::sleep_for(kSettleWaiting);
            (motion ? w : s) = measure(*x, window.child->pid(), window.seen.id);
            stop_window(*x, window);
            control(site, "POST", "/__control/launch/release");
        }
        if (w.drawings_per_second < 1)
            fail(fmt::format("run {}: the waiting window drew {:.1f} times a second: its spinners do not turn", run,
                             w.drawings_per_second));
        // Motion back on for the states below.
        desk.headless(headless_binary, {R"("command":"settings_set","args":{"patch":{"animations":"on"}})"});

        // The access check held: its phase has no fraction, so the bar sweeps. Held only once the window is up, as
        // the window asks for the same profile when it starts.
        Sample sw;
        {
            control(site, "POST", "/__control/launch", "{}");
            auto window = bench::start_window(*x, window_binary, env, kWidth, kHeight);
            std::this_thread::sleep_for(kSettleReady);
            control(site, "POST", "/__control/launch", R"({"holdPrefix":"/api/v1/launcher/profile"})");
            press_play_and_wait_for_the_hold(*x, window, site);
            std::this_thread::sleep_for(kSettleWaiting);
            if (grabs && run == 1)
                save_grab(*x, window.seen, *grabs / "access-check.png");
            sw = measure(*x, window.child->pid(), window.seen.id);
            stop_window(*x, window);
            control(site, "POST", "/__control/launch", "{}");
        }
        if (sw.drawings_per_second < 1)
            fail(fmt::format("run {}: the window drew {:.1f} times a second during the access check: nothing sweeps",
                             run, sw.drawings_per_second));

        // The Wardrobe, at rest and walking, then the Screenshots page, in one window.
        Sample figure, walk, broken, screenshots;
        {
            auto window = bench::start_window(*x, window_binary, env, kWidth, kHeight);
            std::this_thread::sleep_for(kSettleReady);
            const bool grab = grabs && run == 1;
            // The pointer over the title art for the keyboard focus, then out of the window.
            const auto go_to_page = [&](const char* digit) {
                xprobe::click(x->display(), window.seen.x + 300, window.seen.y + 150);
                xprobe::press_keys(x->display(), {"Control_L", digit});
                xprobe::move_pointer(x->display(), 0, 0);
                std::this_thread::sleep_for(kSettlePage);
            };
            // At rest: nothing drawn for 2 s (the texture, the skins' figures and the previews have come). A page
            // that keeps drawing is measured all the same: its figure shows it.
            const auto settle = [&](const char* page) {
                if (!wait_until_quiet(*x, window.seen.id, 2s, 60s))
                    fmt::print(stderr, "run {}: the {} page still draws after a minute\n", run, page);
            };
            go_to_page("3");
            settle("Wardrobe");
            if (grab)
                save_grab(*x, window.seen, *grabs / "wardrobe-still.png");
            // Drawn once and left alone, the figure must still show: the panel behind it is dark, the skin is not.
            if (auto shot =
                    xprobe::grab(x->display(), window.seen.x + kFigureX - 90, window.seen.y + kFigureY - 130, 180, 260);
                !shot || lit_pixels(*shot) < 500)
                fail(fmt::format("run {}: the Wardrobe's figure at rest is not drawn", run));
            figure = measure(*x, window.child->pid(), window.seen.id);
            if (grab) {
                auto [fx, fy] = at(window, kFigureX, kFigureY);
                xprobe::drag(x->display(), fx - 60, fy, fx + 60, fy);
                xprobe::move_pointer(x->display(), 0, 0);
                std::this_thread::sleep_for(1s);
                save_grab(*x, window.seen, *grabs / "wardrobe-turned.png");
            }
            auto [wx, wy] = at(window, kWalkX, kWalkY);
            xprobe::click(x->display(), wx, wy);
            xprobe::move_pointer(x->display(), 0, 0);
            std::this_thread::sleep_for(1s);
            walk = measure(*x, window.child->pid(), window.seen.id);
            if (grab)
                save_grab(*x, window.seen, *grabs / "wardrobe-walking.png");
            if (walk.drawings_per_second < 5)
                fail(fmt::format("run {}: the window drew {:.1f} times a second after Walk: the figure does not walk",
                                 run, walk.drawings_per_second));
            // Still walking, the uploaded skin that cannot be drawn: filtered to its name, then picked.
            auto [tx, ty] = at(window, kFilterX, kFilterY);
            xprobe::click(x->display(), tx, ty);
            for (const char* key : {"b", "r", "o", "k", "e", "n"}) {
                xprobe::press_keys(x->display(), {key});
                std::this_thread::sleep_for(50ms); // the page takes each key before the next
            }
            auto [ox, oy] = at(window, kOwnSkinX, kOwnSkinY);
            xprobe::click(x->display(), ox, oy);
            xprobe::move_pointer(x->display(), 0, 0);
            settle("Wardrobe with the failed texture");
            broken = measure(*x, window.child->pid(), window.seen.id);
            if (grab)
                save_grab(*x, window.seen, *grabs / "wardrobe-failed.png");

            go_to_page("5");
            settle("Screenshots");
            screenshots = measure(*x, window.child->pid(), window.seen.id);
            if (grab) {
                auto [sx, sy] = at(window, kFirstShotX, kFirstShotY);
                xprobe::click(x->display(), sx, sy);
                xprobe::move_pointer(x->display(), 0, 0);
                std::this_thread::sleep_for(2s);
                save_grab(*x, window.seen, *grabs / "screenshot-viewer.png");
                xprobe::press_keys(x->display(), {"Escape"});
                go_to_page("1");
                auto [nx, ny] = at(window, kFirstPostX, kFirstPostY);
                xprobe::click(x->display(), nx, ny);
                xprobe::move_pointer(x->display(), 0, 0);
                std::this_thread::sleep_for(2s);
                save_grab(*x, window.seen, *grabs / "news-dialog.png");
            }
            stop_window(*x, window);
        }

        ready.push_back(r.cpu_seconds);
        waiting.push_back(w.cpu_seconds);
        still.push_back(s.cpu_seconds);
        drawings.push_back(w.drawings_per_second);
        sweep.push_back(sw.cpu_seconds);
        wardrobe.push_back(figure.cpu_seconds);
        walking.push_back(walk.cpu_seconds);
        walk_drawings.push_back(walk.drawings_per_second);
        failed.push_back(broken.cpu_seconds);
        shots.push_back(screenshots.cpu_seconds);
        fmt::print("run {}: ready {:.2f}, waiting {:.2f} (the window {:.2f}, its web processes {:.2f}; drawn {:.1f} "
                   "times a second), waiting without motion {:.2f}, waiting with the sweep {:.2f} (drawn {:.1f} times "
                   "a second), wardrobe still {:.2f} (drawn {:.1f} times a second), wardrobe walking {:.2f} (drawn "
                   "{:.1f} times a second), wardrobe failed {:.2f} (drawn {:.1f} times a second), screenshots ({} "
                   "shots) {:.2f} (drawn {:.1f} times a second) CPU-s per 10 s\n",
                   run, r.cpu_seconds, w.cpu_seconds, w.window_seconds, w.cpu_seconds - w.window_seconds,
                   w.drawings_per_second, s.cpu_seconds, sw.cpu_seconds, sw.drawings_per_second, figure.cpu_seconds,
                   figure.drawings_per_second, walk.cpu_seconds, walk.drawings_per_second, broken.cpu_seconds,
                   broken.drawings_per_second, kShots, screenshots.cpu_seconds, screenshots.drawings_per_second);
        std::fflush(stdout);
    }

    stdfs::remove_all(scratch);
    fmt::print("ready: {:.2f} CPU-s per 10 s\n", median(ready));
    fmt::print("waiting: {:.2f} CPU-s per 10 s\n", median(waiting));
    fmt::print("waiting without motion: {:.2f} CPU-s per 10 s\n", median(still));
    fmt::print("waiting with the sweep: {:.2f} CPU-s per 10 s\n", median(sweep));
    fmt::print("wardrobe still: {:.2f} CPU-s per 10 s\n", median(wardrobe));
    fmt::print("wardrobe walking: {:.2f} CPU-s per 10 s\n", median(walking));
    fmt::print("wardrobe failed: {:.2f} CPU-s per 10 s\n", median(failed));
    fmt::print("screenshots ({} shots): {:.2f} CPU-s per 10 s\n", kShots, median(shots));
    fmt::print("(medians of {} runs; spread: ready {}, waiting {}, without motion {}, with the sweep {}, wardrobe "
               "still {}, walking {}, failed {}, screenshots {}; the waiting window drew {:.1f} times a second, the "
               "walking figure {:.1f}; goals: waiting and with the sweep at most 1.0, ready, wardrobe still, wardrobe "
               "failed and screenshots at most 0.2)\n",
               runs, spread(ready), spread(waiting), spread(still), spread(sweep), spread(wardrobe), spread(walking),
               spread(failed), spread(shots), median(drawings), median(walk_drawings));
    return 0;
}

int main(int argc, char** argv) {
    try {
        return run(argc, argv);
    } catch (const Failure& failure) {
        fmt::print(stderr, "window_idle: {}\n", failure.text);
        return 1;
    }
}
