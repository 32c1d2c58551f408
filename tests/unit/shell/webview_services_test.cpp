// The web view's services in the real window: the site's images under the back end's extra CA, the clipboard read
// back from the X server by xclip, and page switches under the work-arounds players set for their graphics drivers.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <fmt/format.h>

#include "gtk_support.hpp"
#include "header_ink.hpp"
#include "ipc/outbox.hpp"
#include "net/http_client.hpp"
#include "net/support.hpp"
#include "x11_keys.hpp"
#include "xprobe.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using net::testing::TestPki;
using net::testing::TestServer;

// Encodes a solid image as PNG bytes. gdk_pixbuf_fill takes 0xRRGGBBAA, so 0x3366ccff gives every
// pixel r=0x33 g=0x66 b=0xcc with full alpha.
std::string png_bytes(int width, int height, std::uint32_t rgba) {
    GdkPixbuf* pixbuf = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, width, height);
    gdk_pixbuf_fill(pixbuf, rgba);
    gchar* buffer = nullptr;
    gsize size = 0;
    EXPECT_TRUE(gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr));
    std::string bytes(buffer, size);
    g_free(buffer);
    g_object_unref(pixbuf);
    return bytes;
}

// Size and first pixel of a PNG image.
std::string png_picture(const std::string& bytes) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    // Stays as this text whenever writing or closing fails, so two undecodable inputs compare
    // equal.
    std::string picture = "undecodable";
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
        GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
        const guchar* p = gdk_pixbuf_get_pixels(pixbuf);
        picture = fmt::format("{}x{} #{:02x}{:02x}{:02x}", gdk_pixbuf_get_width(pixbuf), gdk_pixbuf_get_height(pixbuf),
                              p[0], p[1], p[2]);
    } else {
        gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    return picture;
}

// Creates the missing parent folders first, so a file can be seeded deep inside a fresh test
// folder.
void write_file(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    velmora::testing::write_text(path, bytes);
}

// What the X clipboard holds as `target`, read by xclip (another X client) while this loop serves the window.
std::optional<std::string> x_clipboard(const char* target) {
    GError* error = nullptr;
    // stderr is discarded and only stdout is piped. A missing selection or target makes xclip exit
    // non-zero, and the callback turns that into nullopt.
    GSubprocess* process = g_subprocess_new(
        static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE | G_SUBPROCESS_FLAGS_STDERR_SILENCE), &error,
        "xclip", "-o", "-selection", "clipboard", "-t", target, nullptr);
    if (!process) {
        ADD_FAILURE() << "xclip could not be started (scripts/setup installs it): " << error->message;
        g_error_free(error);
        return std::nullopt;
    }
    struct Out {
        bool done = false;
        bool ok = false;
        std::string text;
    };
    // Shared with the callback, which comes after a wait that gave up too (once the killed xclip's pipe closes).
    auto out = std::make_shared<Out>();
    // The heap copy of the shared_ptr is released by the callback's unique_ptr. Because of that,
    // Out stays alive even if this function has already returned after a timeout.
    g_subprocess_communicate_async(
        process, nullptr, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::shared_ptr<Out>> held(static_cast<std::shared_ptr<Out>*>(data));
            Out& o = **held;
            GBytes* bytes = nullptr;
            auto* process = G_SUBPROCESS(source);
            // Text counts only if the pipe was read, the process exited normally and its status is
            // 0. An empty clipboard that xclip reports as success still yields an empty string.
            if (g_subprocess_communicate_finish(process, result, &bytes, nullptr, nullptr) && bytes &&
                g_subprocess_get_if_exited(process) && g_subprocess_get_exit_status(process) == 0) {
                gsize size = 0;
                const auto* chars = static_cast<const char*>(g_bytes_get_data(bytes, &size));
                o.text.assign(chars, size);
                o.ok = true;
            }
            if (bytes)
                g_bytes_unref(bytes);
            o.done = true;
        },
        new std::shared_ptr<Out>(out));
    // The loop must keep being pumped while waiting, because this process's own window is the one
    // answering xclip's request for the selection.
    pump_until([&] { return out->done; }, 20s);
    // Kills xclip after 20 s. Its callback still runs later, once the pipe closes, and only
    // touches the shared Out.
    if (!out->done)
        g_subprocess_force_exit(process);
    g_object_unref(process);
    return out->ok ? std::optional<std::string>(out->text) : std::nullopt;
}

// Starts a fresh xclip on every poll, for up to 40 s. This tolerates a copy that lands late, or an
// earlier value still being held.
bool clipboard_becomes(const char* target, const std::string& wanted) {
    return pump_until(
        [&] {
            auto held = x_clipboard(target);
            return held && *held == wanted;
        },
        40s);
}

// Points every outside service at port 1 on the loopback address, where no test server listens. A
// test then opens only the services it overrides.
config::Deployment loopback_deployment() {
    auto deployment = config::Deployment::defaults();
    const std::string closed = "https://127.0.0.1:1";
    for (auto* url : {&deployment.site_base_url, &deployment.log_paste_url, &deployment.discord_cdn_base_url,
                      &deployment.modrinth_api_base_url, &deployment.azul_api_base_url,
                      &deployment.adoptium_api_base_url, &deployment.maven_repository_url})
        *url = closed;
    deployment.default_server_address = "127.0.0.1:1";
    // The {{...}} placeholders are left as literal text for the updater to fill in.
    deployment.updater_endpoint = closed + "/launcher-releases/updater/{{target}}/{{arch}}/{{current_version}}";
    return deployment;
}

// The launcher's window over the real command dispatcher, with its own folders.
struct Window {
    std::unique_ptr<ipc::AppState> app;
    std::unique_ptr<shell::Shell> shell;
    std::unique_ptr<ipc::Dispatcher> dispatcher;

    // The dispatcher holds the shell's pointer and outbox, so it goes first. The short pump then
    // lets callbacks already queued for the destroyed objects run out.
    ~Window() {
        dispatcher.reset();
        shell.reset();
        pump_for(50ms);
    }
    WebKitWebView* view() const { return shell->web_view(); }
    Result<json::Value> js(const std::string& body) const { return run_js(view(), body); }
    // Wraps the JavaScript condition in Boolean(...) and retries until it is strictly true or the
    // limit passes. A script error counts as not yet.
    bool holds(const std::string& condition, std::chrono::milliseconds limit = 30s) const {
        return pump_until(
            [&] {
                auto value = js("return Boolean(" + condition + ")");
                return value && *value == true;
            },
            limit);
    }
};

// Returns nullptr after recording a failure, so callers must ASSERT on the result. `prepare` runs
// before the shell exists, so files it seeds are already on disk when the page first asks for
// them.
std::unique_ptr<Window> open_window(const std::filesystem::path& dir, config::Deployment deployment,
                                    const std::function<void(ipc::AppState&)>& prepare = {}) {
    auto window = std::make_unique<Window>();
    window->app = local_app_state(dir);
    window->app->deployment = std::move(deployment);
    auto http = net::build_http_client(window->app->deployment);
    EXPECT_TRUE(http) << http.error().display();
    if (!http)
        return nullptr;
    window->app->http = *http;
    if (prepare)
        prepare(*window->app);

    shell::ShellOptions options;
    options.config = shell::build_app_config(window->app->deployment);
    options.data_dir = dir / "webview";
    options.cache_dir = dir / "webview-cache";
    options.opener = std::make_shared<RecordingOpener>();
    auto created = shell::Shell::create(std::move(options));
    EXPECT_TRUE(created) << created.error().display();
    if (!created)
        return nullptr;
    window->shell = std::move(*created);
    // Events emitted by the back end go through the shell's outbox to the page.
    window->app->events = std::make_shared<ipc::OutboxEventSink>(window->shell->outbox());
    window->dispatcher = std::make_unique<ipc::Dispatcher>(*window->app, window->shell.get(), window->shell->outbox());
    // The dispatcher is attached before load_entry, so it is in place before the page's script
    // runs.
    window->shell->set_dispatcher(window->dispatcher.get());
    window->shell->load_entry();
    // Waits up to 60 s for the page to reveal the window itself, which proves the interface
    // booted.
    EXPECT_TRUE(pump_until([&] { return window->shell->revealed(); }, 60s)) << "the page never called window_show";
    return window;
}

class WebViewServices : public ::testing::Test {
protected:
    // GTEST_FAIL returns from SetUp, so the test body is skipped once a check has failed.
    void SetUp() override {
        // These checks stand for the real window: without one they fail rather than pass unseen.
        if (!display_ready())
            GTEST_FAIL() << "DISPLAY is not set (or cannot be opened): the web view services need an X server";
        if (shell::embedded_assets_are_fallback())
            GTEST_FAIL() << "the interface is not built into the program (ui/dist is missing)";
    }
};

TEST_F(WebViewServices, TheSitesImagesLoadUnderTheBackEndsCaForTheSitesHostOnly) {
    const std::string png = png_bytes(16, 12, 0x3366ccff);
    // Both servers return the same bytes, so any difference in the result comes from certificate
    // trust alone.
    auto serve_png = [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(png, "image/png");
    };
    TestServer site;
    site.get("/face.png", serve_png);
    site.start();
    TestServer stranger(/*use_other_ca=*/true);
    stranger.get("/face.png", serve_png);
    stranger.start();

    auto deployment = loopback_deployment();
    deployment.site_base_url = site.origin();
    // Adds the test CA for the back end; the site host is the only one it is meant to cover for
    // the web view.
    deployment.ca_file = TestPki::get().ca_pem.string();
    auto window = open_window(fresh_dir("trust"), deployment);
    ASSERT_TRUE(window);

    // Width of the image once loaded, 0 when it failed.
    auto loaded_width = [&](const std::string& url) {
        auto width = window->js("return await new Promise((done) => { const image = new Image(); "
                                "image.onload = () => done(image.naturalWidth); image.onerror = () => done(0); "
                                "image.src = " +
                                json::Value(url).dump() + "; });");
        EXPECT_TRUE(width) << width.error().display();
        return width ? width->get<int>() : -1;
    };
    EXPECT_EQ(loaded_width(site.url("/face.png")), 16) << "the site's image did not load";
    // The same host with a certificate of another authority, and the site's own server under another host name its
    // certificate also names: both refused.
    EXPECT_EQ(loaded_width(stranger.url("/face.png")), 0);
    // Same server, same certificate, but a host other than site_base_url's, so the extra CA must
    // not be applied.
    EXPECT_EQ(loaded_width("https://localhost:" + std::to_string(site.port()) + "/face.png"), 0);
}

TEST_F(WebViewServices, ASiteThatIsDownAtStartDoesNotHoldThePageBack) {
    // Port 1 refuses the connection, yet open_window still demands a reveal within 60 s.
    auto deployment = loopback_deployment(); // the site's port is closed
    deployment.ca_file = TestPki::get().ca_pem.string();
    auto window = open_window(fresh_dir("trust-down"), deployment);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->shell->revealed());
}

TEST_F(WebViewServices, EveryCopyOfTheScreensLandsOnTheXClipboard) {
    // The paste server returns this link as its upload result. The copy is expected to put exactly
    // this link on the clipboard.
    const std::string link = "https://paste.example/velmora-7f3a";
    TestServer paste;
    paste.post("/1/log", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(json::Value{{"success", true}, {"url", link}}.dump(), "application/json");
    });
    paste.start();
    auto deployment = loopback_deployment();
    deployment.log_paste_url = paste.url("/1/log");
    deployment.ca_file = TestPki::get().ca_pem.string();
    const std::string shot = png_bytes(320, 180, 0xd02090ff);
    auto window = open_window(fresh_dir("clipboard"), deployment, [&](ipc::AppState& app) {
        // Seeds one log file for the log panel and one screenshot for the screenshots page before
        // the window opens.
        write_file(app.paths.logs / "velmora.log.2026-12-14", "INFO velmora starting\n");
        write_file(app.paths.game_data / "screenshots" / "2026-12-14_20.00.00.png", shot);
    });
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->holds("document.querySelector('.daily-server-players')")) << "the launch page never showed";

    // Clicks come from scripts here: no user gesture helps the copies along.
    ASSERT_TRUE(window->js("document.querySelector('.daily-server-players').click()"));
    // The server address copied is the loopback deployment's default_server_address.
    EXPECT_TRUE(clipboard_becomes("UTF8_STRING", "127.0.0.1:1")) << "the server address was not copied";

    ASSERT_TRUE(window->js("document.querySelector('.launcher-tools button[aria-pressed]').click()"));
    ASSERT_TRUE(window->holds("document.querySelector('section[aria-label=\"Log\"] button[title]')"));
    ASSERT_TRUE(window->js("document.querySelector('section[aria-label=\"Log\"] button[title]').click()"));
    EXPECT_TRUE(clipboard_becomes("UTF8_STRING", link)) << "the log link was not copied";
    // Exactly one upload is expected; a retry or a second upload would show here.
    EXPECT_EQ(paste.request_count(), 1u);

    // The fourth navigation button; the wait below is for a copy button in either of the two title
    // spellings.
    ASSERT_TRUE(window->js("document.querySelectorAll('.launcher-nav button')[3].click()"));
    ASSERT_TRUE(window->holds("document.querySelector('button[title=\"Копировать\"], button[title=\"Copy\"]')"));
    ASSERT_TRUE(window->js("document.querySelector('button[title=\"Копировать\"], button[title=\"Copy\"]').click()"));
    // The web view hands the image on re-encoded: the same picture, not the same bytes.
    std::optional<std::string> image;
    // Polls the image/png target on its own; the first successful read ends the wait.
    pump_until(
        [&] {
            image = x_clipboard("image/png");
            return image.has_value();
        },
        20s);
    ASSERT_TRUE(image) << "no PNG image on the clipboard";
    // 320x180 filled with 0xd02090ff compares as "320x180 #d02090". Matching on size and first
    // pixel tolerates the re-encoded bytes.
    EXPECT_EQ(png_picture(*image), png_picture(shot)) << "the clipboard's image is not the screenshot";
}

TEST_F(WebViewServices, TheLogPanelCountsOnlyTheBackEndsNoticesAndSharingKeepsItsLastLineInView) {
    const std::string link = "https://paste.example/velmora-5e1f";
    TestServer paste;
    paste.post("/1/log", [&](const httplib::Request&, httplib::Response& response) {
        response.set_content(json::Value{{"success", true}, {"url", link}}.dump(), "application/json");
    });
    paste.start();
    auto deployment = loopback_deployment();
    deployment.log_paste_url = paste.url("/1/log");
    deployment.ca_file = TestPki::get().ca_pem.string();
    const auto dir = fresh_dir("log-share");
    auto window = open_window(dir, deployment, [&](ipc::AppState& app) {
        write_file(app.paths.logs / "velmora.log.2026-12-16", "INFO velmora starting\n");
    });
    ASSERT_TRUE(window);
    ASSERT_TRUE(window->holds("document.querySelector('.daily-server-players')")) << "the launch page never showed";
    // Emitting through the AppState's sink sends messages down the same outbox path the back end
    // uses.
    auto& events = *window->app->events;
    // Moves the launch state to running first, before any game lines are sent.
    for (const char* phase : {"startingGame", "running"})
        ASSERT_TRUE(events.emit("launch://progress", json::Value{{"phase", phase},
                                                                 {"messageKey", nullptr},
                                                                 {"messageArgs", json::Value::array()},
                                                                 {"fraction", nullptr},
                                                                 {"transferredBytes", nullptr},
                                                                 {"totalBytes", nullptr},
                                                                 {"bytesPerSecond", nullptr}}));
    ASSERT_TRUE(window->js("document.querySelector('.launcher-tools button[aria-pressed]').click()"));
    ASSERT_TRUE(window->holds("document.querySelector('section[aria-label=\"Log\"]')"));
    // Retries until the panel's last line equals `text`. JSON-dumping the text makes it a valid
    // JavaScript string literal.
    const auto last_line_is = [&](const std::string& text) {
        return window->holds("[...document.querySelectorAll('section[aria-label=\"Log\"] .launcher-log-line')].at(-1)"
                             "?.textContent === " +
                             json::Value(text).dump());
    };
    // The game prints what reads as a notice; then the back end's own notice, and enough lines after both that they
    // leave the panel's 1,000.
    const std::string worded =
        "[Velmora] 123456789012345678901234 lines of game output dropped: the log could not keep up";
    // A plain string whose wording mimics the notice. The panel must show it as an ordinary line.
    events.emit("game://log", json::Value(worded));
    ASSERT_TRUE(last_line_is(worded));
    // The structured notice for 7 lines is the one the panel is expected to pin.
    events.emit("game://log", ipc::dropped_lines_notice(7));
    ASSERT_TRUE(last_line_is(ipc::dropped_lines_text(7)));
    // 1,100 lines plus the later ones push both earlier entries out of the 1,000-line window.
    // After this, the pinned element can only come from the notice.
    for (int i = 0; i < 1100; ++i)
        events.emit("game://log", json::Value(fmt::format("game line {}", i)));
    // The fake notice again, this time inside the window. It must not replace what is pinned.
    events.emit("game://log", json::Value(worded));
    for (int i = 1100; i < 1103; ++i)
        events.emit("game://log", json::Value(fmt::format("game line {}", i)));
    ASSERT_TRUE(last_line_is("game line 1102"));
    // Yields null when nothing is pinned, so the comparison below fails with a readable value.
    auto pinned = window->js("return document.querySelector('section[aria-label=\"Log\"] .launcher-log-dropped')"
                             "?.textContent ?? null");
    ASSERT_TRUE(pinned) << pinned.error().display();
    EXPECT_EQ(*pinned, ipc::dropped_lines_text(7));

    ASSERT_TRUE(window->js("document.querySelector('section[aria-label=\"Log\"] button[title]').click()"));
    EXPECT_TRUE(clipboard_becomes("UTF8_STRING", link)) << "the log link was not copied";
    ASSERT_TRUE(window->holds("[...document.querySelectorAll('section[aria-label=\"Log\"] div')].some((row) => "
                              "row.textContent === " +
                              json::Value(link).dump() + ")"));
    // Four animation frames give the panel time to lay out and scroll after the link row is added.
    // A positive result is how far the last line's bottom lies below the list's bottom.
    auto seen = window->js(R"(
        for (let i = 0; i < 4; i++) await new Promise((resolve) => requestAnimationFrame(resolve));
        const list = document.querySelector('section[aria-label="Log"] .launcher-log-lines');
        const lines = list.querySelectorAll('.launcher-log-line');
        return lines[lines.length - 1].getBoundingClientRect().bottom - list.getBoundingClientRect().bottom;)");
    pump_for(300ms); // the last frame reaches the screen
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window->shell->gtk_window()));
    ASSERT_NE(gdk, nullptr);
    // The screenshot is saved before the position assertion, so a failing run leaves a picture of
    // the panel behind.
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    ASSERT_NE(shot, nullptr);
    const auto path = dir / "log-panel-shared.png";
    EXPECT_TRUE(gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr));
    g_object_unref(shot);
    ASSERT_TRUE(seen) << seen.error().display();
    EXPECT_LE(seen->get<double>(), 0.0) << "the last line is below the view after sharing; see " << path;
}

// ---- the launcher program under the common WebKitGTK work-arounds ----

constexpr int kScreenWidth = 1600, kScreenHeight = 900;

// Both of the child's output streams are discarded. On failure a default Child is returned after
// recording the error.
platform::Child spawn(const std::string& program, std::vector<std::string> args,
                      std::map<std::string, std::string> env) {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.stdout_mode = spec.stderr_mode = platform::ChildOutput::Null;
    auto child = xprobe::spawn_with_env(spec, env);
    EXPECT_TRUE(child) << program << ": " << child.error().display();
    return child ? std::move(*child) : platform::Child{};
}

// Where the screenshot's colour (magenta) shows: a tile, or the viewer's picture.
struct ShotArea {
    int pixels = 0;
    int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
    int centre_x() const { return (left + right) / 2; }
    int centre_y() const { return (top + bottom) / 2; }
};

// Samples every second column and row, so `pixels` is about a quarter of the true count. A pixel
// counts when red > 150, blue > 100 and green < 80. The seeded fill 0xe020c0 (224, 32, 192)
// passes.
ShotArea shot_area(const xprobe::Image& image) {
    ShotArea area;
    for (int y = 0; y < image.height; y += 2)
        for (int x = 0; x < image.width; x += 2) {
            const auto* p = image.at(x, y);
            if (p[0] > 150 && p[2] > 100 && p[1] < 80) {
                ++area.pixels;
                area.left = std::min(area.left, x);
                area.right = std::max(area.right, x);
                area.top = std::min(area.top, y);
                area.bottom = std::max(area.bottom, y);
            }
        }
    return area;
}

void save_screen(const xprobe::Image& screen, const std::filesystem::path& path) {
    // Wraps screen.rgb without copying, with 3 bytes per pixel and no destroy function. It is only
    // valid while `screen` lives, which is why it is unreferenced before returning.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(screen.rgb.data(), GDK_COLORSPACE_RGB, FALSE, 8, screen.width,
                                                 screen.height, screen.width * 3, nullptr, nullptr);
    gdk_pixbuf_save(pixbuf, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);
}

// Starts the real launcher and judges its screen: it runs beside the other window tests, out of the parallel run.
class RealWindowPageSwitch : public ::testing::TestWithParam<const char*> {};

TEST_P(RealWindowPageSwitch, TheLauncherStaysUpAndShowsTheScreenshotsPageAndItsViewer) {
    auto x = xprobe::XServer::start(kScreenWidth, kScreenHeight);
    ASSERT_TRUE(x) << x.error().display();
    // Openbox runs on the private X server; owning WM_S0 is how a window manager claims screen 0.
    auto wm = spawn("/usr/bin/openbox", {"--sm-disable"}, {{"DISPLAY", x->name()}});
    ASSERT_TRUE(x->wait_for_selection("WM_S0", 20s)) << "openbox did not start";

    std::string variable = GetParam();
    auto dir = fresh_dir("workaround-" + variable);
    // The screenshot is seeded in the folder layout the launcher uses under its home directory, as
    // a 1280x720 image in the colour shot_area looks for.
    write_file(dir / "home" / "roaming" / "Velmora" / "game data" / "screenshots" / "2026-12-14_20.00.00.png",
               png_bytes(1280, 720, 0xe020c0ff));
    auto env = xprobe::quiet_launcher_env((dir / "home").string(), x->name());
    // The one work-around variable under test is turned on for this run.
    env[variable] = "1";
    // Every window mapped, moved or gone from here on, and the launcher's drawing once its window is known.
    xprobe::Events events(x->display());
    auto launcher = spawn((std::filesystem::path(VELMORA_BINARY_DIR) / "velmora").string(), {}, env);
    std::optional<platform::ExitStatus> ended;
    // Polls without blocking, using a deadline of now. The first exit status seen is kept, so
    // later calls stay false and `ended` can be reported.
    auto running = [&] {
        if (!ended)
            if (auto polled = launcher.wait_until({}, std::chrono::steady_clock::now()); polled && *polled)
                ended = **polled;
        return !ended;
    };
    // Looks again at each notice of the X server until `done` holds; false when the launcher ended (its windows go
    // with it, which is a notice too) or after `limit`.
    auto wait_for = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done())
            if (!running() || !events.wait(deadline))
                return false;
        return true;
    };

    // Up and painted: the window is on screen, and the brand reveal is over (the header's labels are back).
    std::optional<xprobe::Sighting> seen;
    // The `|| !running()` lets a launcher exit pass this assert, so the next assert reports the
    // exit rather than a timeout.
    ASSERT_TRUE(wait_for(
                    [&] {
                        seen = xprobe::find_window(x->display(), "Velmora");
                        return seen && seen->on_screen(kScreenWidth, kScreenHeight);
                    },
                    90s) ||
                !running());
    ASSERT_TRUE(running()) << "the launcher ended before its window showed";
    // Drawing is watched only once the window's id is known, so later paints also wake wait_for.
    events.watch_drawing(seen->id);
    ASSERT_TRUE(wait_for(
                    [&] {
                        // Only the header strip of the window is grabbed.
                        auto header = xprobe::grab(x->display(), seen->x, seen->y, seen->width, kHeaderHeight);
                        return header && header_ink(*header) > 400;
                    },
                    90s) ||
                !running())
        << "the brand reveal never ended";
    ASSERT_TRUE(running()) << "the launcher ended during the brand reveal";

    // The screenshots page with its tile, then the viewer (its blurred backdrop) over it.
    press_ctrl_digit(x->display(), 5);
    ShotArea tile;
    // Grabs the whole screen after each X event until `seen` accepts the magenta area. The last
    // grab is kept as the tile and saved as `name`.png even when the check fails.
    auto shows = [&](const std::string& name, const std::function<bool(const ShotArea&)>& seen) {
        auto file = dir / (name + ".png");
        std::optional<xprobe::Image> screen;
        bool shown = wait_for(
                         [&] {
                             screen = xprobe::grab(x->display(), 0, 0, kScreenWidth, kScreenHeight);
                             return screen && seen(shot_area(*screen));
                         },
                         30s) ||
                     !running();
        if (screen) {
            tile = shot_area(*screen);
            save_screen(*screen, file);
        }
        // Exit code 0 is printed when the launcher has not ended.
        EXPECT_TRUE(running()) << "the launcher ended (exit code " << (ended ? ended->code() : 0) << ") showing the "
                               << name << " with " << variable << "=1";
        EXPECT_TRUE(shown && running()) << "the " << name << " did not show; see " << file;
        return shown && running();
    };
    // More than 2,000 samples means the seeded screenshot's tile is on screen.
    ASSERT_TRUE(shows("screenshots-page", [](const ShotArea& area) { return area.pixels > 2000; }));
    // The viewer's picture sits in the middle of the page, away from the tile.
    const ShotArea first = tile;
    click_at(x->display(), first.centre_x(), first.centre_y());
    // The viewer must show at least half the tile's sampled area, centred more than 200 px to the
    // side of the tile.
    EXPECT_TRUE(shows("viewer", [&](const ShotArea& area) {
        return area.pixels > first.pixels / 2 && std::abs(area.centre_x() - first.centre_x()) > 200;
    }));
    // Still up after the viewer's paint: it answers Escape with the page and its tile again.
    press_escape(x->display());
    // After Escape, magenta must again sit within 50 px of the first tile's centre on both axes.
    EXPECT_TRUE(shows("page-after-viewer", [&](const ShotArea& area) {
        return area.pixels > 0 && std::abs(area.centre_x() - first.centre_x()) < 50 &&
               std::abs(area.centre_y() - first.centre_y()) < 50;
    }));

    // Stops the launcher only if it is still running, and waits on it so no zombie process is
    // left.
    if (running()) {
        launcher.kill();
        (void)launcher.wait();
    }
    wm.kill();
    (void)wm.wait();
}

// Removing underscores gives test names such as WEBKITDISABLECOMPOSITINGMODE.
INSTANTIATE_TEST_SUITE_P(Variables, RealWindowPageSwitch,
                         ::testing::Values("WEBKIT_DISABLE_COMPOSITING_MODE", "WEBKIT_DISABLE_DMABUF_RENDERER"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = info.param;
                             std::erase(name, '_');
                             return name;
                         });

} // namespace
} // namespace velmora::test
