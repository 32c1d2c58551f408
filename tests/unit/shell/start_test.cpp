// The launcher as a user starts it: the real program under a private X server, with no window manager, with openbox,
// and with openbox under a compositor. Its window is watched from outside, woken by the X server's events.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <unistd.h>

#include "common/test_files.hpp"
#include "xprobe.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kScreenWidth = 1600, kScreenHeight = 900;
constexpr int kWidth = 1180, kHeight = 720;

struct Environment {
    const char* name;
    bool window_manager;
    bool compositor;
};

void PrintTo(const Environment& env, std::ostream* out) {
    *out << env.name;
}

void save_png(const xprobe::Image& image, const std::filesystem::path& path) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, image.width,
                                                 image.height, image.width * 3, nullptr, nullptr);
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
}

// Pixels of the brand mark's red quarters (the rule the mark is split by).
int red_pixels(const xprobe::Image& image) {
    int count = 0;
    for (int y = 0; y < image.height; ++y)
        for (int x = 0; x < image.width; ++x) {
            const auto* p = image.at(x, y);
            if (p[0] > 110 && p[0] > 1.7 * p[1] && p[0] > 1.45 * p[2])
                ++count;
        }
    return count;
}

platform::Child start(const std::string& program, std::vector<std::string> args, const std::string& display) {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.stdout_mode = spec.stderr_mode = platform::ChildOutput::Null;
    auto child = xprobe::spawn_with_env(spec, {{"DISPLAY", display}});
    EXPECT_TRUE(child) << program << ": " << child.error().display();
    return child ? std::move(*child) : platform::Child{};
}

void stop(platform::Child& child) {
    if (!child.reaped()) {
        child.kill();
        (void)child.wait();
    }
}

class WindowAppearance : public ::testing::TestWithParam<Environment> {};

TEST_P(WindowAppearance, IsFirstSeenAtItsCentredPlaceAlreadyPaintedAndThenShowsTheBrandMark) {
    const Environment env = GetParam();
    auto x = xprobe::XServer::start(kScreenWidth, kScreenHeight);
    ASSERT_TRUE(x) << x.error().display();
    platform::Child wm, compositor;
    if (env.window_manager) {
        wm = start("/usr/bin/openbox", {"--sm-disable"}, x->name());
        ASSERT_TRUE(x->wait_for_selection("WM_S0", 20s)) << "openbox did not start";
    }
    if (env.compositor) {
        compositor = start("/usr/bin/xcompmgr", {"-c"}, x->name());
        ASSERT_TRUE(x->wait_for_selection("_NET_WM_CM_S0", 20s)) << "xcompmgr did not start";
    }

    // Its own folder: the launcher's data folder is its lock, which another run of this test must not share.
    auto dir = velmora::testing::fresh_dir(env.name);
    platform::ProcessSpec spec;
    spec.program = std::filesystem::path(VELMORA_BINARY_DIR) / "velmora";
    spec.stdout_mode = spec.stderr_mode = platform::ChildOutput::Null;
    auto launcher = xprobe::spawn_with_env(spec, xprobe::quiet_launcher_env((dir / "home").string(), x->name()));
    ASSERT_TRUE(launcher) << launcher.error().display();

    const int centre_x = (kScreenWidth - kWidth) / 2, centre_y = (kScreenHeight - kHeight) / 2;
    // The part of the screen watched for the first frame: the upper right of the window's place, where the backdrop
    // art is richest. Under a compositor the window is mapped a moment before it is on screen, so a frame counts as
    // seen once these pixels differ from what the screen showed there before.
    auto watch = [&] { return xprobe::grab(x->display(), centre_x + kWidth / 2, centre_y, kWidth / 2, kHeight / 2); };
    auto mark_area = [&] {
        return xprobe::grab(x->display(), centre_x + kWidth / 2 - 70, centre_y + kHeight / 2 - 70, 140, 140);
    };
    auto before = watch();
    ASSERT_TRUE(before);

    // Decided on events, not on a clock: every window map, move and drawing on the screen wakes the watch, and the
    // deadlines below only bound a hang.
    xprobe::Events events(x->display());
    std::vector<std::string> misplaced;
    auto started = Clock::now();
    auto note_place = [&](const xprobe::Sighting& seen) {
        if (seen.x != centre_x || seen.y != centre_y || seen.width != kWidth || seen.height != kHeight) {
            auto at = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
            misplaced.push_back(std::to_string(at) + " ms: " + std::to_string(seen.width) + "x" +
                                std::to_string(seen.height) + "+" + std::to_string(seen.x) + "+" +
                                std::to_string(seen.y));
        }
    };

    // The window's map at a place on the screen.
    std::optional<xprobe::Sighting> mapped;
    auto deadline = Clock::now() + 90s;
    while (!mapped && events.wait(deadline))
        if (auto seen = xprobe::find_window(x->display(), "Velmora");
            seen && seen->on_screen(kScreenWidth, kScreenHeight))
            mapped = seen;
    ASSERT_TRUE(mapped) << "the window never appeared";
    note_place(*mapped);
    events.watch_drawing(mapped->id);

    // The first frame the screen shows there: at once without a compositor (the window's background is its page),
    // after the compositor's next paint with one.
    std::optional<xprobe::Image> first;
    deadline = Clock::now() + 30s;
    while (Clock::now() < deadline) {
        auto shot = watch();
        ASSERT_TRUE(shot);
        if (shot->rgb != before->rgb) {
            first = std::move(shot);
            break;
        }
        events.wait(std::min(deadline, Clock::now() + 20ms));
    }
    ASSERT_TRUE(first) << "the window's place never changed on screen";
    save_png(*first, dir / "first-frame.png");

    // Then every frame the page paints (woken by its drawing, and at least every 20 ms, as a redrawn window does not
    // always report its damage), until one shows the brand mark assembled in the middle.
    std::optional<xprobe::Image> mark;
    int mark_seen = 0;
    auto watching = Clock::now();
    deadline = watching + 60s;
    int frames = 0;
    do {
        ++frames;
        if (auto seen = xprobe::find_window(x->display(), "Velmora"); seen && seen->viewable)
            note_place(*seen);
        mark = mark_area();
        ASSERT_TRUE(mark);
        mark_seen = std::max(mark_seen, red_pixels(*mark));
    } while (mark_seen <= 200 && Clock::now() < deadline &&
             (events.wait(std::min(deadline, Clock::now() + 20ms)), true));
    auto watched = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - watching).count();
    save_png(*mark, dir / "mark.png");

    EXPECT_EQ(misplaced, std::vector<std::string>{}) << "the window was seen away from its centred place";
    // The backdrop art, not an empty, grey or black box.
    EXPECT_GE(xprobe::distinct_colours(*first, 8), 64u)
        << "the first frame seen is not the painted page; see " << (dir / "first-frame.png");
    // The mark assembles in the middle of the frame after the window appeared.
    EXPECT_GT(mark_seen, 200) << "no brand mark in " << frames << " frames over " << watched
                              << " ms after the window appeared; see " << (dir / "mark.png");

    stop(*launcher);
    stop(compositor);
    stop(wm);
}

INSTANTIATE_TEST_SUITE_P(Environments, WindowAppearance,
                         ::testing::Values(Environment{"no-window-manager", false, false},
                                           Environment{"openbox", true, false},
                                           Environment{"openbox-xcompmgr", true, true}),
                         [](const ::testing::TestParamInfo<Environment>& info) {
                             std::string name = info.param.name;
                             std::erase(name, '-');
                             return name;
                         });

} // namespace
} // namespace velmora::test
