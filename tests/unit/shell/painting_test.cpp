#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "gtk_support.hpp"
#include "shell/painting.hpp"
#include "x11_maps.hpp"

namespace velmora::shell {
namespace {

using namespace std::chrono_literals;

namespace stdfs = std::filesystem;

TEST(Painting, OnTheCpuWithoutARenderNodeItMayOpenOrWithSoftwareOpenGl) {
    struct Row {
        const char* name;
        std::vector<std::string> nodes;    // files in the render nodes' folder; none: the folder is missing
        std::vector<std::string> dangling; // links there that lead nowhere: no one opens them, root included
        const char* software_gl;
        bool cpu;
    };
    const std::vector<Row> rows{
        {"no folder", {}, {}, "", true},
        {"only a display node", {"card0"}, {}, "", true},
        {"a render node", {"card0", "renderD128"}, {}, "", false},
        {"a render node it may not open", {"card0"}, {"renderD128"}, "", true},
        {"one render node it may open beside one it may not", {"renderD129"}, {"renderD128"}, "", false},
        {"software OpenGL asked for", {"renderD128"}, {}, "1", true},
        {"software OpenGL turned off", {"renderD128"}, {}, "0", false},
        {"software OpenGL false", {"renderD128"}, {}, "false", false},
    };
    const stdfs::path base = velmora::testing::fresh_dir("painting");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        stdfs::remove_all(base);
        const stdfs::path dri = base / "dri";
        if (!row.nodes.empty() || !row.dangling.empty())
            stdfs::create_directories(dri);
        for (const auto& node : row.nodes) {
            std::ofstream(dri / node).put('\0');
            stdfs::permissions(dri / node, stdfs::perms::owner_read | stdfs::perms::owner_write);
        }
        for (const auto& node : row.dangling)
            stdfs::create_symlink(base / "gone" / node, dri / node);
        EXPECT_EQ(paint_on_cpu(dri, row.software_gl), row.cpu);
    }
    stdfs::remove_all(base);
}

// A page over the whole window, with one 16 px icon turning at (100, 100) and an image sized in percent of the page.
constexpr std::string_view kTurningIcon = R"(<!doctype html><html><head><style>
html, body { margin: 0; height: 100%; background: linear-gradient(135deg, #131315, #725a24); }
.box { position: relative; height: 100%; }
.art { position: absolute; right: 0; bottom: 0; height: 90%; width: 40%; background: #26282c; }
.icon { position: absolute; left: 100px; top: 100px; width: 16px; height: 16px; box-sizing: border-box;
        border: 2px solid #e7e6e3; border-right-color: transparent; border-radius: 50%;
        animation: turn 1s linear infinite; }
@keyframes turn { to { transform: rotate(360deg); } }
</style></head><body><div class="box"><div class="art"></div><div class="icon"></div></div>
<script src="/assets/app.js"></script></body></html>)";
constexpr std::string_view kShowWhenPainted =
    R"(requestAnimationFrame(() => requestAnimationFrame(() => window.__VELMORA_IPC__.invoke("window_show")));
window.ready = true;)";

// Without a GPU the web view must not composite through software OpenGL, which redraws the whole window for every
// frame of any animation: a turning icon may redraw only its own box.
TEST(Painting, WithoutCompositingATurningIconRedrawsOnlyItsOwnBox) {
    VELMORA_REQUIRE_DISPLAY();
    auto assets = test::page_assets(kTurningIcon, kShowWhenPainted);
    test::PageWindow page;
    test::open_page_window(page, test::fresh_dir("painting-icon"), assets,
                           [](ipc::AppState&, ShellOptions& options) { options.composite_layers = false; });
    ASSERT_TRUE(test::pump_until([&] { return page.shell->revealed(); })) << "the page never asked for its window";
    GdkWindow* window = gtk_widget_get_window(GTK_WIDGET(page.shell->gtk_window()));
    test::DamageWatch damage(std::getenv("DISPLAY"), test::x11_id(window));
    ASSERT_TRUE(damage.connected());

    // The first drawings show the whole page (and the window's move into place may expose it again, later on a busy
    // machine); from then on the icon's turns are all that changes: twenty drawings in a row inside its box.
    const int scale = gdk_window_get_scale_factor(window);
    const int low = (100 - 4) * scale, high = (116 + 4) * scale; // the box and its anti-aliased edge
    std::size_t seen = 0, in_a_row = 0;
    test::DamageWatch::Area last;
    ASSERT_TRUE(test::pump_until([&] {
        for (const auto& area : damage.take()) {
            ++seen;
            last = area;
            const bool inside =
                area.x >= low && area.y >= low && area.x + area.width <= high && area.y + area.height <= high;
            in_a_row = inside ? in_a_row + 1 : 0;
        }
        return in_a_row >= 20 || seen >= 400;
    })) << "the window drew "
        << seen << " times";
    EXPECT_GE(in_a_row, 20u) << "of " << seen << " drawings, the last drawn " << last.x << "," << last.y << " "
                             << last.width << "x" << last.height;
    page.close();
}

} // namespace
} // namespace velmora::shell
