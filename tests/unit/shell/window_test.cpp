/*
 * Checks the shell's own window against a tiny embedded page instead of the real interface. Each
 * Window builds a Shell from two in-memory assets (an index page and a script), wires a Dispatcher
 * to it, and loads the entry page. The tests then pump the GLib loop and query the page through
 * run_js. Together they cover staying hidden until the page calls window_show, the size limits,
 * the delayed reveal and its log line, the window commands, window_close ending run(), and
 * localStorage surviving a restart in the same folder.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "config/log.hpp"
#include "gtk_support.hpp"
#include "x11_hints.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// Loads /assets/app.js as a module and paints a solid background, so the page has something to
// draw.
constexpr std::string_view kIndex = R"(<!doctype html><html><head><meta charset="UTF-8">
<script type="module" src="/assets/app.js"></script></head><body style="background: #2a4d69"><div id="root"></div></body>
</html>)";
// Like the interface: shows the window after its first painted frame.
constexpr std::string_view kShowAfterFrames = R"(window.ready = true;
requestAnimationFrame(() => requestAnimationFrame(() => window.__VELMORA_IPC__.invoke("window_show")));)";
// Marks the page ready but never asks to be shown; only the reveal fallback can show such a
// window.
constexpr std::string_view kNeverShows = "window.ready = true;";

// Points at the string_view's own characters without copying. The constants above are static, so
// the pointers stay valid.
const unsigned char* bytes(std::string_view text) {
    return reinterpret_cast<const unsigned char*>(text.data());
}

struct Window {
    std::filesystem::path dir;
    std::unique_ptr<ipc::AppState> app;
    std::unique_ptr<shell::Shell> shell;
    std::unique_ptr<ipc::Dispatcher> dispatcher;
    std::vector<shell::EmbeddedAsset> assets;

    // `in`: a folder of an earlier window to start on again; a fresh one when not given.
    Window(const std::string& name, std::string_view script, unsigned fallback_ms,
           std::optional<std::filesystem::path> in = std::nullopt) {
        // Reusing `in` keeps the web view's data folder, which the storage test relies on.
        dir = in ? *in : fresh_dir(name);
        app = local_app_state(dir);
        assets = {{"/assets/app.js", bytes(script), script.size()}, {"/index.html", bytes(kIndex), kIndex.size()}};
        shell::ShellOptions options;
        options.config = shell::build_app_config(config::Deployment::defaults());
        options.data_dir = dir / "webview";
        options.cache_dir = dir / "webview-cache";
        options.assets = assets;
        // 0 disables the fallback, as the frames test notes. A positive delay reveals the window
        // by itself after that many milliseconds.
        options.reveal_fallback_ms = fallback_ms;
        auto created = shell::Shell::create(std::move(options));
        EXPECT_TRUE(created);
        shell = std::move(*created);
        dispatcher = std::make_unique<ipc::Dispatcher>(*app, shell.get(), shell->outbox());
        shell->set_dispatcher(dispatcher.get());
        shell->load_entry();
    }
    ~Window() {
        dispatcher.reset();
        shell.reset();
        pump_for(50ms);
    }

    GdkWindow* gdk() const { return gtk_widget_get_window(GTK_WIDGET(shell->gtk_window())); }

    // Where the user could see it: mapped, not transparent, and overlapping the screen.
    bool visible_to_user() const {
        if (!gdk() || !gdk_window_is_visible(gdk()))
            return false;
        if (gtk_widget_get_opacity(GTK_WIDGET(shell->gtk_window())) == 0.0)
            return false;
        int x = 0, y = 0;
        gdk_window_get_origin(gdk(), &x, &y);
        int w = gdk_window_get_width(gdk()), h = gdk_window_get_height(gdk());
        GdkDisplay* display = gdk_display_get_default();
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
            GdkRectangle m;
            gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &m);
            if (x + w > m.x && y + h > m.y && x < m.x + m.width && y < m.y + m.height)
                return true;
        }
        return false;
    }

    std::pair<int, int> size() const {
        int w = 0, h = 0;
        gtk_window_get_size(shell->gtk_window(), &w, &h);
        return {w, h};
    }
};

TEST(WindowStart, StaysOutOfSightUntilThePageCallsWindowShow) {
    VELMORA_REQUIRE_DISPLAY();
    Window window("hidden", kNeverShows, 0);
    ASSERT_TRUE(pump_until([&] {
        auto ready = run_js(window.shell->web_view(), "return window.ready === true");
        return ready && *ready == true;
    }));
    pump_for(300ms);
    EXPECT_FALSE(window.shell->revealed());
    EXPECT_FALSE(window.visible_to_user());

    auto shown = run_js(window.shell->web_view(), "return await window.__VELMORA_IPC__.invoke('window_show')");
    ASSERT_TRUE(shown) << shown.error().display();
    EXPECT_EQ(*shown, nullptr);
    ASSERT_TRUE(pump_until([&] { return window.visible_to_user(); }, 20s));
    // 1180x720 is the size the shell opens at.
    EXPECT_EQ(window.size(), (std::pair{1180, 720}));

    // Centred on the monitor's work area.
    GdkRectangle area;
    gdk_monitor_get_workarea(gdk_display_get_primary_monitor(gdk_display_get_default())
                                 ?: gdk_display_get_monitor(gdk_display_get_default(), 0),
                             &area);
    int x = 0, y = 0;
    ASSERT_TRUE(pump_until(
        [&] {
            gdk_window_get_origin(window.gdk(), &x, &y);
            // Polled, because the window manager may place the window after it is mapped. On a
            // 1920-wide work area at x 0, the expected x is (1920 - 1180) / 2 = 370.
            return x == area.x + (area.width - 1180) / 2;
        },
        20s));
    EXPECT_EQ(y, area.y + (area.height - 720) / 2);
}

TEST(WindowStart, CannotBeMadeSmallerThanItsMinimum) {
    VELMORA_REQUIRE_DISPLAY();
    Window window("minimum", kShowAfterFrames, 0);
    ASSERT_TRUE(pump_until([&] { return window.shell->revealed(); }));
    // 800x500 is below the minimum, so the window is expected to end at 1000x640.
    gtk_window_resize(window.shell->gtk_window(), 800, 500);
    // The result is ignored; the exact size is checked right after.
    pump_until([&] { return window.size() != std::pair{1180, 720}; }, 20s);
    auto [w, h] = window.size();
    EXPECT_EQ(w, 1000);
    EXPECT_EQ(h, 640);

    // Window managers enforce the same limit from the window's size hints.
    EXPECT_EQ(wm_min_size(window.gdk()), (std::pair{1000, 640}));

    gtk_window_resize(window.shell->gtk_window(), 1300, 800);
    pump_until([&] { return window.size() == std::pair{1300, 800}; }, 20s);
    EXPECT_EQ(window.size(), (std::pair{1300, 800}));
}

TEST(WindowStart, ThePageGetsAnimationFramesWhileTheWindowIsHidden) {
    VELMORA_REQUIRE_DISPLAY();
    // No fallback: only the page's own window_show after two frames can reveal the window.
    Window window("frames", kShowAfterFrames, 0);
    EXPECT_TRUE(pump_until([&] { return window.shell->revealed(); }, 40s));
    EXPECT_TRUE(pump_until([&] { return window.visible_to_user(); }, 20s));
}

TEST(WindowStart, ShowsAWindowWhosePageNeverAsksAfterTheFallbackDelayAndLogsIt) {
    VELMORA_REQUIRE_DISPLAY();
    auto logs = fresh_dir("fallback-logs");
    log::Options capture;
    capture.logs_dir = logs;
    capture.log_starting = false;
    log::install(std::move(capture));
    {
        Window window("fallback", kNeverShows, 200);
        EXPECT_TRUE(pump_until([&] { return window.shell->revealed(); }, 40s));
    }
    // Replaced rather than uninstalled: a replaced logger is kept reachable.
    log::Options quiet;
    quiet.logs_dir = logs;
    quiet.filter = *log::Filter::parse("off");
    quiet.log_starting = false;
    log::install(std::move(quiet));
    std::string text;
    // Every file in the folder is read, so the check does not depend on how the log file is named.
    for (const auto& entry : std::filesystem::directory_iterator(logs)) {
        std::ifstream in(entry.path());
        text.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    EXPECT_NE(text.find(" WARN velmora_lib::shell: the page did not show the window; showing it now after_ms=200\n"),
              std::string::npos)
        << text;
}

TEST(WindowCommands, MaterialIsNoneAndProgressFollowsTheCommand) {
    VELMORA_REQUIRE_DISPLAY();
    Window window("commands", kShowAfterFrames, 0);
    ASSERT_TRUE(pump_until([&] { return window.shell->revealed(); }));
    auto material = run_js(window.shell->web_view(), "return await window.__VELMORA_IPC__.invoke('window_material')");
    ASSERT_TRUE(material);
    EXPECT_EQ(*material, "none");
    // 0.255 must become 26, so the fraction is rounded to a percentage rather than cut down to 25.
    auto progress = run_js(window.shell->web_view(),
                           "return await window.__VELMORA_IPC__.invoke('window_set_progress', {fraction: 0.255})");
    ASSERT_TRUE(progress) << progress.error().display();
    ASSERT_TRUE(window.shell->last_progress());
    EXPECT_EQ(window.shell->last_progress()->first, ipc::TaskbarProgressState::Normal);
    EXPECT_EQ(window.shell->last_progress()->second, 26u);
    // The shell's own drag and maximise services are granted to the window.
    for (const char* name : {"plugin:window|start_dragging", "plugin:window|is_maximized"}) {
        auto answer =
            run_js(window.shell->web_view(), std::string("return await window.__VELMORA_IPC__.invoke('") + name + "')");
        EXPECT_TRUE(answer) << name << ": " << (answer ? "" : answer.error().display());
    }
}

TEST(WindowCommands, WindowCloseEndsTheLoopWithCodeZero) {
    VELMORA_REQUIRE_DISPLAY();
    Window window("close", kShowAfterFrames, 0);
    ASSERT_TRUE(pump_until([&] { return window.shell->revealed(); }));
    ASSERT_TRUE(run_js(window.shell->web_view(),
                       "setTimeout(() => window.__VELMORA_IPC__.invoke('window_close'), 50); return null"));
    struct Guard {
        shell::Shell* shell;
        bool timed_out = false;
    } guard{window.shell.get()};
    // A 30 s watchdog calls request_exit, so run() returns even when window_close never arrives.
    guint source = g_timeout_add_seconds(
        30,
        +[](gpointer data) -> gboolean {
            auto* g = static_cast<Guard*>(data);
            g->timed_out = true;
            g->shell->request_exit();
            return G_SOURCE_REMOVE;
        },
        &guard);
    EXPECT_EQ(window.shell->run(), 0);
    EXPECT_FALSE(guard.timed_out) << "window_close did not end the loop";
    // The source is removed only if it is still pending; after firing it already removed itself.
    if (!guard.timed_out)
        g_source_remove(source);
}

TEST(WindowStorage, ThePagesStoredValuesSurviveARestart) {
    VELMORA_REQUIRE_DISPLAY();
    auto ready = [](Window& w) {
        return pump_until([&] {
            auto r = run_js(w.shell->web_view(), "return window.ready === true");
            return r && *r == true;
        });
    };
    const auto dir = fresh_dir("storage");
    {
        // The first window is destroyed at the end of this block, before the second one opens on
        // the same folder.
        Window first("storage", kNeverShows, 0, dir);
        ASSERT_TRUE(ready(first));
        ASSERT_TRUE(run_js(first.shell->web_view(), "localStorage.setItem('velmora.locale', 'en'); return null"));
    }
    Window second("storage", kNeverShows, 0, dir);
    ASSERT_TRUE(ready(second));
    EXPECT_EQ(*run_js(second.shell->web_view(), "return localStorage.getItem('velmora.locale')"), "en");
}

} // namespace
} // namespace velmora::test
