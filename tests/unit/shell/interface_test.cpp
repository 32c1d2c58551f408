// The real window with the interface built into the program, against the real command dispatcher. Every outside
// address points at a closed loopback port, so the interface's first reads fail soft and quickly.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fstream>
#include <set>
#include <thread>

#include "gtk_support.hpp"
#include "ipc/outbox.hpp"
#include "net/http_client.hpp"
#include "shell/painting.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

config::Deployment loopback_deployment() {
    auto deployment = config::Deployment::defaults();
    const std::string closed = "https://127.0.0.1:1";
    deployment.site_base_url = closed;
    deployment.default_server_address = "127.0.0.1:1";
    deployment.log_paste_url = closed;
    deployment.discord_cdn_base_url = closed;
    deployment.modrinth_api_base_url = closed;
    deployment.azul_api_base_url = closed;
    deployment.adoptium_api_base_url = closed;
    deployment.maven_repository_url = closed;
    deployment.updater_endpoint = closed + "/launcher-releases/updater/{{target}}/{{arch}}/{{current_version}}";
    return deployment;
}

// The app and the window's options with every outside address on the closed loopback port, data beneath `dir`.
void point_at_loopback(ipc::AppState& app, shell::ShellOptions& options, const std::filesystem::path& dir) {
    app.deployment = loopback_deployment();
    auto http = net::build_http_client(app.deployment);
    ASSERT_TRUE(http) << http.error().display();
    app.http = *http;
    options.config = shell::build_app_config(app.deployment);
    options.data_dir = dir / "webview";
    options.cache_dir = dir / "webview-cache";
}

TEST(InterfaceWindow, TheInterfaceRevealsTheWindowAndTheScreenshotShowsThePage) {
    VELMORA_REQUIRE_DISPLAY();
    auto dir = fresh_dir("interface");
    auto app = local_app_state(dir);
    shell::ShellOptions options;
    ASSERT_NO_FATAL_FAILURE(point_at_loopback(*app, options, dir));
    options.reveal_fallback_ms = 0; // only the page itself may show the window
    options.opener = std::make_shared<RecordingOpener>();
    auto created = shell::Shell::create(std::move(options));
    ASSERT_TRUE(created) << created.error().display();
    auto window = std::move(*created);
    app->events = std::make_shared<ipc::OutboxEventSink>(window->outbox());
    auto dispatcher = std::make_unique<ipc::Dispatcher>(*app, window.get(), window->outbox());
    window->set_dispatcher(dispatcher.get());
    window->load_entry();

    ASSERT_TRUE(pump_until([&] { return window->revealed(); }, 60s)) << "the page never called window_show";
    if (!shell::embedded_assets_are_fallback()) {
        // The frame is up once the store has its first reads and the brand reveal has played.
        ASSERT_TRUE(pump_until(
            [&] {
                auto up = run_js(window->web_view(),
                                 "return document.querySelectorAll('.launcher-nav button').length === 5 && "
                                 "!document.documentElement.classList.contains('brand-reveal-active') && "
                                 "!document.querySelector('.launcher-account').disabled");
                return up && *up == true;
            },
            60s));
        EXPECT_EQ(*run_js(window->web_view(), "return window.__VELMORA_IPC__ !== undefined"), true);
    }
    pump_for(500ms); // the last frame reaches the screen

    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->gtk_window()));
    ASSERT_NE(gdk, nullptr);
    int width = gdk_window_get_width(gdk), height = gdk_window_get_height(gdk);
    EXPECT_EQ(width, 1180);
    EXPECT_EQ(height, 720);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, width, height);
    ASSERT_NE(shot, nullptr);
    // Kept in the test's own folder for a look when the checks below fail.
    auto path = dir / "window-1180x720.png";
    GError* error = nullptr;
    EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", &error, nullptr)) << (error ? error->message : "");
    if (error)
        g_error_free(error);

    // A drawn page, not an empty or black window: many colours, and a dark frame.
    std::set<std::uint32_t> colours;
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    std::uint64_t brightness = 0;
    for (int y = 0; y < height; y += 4) {
        for (int x = 0; x < width; x += 4) {
            const guchar* p = pixels + y * stride + x * channels;
            colours.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
            brightness += p[0] + p[1] + p[2];
        }
    }
    g_object_unref(shot);
    auto samples = static_cast<std::uint64_t>(((height + 3) / 4) * ((width + 3) / 4));
    EXPECT_GT(colours.size(), 50u) << "see " << path;
    EXPECT_GT(brightness / samples, 3u * 4u) << "the window is black; see " << path;
    EXPECT_LT(brightness / samples, 3u * 128u) << "the frame is not dark; see " << path;

    dispatcher.reset();
    window.reset();
    pump_for(50ms);
}

// The interface in the real window with the shell's own line bound (4 MiB), up and idle.
class InterfaceFlood : public ::testing::Test {
protected:
    std::unique_ptr<ipc::AppState> app;
    std::unique_ptr<shell::Shell> window;
    std::unique_ptr<ipc::Dispatcher> dispatcher;
    std::filesystem::path dir;

    void SetUp() override {
        VELMORA_REQUIRE_DISPLAY();
        if (shell::embedded_assets_are_fallback())
            GTEST_FAIL() << "the interface is not built into the program (ui/dist was missing at build time)";
        dir = fresh_dir("interface-flood");
        app = local_app_state(dir);
        shell::ShellOptions options;
        ASSERT_NO_FATAL_FAILURE(point_at_loopback(*app, options, dir));
        options.opener = std::make_shared<RecordingOpener>();
        // Painted as the launcher paints on this machine (without a GPU: on the CPU, no composited layers).
        options.composite_layers = shell::choose_painting();
        auto created = shell::Shell::create(std::move(options));
        ASSERT_TRUE(created) << created.error().display();
        window = std::move(*created);
        app->events = std::make_shared<ipc::OutboxEventSink>(window->outbox());
        dispatcher = std::make_unique<ipc::Dispatcher>(*app, window.get(), window->outbox());
        window->set_dispatcher(dispatcher.get());
        window->load_entry();
        ASSERT_TRUE(pump_until(
            [&] {
                auto up = js("return document.querySelectorAll('.launcher-nav button').length === 5 && "
                             "!document.documentElement.classList.contains('brand-reveal-active') && "
                             "!document.querySelector('.launcher-account').disabled");
                return up && *up == true;
            },
            60s));
    }
    void TearDown() override {
        dispatcher.reset();
        window.reset();
        pump_for(50ms);
    }

    Result<json::Value> js(const std::string& body) { return run_js(window->web_view(), body); }
    // The texts of the log panel's lines, top to bottom.
    std::vector<std::string> panel_lines() {
        auto lines = js(R"(return [...document.querySelectorAll('section[aria-label="Log"] .launcher-log-line')]
                               .map((line) => line.textContent))");
        EXPECT_TRUE(lines) << lines.error().display();
        std::vector<std::string> out;
        if (lines)
            for (const auto& line : *lines)
                out.push_back(line.get<std::string>());
        return out;
    }
};

std::string flood_line(int i) {
    auto line = fmt::format("game line {}", i);
    line.resize(200, '.');
    return line;
}

// The lines a drop notice stands for, or 0 for any other line.
std::uint64_t notice_count(const std::string& line) {
    constexpr std::string_view head = "[Velmora] ";
    if (!line.starts_with(head))
        return 0;
    const auto digits = line.find_first_not_of("0123456789", head.size());
    if (digits == head.size() || digits == std::string::npos)
        return 0;
    const auto count = std::stoull(line.substr(head.size(), digits - head.size()));
    return line == ipc::dropped_lines_text(count) ? count : 0;
}

TEST_F(InterfaceFlood, AfterAFloodThatDroppedLinesTheLogPanelStillSaysHowManyWereDropped) {
    // A game runs, and the player has the log panel open.
    ASSERT_TRUE(app->events->emit("launch://progress", *json::parse_strict(R"({"phase":"running","messageKey":null,
        "messageArgs":[],"fraction":null,"transferredBytes":null,"totalBytes":null,"bytesPerSecond":null})")));
    // The header's log toggle, in either language.
    ASSERT_TRUE(js("document.querySelector('.launcher-header button[aria-label=\"Logs\"], "
                   ".launcher-header button[aria-label=\"Логи\"]').click()"));
    ASSERT_TRUE(pump_until([&] {
        auto open = js(R"(return document.querySelector('section[aria-label="Log"]') !== null)");
        return open && *open == true;
    }));

    // The game prints what reads as a notice of 1,000 dropped lines: a line like any other, which the floods push out.
    const std::string worded = ipc::dropped_lines_text(1000);
    ASSERT_TRUE(app->events->emit("game://log", json::Value(worded)));
    ASSERT_TRUE(pump_until([&] {
        const auto lines = panel_lines();
        return !lines.empty() && lines.back() == worded;
    }));
    // Two floods, each far more than the shell lets wait for the page (the page takes nothing while it is posted).
    int posted = 0;
    for (int flood = 1; flood <= 2; ++flood) {
        std::jthread game([&] {
            for (int k = 0; k < 60'000; ++k)
                app->events->emit("game://log", json::Value(flood_line(posted++)));
            if (flood == 2)
                app->events->emit("game://exit", json::Value(0));
        });
        game.join();
        // The newest line is never dropped: once it is in the panel, all that waited has reached the page.
        const std::string newest = flood_line(posted - 1);
        ASSERT_TRUE(pump_until(
            [&] {
                auto last =
                    js(R"(const lines = document.querySelectorAll('section[aria-label="Log"] .launcher-log-line');
                                  return lines.length ? lines[lines.length - 1].textContent : null)");
                return last && *last == json::Value(newest);
            },
            120s))
            << "flood " << flood;
        ASSERT_GT(window->dropped_lines(), 0u);
        // The panel keeps its newest lines; the notices among what it let go still count, and all of them together
        // say how many lines were dropped.
        std::uint64_t told = 0;
        int notices = 0;
        for (const auto& line : panel_lines())
            if (auto count = notice_count(line)) {
                told += count;
                ++notices;
            }
        EXPECT_GE(notices, 1) << "flood " << flood;
        EXPECT_EQ(told, window->dropped_lines()) << "flood " << flood;
    }
    // The next game, with the panel still open, starts its count again.
    auto pinned = [&] {
        auto shown = js(R"(return document.querySelector('section[aria-label="Log"] .launcher-log-dropped') !== null)");
        return shown && *shown == true;
    };
    EXPECT_TRUE(pinned());
    ASSERT_TRUE(app->events->emit("launch://progress", *json::parse_strict(R"({"phase":"startingGame","messageKey":null,
        "messageArgs":[],"fraction":null,"transferredBytes":null,"totalBytes":null,"bytesPerSecond":null})")));
    EXPECT_TRUE(pump_until([&] { return !pinned(); })) << "the last game's count stayed";
}

// Every opening of the panel shows the log's last line, with lines that wrap (the fault showed from the second opening
// on, under GDK_SCALE=2 and painting on the CPU: run this with GDK_SCALE=2 to see the scale the player had).
TEST_F(InterfaceFlood, TheLogPanelOpensAtTheLastLineOfTheLauncherLog) {
    {
        std::ofstream log(app->paths.logs / "velmora.log.2026-12-16");
        for (int i = 0; i < 1200; ++i) {
            log << fmt::format("2026-12-16T07:{:02}:{:02}.481937Z INFO velmora_lib::sync::modpack: line {}", i % 60,
                               i % 60, i);
            if (i % 3 == 0)
                for (int k = 0; k <= i % 7; ++k)
                    log << " checked a file of the modpack against its manifest;";
            log << '\n';
        }
        log << "2026-12-16T07:59:59.481937Z INFO velmora_lib::sync::modpack: the last line\n";
    }
    for (int opening = 1; opening <= 5; ++opening) {
        ASSERT_TRUE(js("document.querySelector('.launcher-header button[aria-label=\"Logs\"], "
                       ".launcher-header button[aria-label=\"Логи\"]').click()"));
        ASSERT_TRUE(pump_until([&] {
            auto last = js(R"(const lines = document.querySelectorAll('section[aria-label="Log"] .launcher-log-line');
                              return lines.length ? lines[lines.length - 1].textContent : null)");
            return last && last->is_string() && last->get<std::string>().ends_with("the last line");
        }));
        auto seen = js(R"(
            for (let i = 0; i < 6; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
            const list = document.querySelector('section[aria-label="Log"] .launcher-log-lines');
            const lines = list.querySelectorAll('.launcher-log-line');
            const last = lines[lines.length - 1].getBoundingClientRect();
            return {below: last.bottom - list.getBoundingClientRect().bottom, ratio: devicePixelRatio,
                    top: list.scrollTop, height: list.scrollHeight, view: list.clientHeight};)");
        ASSERT_TRUE(seen) << seen.error().display();
        EXPECT_LE((*seen)["below"].get<double>(), 0.0) << "opening " << opening << ": " << seen->dump();
        ASSERT_TRUE(js("document.querySelector('section[aria-label=\"Log\"] button[aria-label=\"Close\"]').click()"));
        ASSERT_TRUE(pump_until([&] {
            auto open = js(R"(return document.querySelector('section[aria-label="Log"]') !== null)");
            return open && *open == false;
        }));
    }
}

} // namespace
} // namespace velmora::test
