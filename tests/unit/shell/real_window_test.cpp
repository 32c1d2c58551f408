// The built launcher as a player starts it: a private 1920x1080 X server with openbox, the test's session bus, the
// pointer resting outside the window. Everything is judged from the screen, as the player sees it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <map>
#include <sstream>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/file_events.hpp"
#include "common/test_files.hpp"
#include "header_ink.hpp"
#include "platform/glib_ptr.hpp"
#include "shell/app_config.hpp"
#include "shell/single_instance.hpp"
#include "x11_maps.hpp"
#include "xprobe.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The waits below end on what the screen shows. A header left unpainted stays so until input comes, so this bound
// only ends the wait on a launcher that is stuck; it is no figure of speed.
constexpr auto kStuck = 60s;

constexpr int kScreenWidth = 1920, kScreenHeight = 1080;

void save_png(const xprobe::Image& image, const std::filesystem::path& path) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, image.width,
                                                 image.height, image.width * 3, nullptr, nullptr);
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
}

// The log panel's bar between its caption and its buttons: the plain dark glass, whatever the page shows behind.
double glass_share(const xprobe::Image& image) {
    int glass = 0, all = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x, ++all) {
            const auto* p = image.at(x, y);
            int high = std::max({p[0], p[1], p[2]}), low = std::min({p[0], p[1], p[2]});
            if (high < 70 && high - low < 24)
                ++glass;
        }
    return all ? static_cast<double>(glass) / all : 0;
}

// Xvfb with openbox, and the pointer in the top-left corner, away from where the window will be.
struct Desktop {
    xprobe::XServer x;
    platform::Child wm;

    static Desktop start() {
        auto x = xprobe::XServer::start(kScreenWidth, kScreenHeight);
        EXPECT_TRUE(x) << x.error().display();
        if (!x)
            throw std::runtime_error("no X server");
        platform::ProcessSpec spec;
        spec.program = "/usr/bin/openbox";
        spec.args = {"--sm-disable"};
        spec.stdout_mode = spec.stderr_mode = platform::ChildOutput::Null;
        auto wm = xprobe::spawn_with_env(spec, {{"DISPLAY", x->name()}});
        EXPECT_TRUE(wm) << wm.error().display();
        EXPECT_TRUE(x->wait_for_selection("WM_S0", 20s)) << "openbox did not start";
        xprobe::move_pointer(x->display(), 2, 2);
        return Desktop{std::move(*x), wm ? std::move(*wm) : platform::Child{}};
    }
    ~Desktop() {
        if (!wm.reaped()) {
            wm.kill();
            (void)wm.wait();
        }
    }
};

platform::Child launch(const Desktop& desktop, const std::filesystem::path& data,
                       std::map<std::string, std::string> extra = {}) {
    platform::ProcessSpec spec;
    spec.program = std::filesystem::path(VELMORA_BINARY_DIR) / "velmora";
    spec.stdout_mode = spec.stderr_mode = platform::ChildOutput::Null;
    auto env = xprobe::quiet_launcher_env(data.string(), desktop.x.name());
    for (auto& [key, value] : extra)
        env[key] = value;
    auto child = xprobe::spawn_with_env(spec, env);
    EXPECT_TRUE(child) << child.error().display();
    return child ? std::move(*child) : platform::Child{};
}

void stop(platform::Child& child) {
    if (!child.reaped()) {
        child.kill();
        (void)child.wait();
    }
}

// Looks at `done` once, then again at each notice of the X server: a window mapped, moved or gone anywhere on the
// screen, and a drawing into `drawn` (when given); false when it still fails after `limit`.
bool wait_for_x(const Desktop& desktop, std::chrono::milliseconds limit, const std::function<bool()>& done,
                std::optional<unsigned long> drawn = std::nullopt) {
    xprobe::Events events(desktop.x.display());
    if (drawn)
        events.watch_drawing(*drawn);
    const auto deadline = Clock::now() + limit;
    while (!done())
        if (!events.wait(deadline))
            return done();
    return true;
}

std::optional<xprobe::Sighting> wait_on_screen(const Desktop& desktop, std::chrono::seconds limit) {
    std::optional<xprobe::Sighting> seen;
    wait_for_x(desktop, limit, [&] {
        seen = xprobe::find_window(desktop.x.display(), "Velmora");
        return seen && seen->on_screen(kScreenWidth, kScreenHeight);
    });
    if (seen && seen->on_screen(kScreenWidth, kScreenHeight))
        return seen;
    return std::nullopt;
}

// Waits until `check` holds for the grabbed rectangle, looking again at each drawing into `window` (and each window
// change on the screen); false when it does not by `limit`.
bool wait_for_screen(const Desktop& desktop, const xprobe::Sighting& window, int x, int y, int width, int height,
                     std::chrono::milliseconds limit, const std::function<bool(const xprobe::Image&)>& check,
                     std::optional<xprobe::Image>& last) {
    return wait_for_x(
        desktop, limit,
        [&] {
            last = xprobe::grab(desktop.x.display(), x, y, width, height);
            return last && check(*last);
        },
        window.id);
}

// Waits until `count` windows of the launcher are viewable, on the X server's notices.
bool wait_for_viewable(const Desktop& desktop, int count, std::chrono::seconds limit) {
    return wait_for_x(desktop, limit, [&] { return xprobe::count_viewable(desktop.x.display(), "Velmora") == count; });
}

// Waits, on the bus's own notices, until no one owns `name` on the session bus; false after `limit`.
bool wait_until_unowned(const std::string& name, std::chrono::seconds limit) {
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    bool vanished = false, timed_out = false;
    const guint watch = g_bus_watch_name(
        G_BUS_TYPE_SESSION, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE, nullptr,
        [](GDBusConnection*, const gchar*, gpointer data) { *static_cast<bool*>(data) = true; }, &vanished, nullptr);
    GSource* timer = g_timeout_source_new_seconds(static_cast<guint>(limit.count()));
    g_source_set_callback(
        timer,
        [](gpointer data) {
            *static_cast<bool*>(data) = true;
            return G_SOURCE_REMOVE;
        },
        &timed_out, nullptr);
    g_source_attach(timer, context);
    while (!vanished && !timed_out)
        g_main_context_iteration(context, TRUE);
    g_source_destroy(timer);
    g_source_unref(timer);
    g_bus_unwatch_name(watch);
    while (g_main_context_iteration(context, FALSE)) {
    }
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    return vanished;
}

// Busy processes on every processor, for the start on a loaded machine.
struct Load {
    std::vector<platform::Child> workers;
    explicit Load(bool on) {
        if (!on)
            return;
        for (unsigned i = 0; i < std::max(2u, std::thread::hardware_concurrency()); ++i) {
            platform::ProcessSpec spec;
            spec.program = "/bin/sh";
            spec.args = {"-c", "while :; do :; done"};
            spec.stdout_mode = spec.stderr_mode = platform::ChildOutput::Null;
            if (auto child = platform::spawn_process(spec))
                workers.push_back(std::move(*child));
        }
    }
    ~Load() {
        for (auto& worker : workers)
            stop(worker);
    }
};

struct Start {
    const char* name;
    const char* language;
    bool loaded;
    int starts; // the fault showed on some starts only
};

void PrintTo(const Start& start, std::ostream* out) {
    *out << start.name;
}

class RealWindowStart : public ::testing::TestWithParam<Start> {};

// The header (navigation, account, language, log toggle, window buttons: the only way to move or close the
// undecorated window) and the log panel reach the screen on their own, with no pointer passing over them.
TEST_P(RealWindowStart, HeaderAndLogPanelArePaintedWithoutInput) {
    const Start param = GetParam();
    auto desktop = Desktop::start();
    auto dir = velmora::testing::fresh_dir(param.name);
    std::optional<platform::Child> launcher;
    std::optional<xprobe::Sighting> seen;
    for (int start = 1; start <= param.starts; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        if (launcher) {
            stop(*launcher);
            wait_for_viewable(desktop, 0, 20s);
        }
        Load load(param.loaded);
        launcher = launch(desktop, dir / "home", {{"LANGUAGE", param.language}});
        seen = wait_on_screen(desktop, 90s);
        ASSERT_TRUE(seen) << "the window never appeared";
        // Under load, the reveal that follows the window's appearance runs loaded too.
        std::optional<xprobe::Image> header;
        auto painted = wait_for_screen(
            desktop, *seen, seen->x, seen->y, seen->width, kHeaderHeight, kStuck,
            [](const xprobe::Image& image) { return header_ink(image) > 400; }, header);
        if (header)
            save_png(*header, dir / "header.png");
        ASSERT_TRUE(painted) << "the header was not painted without input (light pixels: "
                             << (header ? header_ink(*header) : 0) << "); see " << dir / "header.png";
    }

    // The log toggle sits left of the three window buttons; the pointer leaves the window right after the click.
    xprobe::click(desktop.x.display(), seen->x + seen->width - 133, seen->y + 32);
    xprobe::move_pointer(desktop.x.display(), 2, 2);
    const int bar_top = seen->y + seen->height - 24 - 288 + 8;
    std::optional<xprobe::Image> bar;
    auto panel = wait_for_screen(
        desktop, *seen, seen->x + 200, bar_top, 800, 36, kStuck,
        [](const xprobe::Image& image) { return glass_share(image) > 0.97; }, bar);
    if (auto shot = xprobe::grab(desktop.x.display(), seen->x, seen->y, seen->width, seen->height))
        save_png(*shot, dir / "log-panel.png");
    EXPECT_TRUE(panel) << "the log panel was not painted without further input (glass share "
                       << (bar ? glass_share(*bar) : 0) << "); see " << dir / "log-panel.png";
    auto header = xprobe::grab(desktop.x.display(), seen->x, seen->y, seen->width, kHeaderHeight);
    ASSERT_TRUE(header);
    EXPECT_GT(header_ink(*header), 400) << "the header lost its paint; see " << dir / "log-panel.png";
    stop(*launcher);
}

INSTANTIATE_TEST_SUITE_P(Starts, RealWindowStart,
                         ::testing::Values(Start{"english", "en", false, 2}, Start{"russian", "ru", false, 3},
                                           Start{"russian-loaded", "ru", true, 2}),
                         [](const ::testing::TestParamInfo<Start>& info) {
                             std::string name = info.param.name;
                             std::erase(name, '-');
                             return name;
                         });

// The processes below `root` (its children, theirs, ...).
std::vector<pid_t> descendants(pid_t root) {
    std::map<pid_t, pid_t> parents;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
            continue;
        // "pid (comm) state ppid ...": the name may hold spaces and parentheses, the last ')' ends it.
        std::istringstream rest(line.substr(line.rfind(')') + 1));
        char state = 0;
        pid_t parent = 0;
        if (rest >> state >> parent)
            parents[std::stoi(name)] = parent;
    }
    std::vector<pid_t> found{root};
    for (std::size_t i = 0; i < found.size(); ++i)
        for (const auto& [pid, parent] : parents)
            if (parent == found[i])
                found.push_back(pid);
    found.erase(found.begin());
    return found;
}

std::string process_name(pid_t pid) {
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    return name;
}

// Whether the process has a library whose file name starts with `prefix` mapped.
bool maps_library(pid_t pid, const std::string& prefix) {
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        const auto slash = line.rfind('/');
        if (slash != std::string::npos && line.compare(slash + 1, prefix.size(), prefix) == 0)
            return true;
    }
    return false;
}

// Without a GPU (forced here with LIBGL_ALWAYS_SOFTWARE, whatever this machine has) the launcher's web view paints on
// the CPU and does not composite its layers: compositing would go through software OpenGL, which redraws the whole
// window for every frame of any animation. The web process sets up OpenGL ES only to composite.
TEST(RealWindow, WithoutAGpuTheWebViewDoesNotCompositeThroughSoftwareOpenGl) {
    auto desktop = Desktop::start();
    auto dir = velmora::testing::fresh_dir("cpu-painting");
    auto launcher = launch(desktop, dir / "home", {{"LIBGL_ALWAYS_SOFTWARE", "1"}});
    auto seen = wait_on_screen(desktop, 90s);
    ASSERT_TRUE(seen) << "the window never appeared";
    std::optional<xprobe::Image> header;
    auto painted = wait_for_screen(
        desktop, *seen, seen->x, seen->y, seen->width, kHeaderHeight, kStuck,
        [](const xprobe::Image& image) { return header_ink(image) > 400; }, header);
    ASSERT_TRUE(painted) << "the header was never painted";
    std::vector<pid_t> web;
    for (pid_t pid : descendants(launcher.pid()))
        if (process_name(pid).starts_with("WebKitWebProces"))
            web.push_back(pid);
    ASSERT_FALSE(web.empty()) << "no web process below the launcher";
    for (pid_t pid : web)
        EXPECT_FALSE(maps_library(pid, "libGLESv2")) << "web process " << pid << " composites through OpenGL";
    stop(launcher);
}

// GDK_SCALE=2 on 1920x1080 leaves 960x540 for a window that asks for 1180x720 with a minimum of 1000x640: the first
// size gives way, and the whole window, its title bar first, is on screen.
TEST(RealWindow, FitsAScaledScreenWhole) {
    auto desktop = Desktop::start();
    auto dir = velmora::testing::fresh_dir("scaled");
    auto launcher = launch(desktop, dir / "home", {{"GDK_SCALE", "2"}});
    auto seen = wait_on_screen(desktop, 90s);
    ASSERT_TRUE(seen) << "the window never appeared";
    EXPECT_GE(seen->x, 0);
    EXPECT_GE(seen->y, 0);
    EXPECT_LE(seen->x + seen->width, kScreenWidth);
    EXPECT_LE(seen->y + seen->height, kScreenHeight);
    EXPECT_GT(seen->width, 0);
    // The title bar at twice the size: its labels and window buttons are there.
    std::optional<xprobe::Image> bar;
    auto drawn = wait_for_screen(
        desktop, *seen, seen->x, seen->y, seen->width, 2 * kHeaderHeight, kStuck,
        [](const xprobe::Image& image) { return header_ink(image, 2) > 400; }, bar);
    if (auto shot = xprobe::grab(desktop.x.display(), 0, 0, kScreenWidth, kScreenHeight))
        save_png(*shot, dir / "scaled.png");
    EXPECT_TRUE(drawn) << "see " << dir / "scaled.png";
    stop(launcher);
}

// A second start on the same data folder hands over to the running launcher: its window comes back from the
// taskbar, the second process ends at once with 0, and one window stays on screen. A restarted copy takes over;
// another folder is another launcher.
TEST(RealWindow, SecondStartOnTheSameDataBringsTheRunningWindowForward) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_FAIL() << "no session bus: run the tests inside dbus-run-session (tests/unit/platform/with-keyring.sh)";
    auto desktop = Desktop::start();
    auto dir = velmora::testing::fresh_dir("single");
    auto first = launch(desktop, dir / "home");
    auto seen = wait_on_screen(desktop, 90s);
    ASSERT_TRUE(seen) << "the window never appeared";
    xprobe::iconify(desktop.x.display(), seen->id);
    wait_for_viewable(desktop, 0, 20s);
    ASSERT_EQ(xprobe::count_viewable(desktop.x.display(), "Velmora"), 0) << "openbox did not iconify the window";

    // "At once": the second start ends without building a window of its own. Every window mapped on the screen
    // while it runs and until the running one is back is that one's frame.
    const unsigned long first_frame = top_level(desktop.x.display(), seen->id);
    MapWatch maps(desktop.x.name());
    ASSERT_TRUE(maps.connected());
    auto second = launch(desktop, dir / "home");
    auto ended = second.wait_until({}, Clock::now() + 20s);
    ASSERT_TRUE(ended && *ended) << "the second start did not end";
    EXPECT_EQ((*ended)->code(), 0);
    ASSERT_TRUE(wait_on_screen(desktop, 20s)) << "the running window did not come back";
    // The running window's return maps its frame again: a watch that saw no map at all would prove nothing.
    const std::vector<unsigned long> mapped = maps.mapped();
    EXPECT_TRUE(std::find(mapped.begin(), mapped.end(), first_frame) != mapped.end())
        << "the watch did not see the running window come back (" << mapped.size() << " maps seen)";
    for (unsigned long window : mapped)
        EXPECT_EQ(window, first_frame) << "the second start mapped a window of its own";
    EXPECT_EQ(xprobe::count_viewable(desktop.x.display(), "Velmora"), 1);
    EXPECT_FALSE(first.reaped());

    // A copy the launcher restarted (after a self-update) takes over from the ending process instead of handing its
    // start to it: it stays and shows its window, and later starts come to it. The ending process has let go of the
    // data folder's lock before it started the copy and still owns its name on the bus: the test stands in for it.
    stop(first);
    const std::string id = shell::instance_id(shell::AppConfig{}.identifier, dir / "home" / "roaming" / "Velmora");
    // The bus lets go of the stopped window's name once it has seen its connection close.
    ASSERT_TRUE(wait_until_unowned(id, kStuck)) << "the bus kept the stopped window's name";
    platform::GObjectPtr<GApplication> ending(g_application_new(id.c_str(), G_APPLICATION_ALLOW_REPLACEMENT));
    ASSERT_TRUE(g_application_register(ending.get(), nullptr, nullptr));
    ASSERT_FALSE(g_application_get_is_remote(ending.get()));
    auto restarted = launch(desktop, dir / "home", {{"VELMORA_RELAUNCHED", "1"}});
    wait_for_viewable(desktop, 1, 90s);
    EXPECT_EQ(xprobe::count_viewable(desktop.x.display(), "Velmora"), 1) << "the restarted copy handed over";
    EXPECT_FALSE(restarted.reaped());
    auto third = launch(desktop, dir / "home");
    auto third_ended = third.wait_until({}, Clock::now() + 20s);
    ASSERT_TRUE(third_ended && *third_ended) << "a start after the restart did not hand over to the restarted copy";
    EXPECT_EQ((*third_ended)->code(), 0);

    auto other = launch(desktop, dir / "other-home");
    wait_for_viewable(desktop, 2, 90s);
    EXPECT_EQ(xprobe::count_viewable(desktop.x.display(), "Velmora"), 2) << "a start on another folder was absorbed";
    stop(other);
    stop(restarted);
}

// Runs the built `program` on `data`'s folders with `extra` set until it ends: its exit code (-1 when it had not ended
// by kStuck and was killed) and what it wrote to stderr.
std::pair<int, std::string> run_to_end(const Desktop& desktop, const std::string& program,
                                       const std::filesystem::path& data, std::map<std::string, std::string> extra) {
    platform::ProcessSpec spec;
    spec.program = std::filesystem::path(VELMORA_BINARY_DIR) / program;
    spec.stdout_mode = platform::ChildOutput::Null;
    spec.stderr_mode = platform::ChildOutput::Pipe;
    auto env = xprobe::quiet_launcher_env(data.string(), desktop.x.name());
    for (auto& [key, value] : extra)
        env[key] = value;
    auto child = xprobe::spawn_with_env(spec, env);
    EXPECT_TRUE(child) << child.error().display();
    if (!child)
        return {-1, ""};
    auto err = child->take_stderr();
    auto ended = child->wait_until({}, Clock::now() + kStuck);
    int code = -1;
    if (ended && *ended)
        code = (*ended)->code();
    else
        stop(*child);
    ::fcntl(err.get(), F_SETFL, O_NONBLOCK);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(err.get(), buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<std::size_t>(n));
    return {code, text};
}

// Where the session bus cannot be reached (another session, none at all), the data folder's lock keeps one launcher
// per folder: a second window ends at once with 1, naming the folder, and maps no window; so does velmora-headless
// beside the window, and a window beside velmora-headless.
TEST(RealWindow, WithoutTheSessionBusASecondLauncherOnTheFolderEndsNamingIt) {
    auto desktop = Desktop::start();
    auto dir = velmora::testing::fresh_dir("no-bus");
    const std::map<std::string, std::string> no_bus = {
        {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}};
    const auto folder = (dir / "home" / "roaming" / "Velmora").string();
    auto first = launch(desktop, dir / "home", no_bus);
    auto seen = wait_on_screen(desktop, 90s);
    ASSERT_TRUE(seen) << "the window never appeared";

    MapWatch maps(desktop.x.name());
    ASSERT_TRUE(maps.connected());
    for (const char* program : {"velmora", "velmora-headless"}) {
        SCOPED_TRACE(program);
        auto [code, text] = run_to_end(desktop, program, dir / "home", no_bus);
        EXPECT_EQ(code, 1) << text;
        EXPECT_NE(text.find("already running on the data folder " + folder), std::string::npos) << text;
    }
    EXPECT_TRUE(maps.mapped().empty()) << "a second start mapped a window";
    EXPECT_EQ(xprobe::count_viewable(desktop.x.display(), "Velmora"), 1);
    EXPECT_FALSE(first.reaped());
    stop(first);

    // A window beside a running velmora-headless.
    platform::ProcessSpec headless;
    headless.program = "/bin/sh";
    // Its input stays open: it runs until it is stopped.
    headless.args = {"-c", "sleep 600 | exec \"$0\"",
                     (std::filesystem::path(VELMORA_BINARY_DIR) / "velmora-headless").string()};
    headless.stdout_mode = headless.stderr_mode = platform::ChildOutput::Null;
    auto env = xprobe::quiet_launcher_env((dir / "home").string(), desktop.x.name());
    auto back_end = xprobe::spawn_with_env(headless, env);
    ASSERT_TRUE(back_end) << back_end.error().display();
    // Its lock is taken before its first line can be answered; the log's first line comes after the lock.
    const auto logs = dir / "home" / "roaming" / "Velmora" / "shared data" / "logs";
    auto logged = [&] {
        std::error_code ec;
        return !std::filesystem::is_empty(logs, ec) && !ec;
    };
    ASSERT_EQ(velmora::testing::wait_for_file_change(logs / "log", logged, kStuck), velmora::testing::WaitEnd::ready);
    auto [code, text] = run_to_end(desktop, "velmora", dir / "home", no_bus);
    EXPECT_EQ(code, 1) << text;
    EXPECT_NE(text.find("already running on the data folder " + folder), std::string::npos) << text;
    stop(*back_end);
}

} // namespace
} // namespace velmora::test
