#pragma once

// Runs the real window under the X display the test script provides (Xvfb). Without a display the window tests fail:
// a test that cannot run says so.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <gtk/gtk.h>
#include <memory>
#include <span>
#include <string>
#include <unistd.h>
#include <vector>
#include <webkit2/webkit2.h>

#include "common/test_files.hpp"
#include "core/json.hpp"
#include "ipc/app_state.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/outbox.hpp"
#include "shell/shell.hpp"
#include "state/paths.hpp"

namespace velmora::test {

inline bool display_ready() {
    static const bool ready = [] {
        const char* display = std::getenv("DISPLAY");
        return display && *display && gtk_init_check(nullptr, nullptr);
    }();
    return ready;
}

#define VELMORA_REQUIRE_DISPLAY()                                                                                      \
    if (!::velmora::test::display_ready())                                                                             \
    GTEST_FAIL() << "DISPLAY is not set (or cannot be opened): the window tests need an X server such as Xvfb"

// The desktop services (notifications, taskbar progress, single instance) talk over the session bus.
#define VELMORA_REQUIRE_SESSION_BUS(bus)                                                                               \
    if (!(bus))                                                                                                        \
    GTEST_FAIL() << "no session bus (DBUS_SESSION_BUS_ADDRESS unset or unreachable): run the tests inside "            \
                    "dbus-run-session, as tests/unit/platform/with-keyring.sh does"

using velmora::testing::fresh_dir;

// Runs the default main context until `done` holds or the time is up; gives `done()`.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(40)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(2000);
    }
    return true;
}

// The file chooser dialog on screen now (mapped), or none.
inline GtkFileChooserDialog* mapped_file_chooser() {
    GtkFileChooserDialog* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next)
        if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_mapped(GTK_WIDGET(w->data)))
            found = GTK_FILE_CHOOSER_DIALOG(w->data);
    g_list_free(windows);
    return found;
}

inline void pump_for(std::chrono::milliseconds span) {
    auto deadline = std::chrono::steady_clock::now() + span;
    pump_until([&] { return std::chrono::steady_clock::now() > deadline; }, span + std::chrono::seconds(1));
}

// Runs `body` as the body of an async function in the page's main frame and gives its result as JSON
// (undefined as null), or the exception's text as an error.
inline Result<json::Value> run_js(WebKitWebView* view, const std::string& body) {
    struct State {
        bool done = false;
        Result<json::Value> result = json::Value(nullptr);
    };
    // Shared with the callback: one that comes after the wait gave up must not write into a gone stack frame.
    auto state = std::make_shared<State>();
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
            std::unique_ptr<std::shared_ptr<State>> held(static_cast<std::shared_ptr<State>*>(data));
            State& st = **held;
            GError* error = nullptr;
            JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, &error);
            if (!value) {
                st.result = fail(LauncherError::other(error ? error->message : "script failed"));
                if (error)
                    g_error_free(error);
            } else {
                char* text = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
                st.result = text ? json::parse_strict(text) : Result<json::Value>(json::Value(nullptr));
                g_free(text);
                g_object_unref(value);
            }
            st.done = true;
        },
        new std::shared_ptr<State>(state));
    if (!pump_until([&] { return state->done; }))
        return fail(LauncherError::other("script timed out"));
    return state->result;
}

// An application state over fresh folders, enough for the commands that touch local state.
inline std::unique_ptr<ipc::AppState> local_app_state(const std::filesystem::path& dir) {
    auto app = std::make_unique<ipc::AppState>();
    std::string root = (dir / "roaming").string(), local = (dir / "local").string();
    app->paths = state::resolve_launcher_paths([&](const char* name) -> const char* {
        std::string_view n(name);
        if (n == "AppData")
            return root.c_str();
        if (n == "LocalAppData")
            return local.c_str();
        return nullptr;
    });
    EXPECT_TRUE(state::ensure_launcher_dirs(app->paths));
    return app;
}

// Records the addresses the shell hands outside instead of starting a browser.
class RecordingOpener final : public platform::Opener {
public:
    std::vector<std::string> opened;
    Status open(std::string_view address) override {
        opened.emplace_back(address);
        return {};
    }
};

inline bool load_finished(WebKitWebView* view) {
    return !webkit_web_view_is_loading(view);
}

// A test page of two files: `index` as /index.html, which loads `script` as /assets/app.js. Both must outlive it.
inline std::array<shell::EmbeddedAsset, 2> page_assets(std::string_view index, std::string_view script) {
    auto bytes = [](std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); };
    return {{{"/assets/app.js", bytes(script), script.size()}, {"/index.html", bytes(index), index.size()}}};
}

// The plain test page: it loads its script, which sets `window.ready`; the tests drive the bridge by script.
inline std::span<const shell::EmbeddedAsset> plain_page_assets() {
    static constexpr std::string_view index = R"(<!doctype html><html><head><meta charset="UTF-8">
<script type="module" src="/assets/app.js"></script></head><body></body></html>)";
    static const auto assets = page_assets(index, "window.ready = true;");
    return assets;
}

// A window on a test page over the real command dispatcher, with its own folders: one per suite, since starting a
// web process is the slow part.
struct PageWindow {
    std::unique_ptr<ipc::AppState> app;
    std::unique_ptr<shell::Shell> shell;
    std::unique_ptr<ipc::Dispatcher> dispatcher;

    // The dispatcher goes before the window it answers through, the state last.
    void close() {
        dispatcher.reset();
        shell.reset();
        app.reset();
    }
};

// Opens `into` on `assets` in the folder `dir` and waits until the page has set `window.ready`; `adjust` may change
// the state and the options first.
inline void open_page_window(PageWindow& into, const std::filesystem::path& dir,
                             std::span<const shell::EmbeddedAsset> assets,
                             const std::function<void(ipc::AppState&, shell::ShellOptions&)>& adjust = {}) {
    into.app = local_app_state(dir);
    shell::ShellOptions options;
    options.config = shell::build_app_config(config::Deployment::defaults());
    options.data_dir = dir / "webview";
    options.cache_dir = dir / "webview-cache";
    options.assets = assets;
    options.reveal_fallback_ms = 0;
    options.opener = std::make_shared<RecordingOpener>();
    if (adjust)
        adjust(*into.app, options);
    auto created = shell::Shell::create(std::move(options));
    ASSERT_TRUE(created) << created.error().display();
    into.shell = std::move(*created);
    into.app->events = std::make_shared<ipc::OutboxEventSink>(into.shell->outbox());
    into.dispatcher = std::make_unique<ipc::Dispatcher>(*into.app, into.shell.get(), into.shell->outbox());
    into.shell->set_dispatcher(into.dispatcher.get());
    into.shell->load_entry();
    ASSERT_TRUE(pump_until([&] {
        auto ready = run_js(into.shell->web_view(), "return window.ready === true");
        return ready && *ready == true;
    })) << "the test page never set window.ready";
}

} // namespace velmora::test
