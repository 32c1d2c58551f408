// Start-up of the launcher window against a bare WebKitGTK window (bare_window.c), under a private Xvfb with openbox
// (run it inside a session bus, as a desktop has one: dbus-run-session -- build/release/bench/window_start).
//   launcher: process start until its window is on screen at its centred place, painted, as an outside observer sees
//             it (woken by the X server's map events);
//   bare:     process start until the page's second animation frame after document end, when the built interface
//             with its stand-in back end ("?mock", served by a local HTTP server here) would ask for its window.
// Pairs alternate which program goes first; the median ratio and the spread are printed.
// Usage: window_start [pairs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <httplib.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "xprobe.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

constexpr int kScreenWidth = 1600, kScreenHeight = 900, kWidth = 1180, kHeight = 720;
// A painted interface shows its backdrop art: far more colours than an empty or veiled box.
constexpr std::size_t kPaintedColours = 64;
// The look is taken from a band across the window's middle (the art and the brand mark cross it): reading the whole
// window back from Xvfb takes 30-60 ms, which would be counted as start-up; the band (an eighth) takes a few.

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void stop(platform::Child& child) {
    if (!child.reaped()) {
        child.kill();
        (void)child.wait();
    }
}

// Milliseconds from spawn to the window painted at its place, or a negative number when it never came.
double launcher_start(xprobe::XServer& x, const platform::ProcessSpec& spec,
                      const std::map<std::string, std::string>& env) {
    xprobe::Events events(x.display());
    auto start = Clock::now();
    auto child = xprobe::spawn_with_env(spec, env);
    if (!child) {
        fmt::print(stderr, "cannot start {}: {}\n", spec.program.string(), child.error().display());
        return -1;
    }
    double result = -1;
    const int centre_x = (kScreenWidth - kWidth) / 2, centre_y = (kScreenHeight - kHeight) / 2;
    auto deadline = start + 90s;
    while (events.wait(deadline)) {
        auto seen = xprobe::find_window(x.display(), "Velmora");
        if (!seen || !seen->on_screen(x.width(), x.height()) || seen->x != centre_x || seen->y != centre_y)
            continue;
        const int band = seen->height / 8;
        if (auto shot = xprobe::grab(x.display(), seen->x, seen->y + (seen->height - band) / 2, seen->width, band);
            shot && xprobe::distinct_colours(*shot, 8) >= kPaintedColours) {
            result = since(start);
            break;
        }
        events.watch_drawing(seen->id); // not painted yet: wake on its drawing
    }
    stop(*child);
    return result;
}

struct BareTimes {
    double frame = -1;   // the reference: second animation frame after document end
    double mounted = -1; // the interface's own moment: second animation frame after its frame mounted
};

// Milliseconds from spawn to the bare window's "frame" and "mounted" lines (negative when one never came).
BareTimes bare_start(const platform::ProcessSpec& spec, const std::map<std::string, std::string>& env) {
    auto start = Clock::now();
    auto child = xprobe::spawn_with_env(spec, env);
    if (!child) {
        fmt::print(stderr, "cannot start {}: {}\n", spec.program.string(), child.error().display());
        return {};
    }
    auto out = child->take_stdout();
    std::string text;
    BareTimes result;
    auto spawned = std::chrono::duration_cast<std::chrono::microseconds>(start.time_since_epoch()).count();
    auto read_line = [&](std::string_view word, double& into) {
        auto at = text.find(std::string(word) + " ");
        if (into < 0 && at != std::string::npos && text.find('\n', at) != std::string::npos)
            into = static_cast<double>(std::stoll(text.substr(at + word.size() + 1)) - spawned) / 1000.0;
    };
    auto deadline = start + 90s;
    while (Clock::now() < deadline && (result.frame < 0 || result.mounted < 0)) {
        pollfd fd{out.get(), POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0)
            continue;
        char buffer[256];
        auto got = ::read(out.get(), buffer, sizeof buffer);
        if (got <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
        read_line("frame", result.frame);
        read_line("mounted", result.mounted);
    }
    stop(*child);
    return result;
}

} // namespace

int main(int argc, char** argv) {
    int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::filesystem::path build = VELMORA_BINARY_DIR;
    const std::filesystem::path dist = std::filesystem::path(VELMORA_SOURCE_DIR) / "ui" / "dist";
    auto scratch = std::filesystem::temp_directory_path() / fmt::format("window-start-{}", ::getpid());
    std::filesystem::create_directories(scratch);
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        fmt::print(stderr, "window_start: no session bus; run it inside dbus-run-session\n");

    httplib::Server site;
    if (!site.set_mount_point("/", dist.string())) {
        fmt::print(stderr, "window_start: no built interface at {}\n", dist.string());
        return 1;
    }
    int port = site.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { site.listen_after_bind(); });
    auto page = fmt::format("http://127.0.0.1:{}/index.html?mock", port);

    auto x = xprobe::XServer::start(kScreenWidth, kScreenHeight);
    if (!x) {
        fmt::print(stderr, "{}\n", x.error().display());
        return 1;
    }
    auto wm = xprobe::start_openbox(*x);
    if (!wm) {
        fmt::print(stderr, "window_start: openbox did not start\n");
        return 1;
    }
    xprobe::move_pointer(x->display(), 0, 0);

    platform::ProcessSpec launcher;
    launcher.program = build / "velmora";
    launcher.stdout_mode = launcher.stderr_mode = platform::ChildOutput::Null;
    platform::ProcessSpec bare;
    bare.program = build / "bench" / "bare_window";
    bare.args = {page};
    bare.stdout_mode = platform::ChildOutput::Pipe;
    bare.stderr_mode = platform::ChildOutput::Null;
    auto env = xprobe::quiet_launcher_env(scratch.string(), x->name());

    // One unmeasured start of each fills the caches both use (the page's files, fonts, shaders).
    launcher_start(*x, launcher, env);
    bare_start(bare, env);

    std::vector<double> ratios, launcher_ms, bare_ms, mounted_ms, mounted_ratios;
    for (int pair = 0; pair < pairs; ++pair) {
        double l = 0;
        BareTimes b;
        if (pair % 2 == 0) {
            l = launcher_start(*x, launcher, env);
            b = bare_start(bare, env);
        } else {
            b = bare_start(bare, env);
            l = launcher_start(*x, launcher, env);
        }
        if (l < 0 || b.frame < 0 || b.mounted < 0) {
            fmt::print("pair {}: left out, a window never came (launcher {:.0f} ms, bare {:.0f}/{:.0f} ms)\n", pair + 1,
                       l, b.frame, b.mounted);
            continue;
        }
        launcher_ms.push_back(l);
        bare_ms.push_back(b.frame);
        mounted_ms.push_back(b.mounted);
        ratios.push_back(l / b.frame);
        mounted_ratios.push_back(l / b.mounted);
        fmt::print(
            "pair {}: launcher {:.0f} ms, bare WebKitGTK {:.0f} ms (its interface mounted and asking at {:.0f} ms), "
            "ratio {:.2f} ({:.2f})\n",
            pair + 1, l, b.frame, b.mounted, l / b.frame, l / b.mounted);
        std::fflush(stdout);
    }
    stop(*wm);
    site.stop();
    serving.join();
    std::filesystem::remove_all(scratch);
    if (ratios.empty())
        return 1;
    auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    fmt::print(
        "window_start: launcher median {:.0f} ms, bare median {:.0f} ms, median ratio {:.2f} (spread {:.2f}-{:.2f}, "
        "{} pairs; goal: at most 1.2)\n",
        median(launcher_ms), median(bare_ms), median(ratios), *low, *high, ratios.size());
    // The same interface in the bare window reaches its own window_show moment only after its first render.
    fmt::print(
        "window_start: against the bare window's interface mounted and asking for its window (median {:.0f} ms): "
        "median ratio {:.2f}\n",
        median(mounted_ms), median(mounted_ratios));
    return 0;
}
