// The real window with the interface built into the program, against the real command dispatcher. Every outside
// address points at a closed loopback port, so the interface's first reads fail soft and quickly.
#include <gtest/gtest.h>

#include <set>

#include "gtk_support.hpp"
#include "ipc/outbox.hpp"
#include "net/http_client.hpp"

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

TEST(InterfaceWindow, TheInterfaceRevealsTheWindowAndTheScreenshotShowsThePage) {
    VELMORA_REQUIRE_DISPLAY();
    auto dir = fresh_dir("interface");
    auto app = local_app_state(dir);
    app->deployment = loopback_deployment();
    auto http = net::build_http_client(app->deployment);
    ASSERT_TRUE(http) << http.error().display();
    app->http = *http;

    shell::ShellOptions options;
    options.config = shell::build_app_config(app->deployment);
    options.data_dir = dir / "webview";
    options.cache_dir = dir / "webview-cache";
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

} // namespace
} // namespace velmora::test
