// What the launcher's window costs while nothing happens, as the player runs it: the release build under a private
// Xvfb with openbox and no GPU, against the local community site, signed in. Each run measures the CPU time of the
// launcher's whole process tree (the window and its web processes) over 10 s in these states:
//   ready:                  the Play page, nothing to do;
//   waiting:                Play pressed, the modpack download held by the site: the page's two spinners turn;
//   waiting without motion: the same with Settings -> Animations "Off" (the floor the spinners add to);
//   waiting with the sweep: Play pressed, the access check held (no known fraction): the spinners and the sweep;
//   wardrobe still:         the Wardrobe page, its 3-D figure at rest;
//   wardrobe walking:       the same figure walking (the Walk button pressed);
//   screenshots:            the Screenshots page with 400 shots, the previews near the view loaded.
// Run it inside a session bus with an unlocked keyring, as a desktop has them:
//   tests/unit/platform/with-keyring.sh build/release/bench/window_idle [runs] [--grabs FOLDER]
// With --grabs it also saves pictures of the window (PPM) into FOLDER: the figure at rest, turned by the pointer and
// walking, the screenshot viewer over its page and a news post's dialog over the Play page.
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
#include <png.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "xprobe.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;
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

// Places in the window at 1180 x 720 (as Chromium lays the page out at that size): the Wardrobe's Walk button and
// its figure, the first screenshot tile, the first news post of the Play page.
constexpr int kWalkX = 307, kWalkY = 133;
constexpr int kFigureX = 193, kFigureY = 280;
constexpr int kFirstShotX = 135, kFirstShotY = 210;
constexpr int kFirstPostX = 233, kFirstPostY = 645;

// Giving up half-way: main reports it once every child has been ended by its owner.
struct Failure {
    std::string text;
};

[[noreturn]] void fail(const std::string& text) {
    throw Failure{text};
}

// A child killed when dropped, unless it has ended: nothing is left running when the benchmark gives up.
class Owned {
public:
    explicit Owned(platform::Child child) : child_(std::move(child)) {}
    Owned(Owned&&) = default;
    Owned& operator=(Owned&&) = delete;
    ~Owned() {
        if (!child_.reaped()) {
            child_.kill();
            (void)child_.wait();
        }
    }
    platform::Child& operator*() { return child_; }
    platform::Child* operator->() { return &child_; }

private:
    platform::Child child_;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

std::string spread(const std::vector<double>& values) {
    auto [low, high] = std::minmax_element(values.begin(), values.end());
    return fmt::format("{:.2f}-{:.2f}", *low, *high);
}

// An 8-bit RGB PNG of `rgb` (3 bytes a pixel, rows top to bottom).
void write_png(const stdfs::path& file, int width, int height, const std::vector<std::uint8_t>& rgb) {
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out)
        fail("cannot write " + file.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bool written = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, out);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < height; ++y)
            png_write_row(png, rgb.data() + static_cast<std::size_t>(y) * width * 3);
        png_write_end(png, nullptr);
        written = true;
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    if (!written)
        fail("cannot write " + file.string());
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

// The window's picture as a PNG.
void save_grab(const xprobe::XServer& x, const xprobe::Sighting& seen, const stdfs::path& file) {
    auto shot = xprobe::grab(x.display(), seen.x, seen.y, seen.width, seen.height);
    if (!shot)
        fail("cannot grab the window for " + file.string());
    write_png(file, shot->width, shot->height, shot->rgb);
    fmt::print("saved {}\n", file.string());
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

// Reads what the child writes on `fd` until `done` holds for it (true) or the deadline passes (false).
bool read_until(int fd, std::string& text, Clock::time_point deadline, const std::function<bool()>& done) {
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[4096];
        auto got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

// The environment lines the site prints: `export NAME='value'`.
std::map<std::string, std::string> parse_exports(const std::string& text) {
    std::map<std::string, std::string> env;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("export "))
            continue;
        auto eq = line.find('=');
        auto name = line.substr(7, eq - 7);
        std::string value;
        // Shell quoting: '…' pieces joined by \' for a quote.
        for (std::size_t i = eq + 1; i < line.size(); ++i) {
            if (line[i] == '\'') {
                auto close = line.find('\'', i + 1);
                value += line.substr(i + 1, close - i - 1);
                i = close;
            } else if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else {
                value += line[i];
            }
        }
        env[name] = value;
    }
    return env;
}

// The site's control endpoints, through curl with the site's CA.
std::string control(const std::map<std::string, std::string>& site, const std::string& method, const std::string& route,
                    const std::string& body = "") {
    platform::ProcessSpec curl;
    curl.program = "/usr/bin/curl";
    curl.args = {"-sS", "--cacert", site.at("VELMORA_CA_FILE"), "-X", method};
    if (!body.empty())
        curl.args.insert(curl.args.end(), {"-H", "Content-Type: application/json", "-d", body});
    curl.args.push_back(site.at("VELMORA_SITE_BASE_URL") + route);
    curl.stderr_mode = platform::ChildOutput::Null;
    auto child = platform::spawn_process(curl);
    if (!child)
        fail("cannot run curl: " + child.error().display());
    auto out = child->take_stdout();
    std::string text;
    read_until(out.get(), text, Clock::now() + 30s, [] { return false; });
    (void)child->wait();
    return text;
}

// One velmora-headless on the data folders: sends each request and waits for its reply, then ends it by closing its
// input. Used to sign in and to change the settings while no window runs.
void headless(const stdfs::path& binary, const stdfs::path& scratch, const std::map<std::string, std::string>& env,
              const std::vector<std::string>& requests) {
    auto fifo = scratch / "headless-input";
    stdfs::remove(fifo);
    if (::mkfifo(fifo.c_str(), 0600) != 0)
        fail("cannot make a FIFO");
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "exec \"$0\" <\"$1\"", binary.string(), fifo.string()};
    spec.stderr_mode = platform::ChildOutput::Null;
    auto spawned = xprobe::spawn_with_env(spec, env);
    if (!spawned)
        fail("cannot start velmora-headless: " + spawned.error().display());
    Owned child(std::move(*spawned));
    int input = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    auto out = child->take_stdout();
    std::string text;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        auto line = fmt::format("{{\"id\":{},{}}}\n", i + 1, requests[i]);
        if (::write(input, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            fail("velmora-headless does not read its input");
        auto reply = fmt::format("{{\"id\":{},\"ok\":", i + 1);
        if (!read_until(out.get(), text, Clock::now() + 60s, [&] { return text.find(reply) != std::string::npos; }))
            fail("velmora-headless did not answer " + requests[i]);
        auto at = text.find(reply);
        if (text.compare(at + reply.size(), 4, "true") != 0)
            fail("velmora-headless refused " + requests[i] + ": " + text.substr(at, text.find('\n', at) - at));
    }
    ::close(input);
    (void)child->wait();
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

// The launcher's window, started and painted at its place.
struct Window {
    Owned child;
    xprobe::Sighting seen;
};

Window start_window(const xprobe::XServer& x, const stdfs::path& binary,
                    const std::map<std::string, std::string>& env) {
    platform::ProcessSpec spec;
    spec.program = binary;
    spec.stdout_mode = spec.stderr_mode = platform::ChildOutput::Null;
    xprobe::Events events(x.display());
    auto child = xprobe::spawn_with_env(spec, env);
    if (!child)
        fail("cannot start velmora: " + child.error().display());
    const int centre_x = (kScreenWidth - kWidth) / 2, centre_y = (kScreenHeight - kHeight) / 2;
    auto deadline = Clock::now() + 90s;
    while (events.wait(deadline)) {
        auto seen = xprobe::find_window(x.display(), "Velmora");
        if (!seen || !seen->on_screen(x.width(), x.height()) || seen->x != centre_x || seen->y != centre_y)
            continue;
        if (auto shot = xprobe::grab(x.display(), seen->x, seen->y, seen->width, seen->height);
            shot && xprobe::distinct_colours(*shot, 8) >= 64)
            return {Owned(std::move(*child)), *seen};
        events.watch_drawing(seen->id);
    }
    child->kill();
    (void)child->wait();
    fail("the window did not come");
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
    const stdfs::path source = VELMORA_SOURCE_DIR;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        fail("no session bus: run it inside tests/unit/platform/with-keyring.sh");
    auto scratch = stdfs::temp_directory_path() / fmt::format("window-idle-{}", ::getpid());
    stdfs::remove_all(scratch);
    for (const char* folder : {"bin", "home", "roaming", "local"})
        stdfs::create_directories(scratch / folder);
    // Sign-in hands the site's page to xdg-open first; nothing needs to open it.
    {
        std::ofstream opener(scratch / "bin" / "xdg-open");
        opener << "#!/bin/sh\nexit 0\n";
    }
    stdfs::permissions(scratch / "bin" / "xdg-open", stdfs::perms::owner_all);

    platform::ProcessSpec site_spec;
    site_spec.program = "/bin/sh";
    site_spec.args = {"-c", "exec node \"$0\" --print-env", (source / "tests" / "site" / "server.mjs").string()};
    site_spec.stderr_mode = platform::ChildOutput::Null;
    auto site_spawned = platform::spawn_process(site_spec);
    if (!site_spawned)
        fail("cannot start the site: " + site_spawned.error().display());
    Owned site_child(std::move(*site_spawned));
    auto site_out = site_child->take_stdout();
    std::string site_text;
    if (!read_until(site_out.get(), site_text, Clock::now() + 60s, [&] {
            return site_text.find("VELMORA_SITE_BASE_URL") != std::string::npos && site_text.ends_with('\n');
        }))
        fail("the site did not start (is node on PATH?)");
    auto site = parse_exports(site_text);

    auto x = xprobe::XServer::start(kScreenWidth, kScreenHeight);
    if (!x)
        fail(x.error().display());
    auto wm_started = xprobe::start_openbox(*x);
    if (!wm_started)
        fail("openbox did not start");
    Owned wm(std::move(*wm_started));
    xprobe::move_pointer(x->display(), 0, 0);

    auto env = site;
    env["DISPLAY"] = x->name();
    env["HOME"] = (scratch / "home").string();
    env["AppData"] = (scratch / "roaming").string();
    env["LocalAppData"] = (scratch / "local").string();
    env["PATH"] = (scratch / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    env["NO_AT_BRIDGE"] = "1";
    const auto headless_binary = build / "velmora-headless";
    const auto window_binary = build / "velmora";
    headless(headless_binary, scratch, env, {R"("command":"account_sign_in","args":{})"});
    make_screenshots(scratch / "roaming" / "Velmora" / "game data" / "screenshots", kShots);
    const auto at = [](const Window& window, int x, int y) { return std::pair{window.seen.x + x, window.seen.y + y}; };

    std::vector<double> ready, waiting, still, drawings, sweep, wardrobe, walking, walk_drawings, shots;
    for (int run = 1; run <= runs; ++run) {
        Sample r, w, s;
        for (bool motion : {true, false}) {
            headless(headless_binary, scratch, env,
                     {fmt::format(R"("command":"settings_set","args":{{"patch":{{"animations":"{}"}}}})",
                                  motion ? "on" : "off")});
            control(site, "POST", "/__control/launch", R"({"holdPrefix":"/modpack/files/"})");
            auto window = start_window(*x, window_binary, env);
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
        headless(headless_binary, scratch, env, {R"("command":"settings_set","args":{"patch":{"animations":"on"}})"});

        // The access check held: its phase has no fraction, so the bar sweeps. Held only once the window is up, as
        // the window asks for the same profile when it starts.
        Sample sw;
        {
            control(site, "POST", "/__control/launch", "{}");
            auto window = start_window(*x, window_binary, env);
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
        Sample figure, walk, screenshots;
        {
            auto window = start_window(*x, window_binary, env);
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
        shots.push_back(screenshots.cpu_seconds);
        fmt::print("run {}: ready {:.2f}, waiting {:.2f} (the window {:.2f}, its web processes {:.2f}; drawn {:.1f} "
                   "times a second), waiting without motion {:.2f}, waiting with the sweep {:.2f} (drawn {:.1f} times "
                   "a second), wardrobe still {:.2f} (drawn {:.1f} times a second), wardrobe walking {:.2f} (drawn "
                   "{:.1f} times a second), screenshots ({} shots) {:.2f} (drawn {:.1f} times a second) CPU-s per 10 "
                   "s\n",
                   run, r.cpu_seconds, w.cpu_seconds, w.window_seconds, w.cpu_seconds - w.window_seconds,
                   w.drawings_per_second, s.cpu_seconds, sw.cpu_seconds, sw.drawings_per_second, figure.cpu_seconds,
                   figure.drawings_per_second, walk.cpu_seconds, walk.drawings_per_second, kShots,
                   screenshots.cpu_seconds, screenshots.drawings_per_second);
        std::fflush(stdout);
    }

    stdfs::remove_all(scratch);
    fmt::print("ready: {:.2f} CPU-s per 10 s\n", median(ready));
    fmt::print("waiting: {:.2f} CPU-s per 10 s\n", median(waiting));
    fmt::print("waiting without motion: {:.2f} CPU-s per 10 s\n", median(still));
    fmt::print("waiting with the sweep: {:.2f} CPU-s per 10 s\n", median(sweep));
    fmt::print("wardrobe still: {:.2f} CPU-s per 10 s\n", median(wardrobe));
    fmt::print("wardrobe walking: {:.2f} CPU-s per 10 s\n", median(walking));
    fmt::print("screenshots ({} shots): {:.2f} CPU-s per 10 s\n", kShots, median(shots));
    fmt::print("(medians of {} runs; spread: ready {}, waiting {}, without motion {}, with the sweep {}, wardrobe "
               "still {}, walking {}, screenshots {}; the waiting window drew {:.1f} times a second, the walking "
               "figure {:.1f}; goals: waiting and with the sweep at most 1.0, ready, wardrobe still and screenshots "
               "at most 0.2)\n",
               runs, spread(ready), spread(waiting), spread(still), spread(sweep), spread(wardrobe), spread(walking),
               spread(shots), median(drawings), median(walk_drawings));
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
