// Start-up of the launcher window against a bare WebKitGTK window (bare_window.c) showing the same built interface,
// under a private Xvfb: the time from process start until the window is on screen with the page painted, as an
// outside observer sees it. Pairs alternate which program goes first; the median ratio is printed.
// Usage: window_start [pairs]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "xprobe.hpp"

using namespace velmora;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A painted interface shows its backdrop art: far more colours than an empty or veiled box.
constexpr std::size_t kPaintedColours = 64;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// Milliseconds from spawn to the painted window, or a negative number when it never came.
double time_to_painted(xprobe::XServer& x, const platform::ProcessSpec& spec,
                       const std::map<std::string, std::string>& env) {
    auto start = Clock::now();
    auto child = xprobe::spawn_with_env(spec, env);
    if (!child) {
        fmt::print(stderr, "cannot start {}: {}\n", spec.program.string(), child.error().display());
        return -1;
    }
    double result = -1;
    while (Clock::now() - start < 90s) {
        if (auto seen = xprobe::find_window(x.display(), "Velmora"); seen && seen->on_screen(x.width(), x.height())) {
            if (auto shot = xprobe::grab(x.display(), seen->x, seen->y, seen->width, seen->height);
                shot && xprobe::distinct_colours(*shot, 8) >= kPaintedColours) {
                result = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                break;
            }
        }
        std::this_thread::sleep_for(4ms);
    }
    child->kill();
    (void)child->wait();
    return result;
}

} // namespace

int main(int argc, char** argv) {
    int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const std::filesystem::path build = VELMORA_BINARY_DIR;
    const std::filesystem::path dist = std::filesystem::path(VELMORA_SOURCE_DIR) / "ui" / "dist";
    auto scratch = std::filesystem::temp_directory_path() / fmt::format("window-start-{}", ::getpid());
    std::filesystem::create_directories(scratch);

    auto x = xprobe::XServer::start(1600, 900);
    if (!x) {
        fmt::print(stderr, "{}\n", x.error().display());
        return 1;
    }
    platform::ProcessSpec launcher;
    launcher.program = build / "velmora";
    launcher.stdout_mode = launcher.stderr_mode = platform::ChildOutput::Null;
    platform::ProcessSpec bare;
    bare.program = build / "bench" / "bare_window";
    bare.args = {dist.string()};
    bare.stdout_mode = bare.stderr_mode = platform::ChildOutput::Null;
    auto env = xprobe::quiet_launcher_env(scratch.string(), x->name());

    // One unmeasured start of each fills the caches both use (the page's files, fonts, shaders).
    time_to_painted(*x, launcher, env);
    time_to_painted(*x, bare, env);

    std::vector<double> ratios, launcher_ms, bare_ms;
    for (int pair = 0; pair < pairs; ++pair) {
        double l = 0, b = 0;
        if (pair % 2 == 0) {
            l = time_to_painted(*x, launcher, env);
            b = time_to_painted(*x, bare, env);
        } else {
            b = time_to_painted(*x, bare, env);
            l = time_to_painted(*x, launcher, env);
        }
        if (l < 0 || b < 0) {
            fmt::print("pair {}: left out, a window never showed a painted page (launcher {:.0f} ms, bare {:.0f} ms)\n",
                       pair + 1, l, b);
            continue;
        }
        launcher_ms.push_back(l);
        bare_ms.push_back(b);
        ratios.push_back(l / b);
        fmt::print("pair {}: launcher {:.0f} ms, bare WebKitGTK {:.0f} ms, ratio {:.2f}\n", pair + 1, l, b, l / b);
        std::fflush(stdout);
    }
    std::filesystem::remove_all(scratch);
    if (ratios.empty())
        return 1;
    fmt::print("window_start: launcher median {:.0f} ms, bare median {:.0f} ms, median ratio {:.2f} (goal: at most "
               "1.2)\n",
               median(launcher_ms), median(bare_ms), median(ratios));
    return 0;
}
