#include <gtest/gtest.h>

#include <httplib.h>
#include <thread>

#include "core/base64.hpp"
#include "core/fs.hpp"
#include "gtk_support.hpp"
#include "ipc/outbox.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// No policy in the document itself: whatever the page is held to comes from the response header.
constexpr std::string_view kIndex = R"(<!doctype html><html><head><meta charset="UTF-8">
<script>window.inlineRan = true;</script>
<script type="module" src="/assets/app.js"></script></head><body></body></html>)";
constexpr std::string_view kScript = "window.ready = true;";

const auto kAssets = page_assets(kIndex, kScript);

// One window for the whole suite: starting a web process is the slow part.
class PageBridge : public ::testing::Test {
protected:
    static inline std::filesystem::path dir;
    static inline PageWindow page;
    static inline std::shared_ptr<RecordingOpener> opener;

    static void SetUpTestSuite() {
        if (!display_ready())
            return;
        dir = fresh_dir("bridge");
        opener = std::make_shared<RecordingOpener>();
        open_page_window(page, dir, kAssets, [](ipc::AppState& app, shell::ShellOptions& options) {
            app.settings().lock()->memory_mb = 6144;
            options.config.page_config["siteBaseUrl"] = "https://site.test";
            options.opener = opener;
        });
    }
    static void TearDownTestSuite() { page.close(); }
    void SetUp() override { VELMORA_REQUIRE_DISPLAY(); }

    static Result<json::Value> js(const std::string& body) { return run_js(page.shell->web_view(), body); }
    // The rejection text of an invoke, or "resolved".
    static std::string rejection(const std::string& name, const std::string& args_json = "{}") {
        auto answer = js("try { await window.__VELMORA_IPC__.invoke(" + json::Value(name).dump() + ", " + args_json +
                         "); return 'resolved'; } catch (e) { return typeof e === 'string' ? e : 'not a string'; }");
        return answer && answer->is_string() ? answer->get<std::string>() : "script failed";
    }
};

TEST_F(PageBridge, SettingsGetAnswersTheSettings) {
    auto settings = js("return await window.__VELMORA_IPC__.invoke('settings_get')");
    ASSERT_TRUE(settings) << settings.error().display();
    ASSERT_TRUE(settings->is_object());
    EXPECT_EQ(*js("return Object.keys(await window.__VELMORA_IPC__.invoke('settings_get'))[0]"), "javaPath");
    EXPECT_EQ((*settings)["memoryMb"], 6144);
    EXPECT_EQ((*settings)["javaAuto"], true);
    // A command that runs as a task answers from its worker thread through the same queue.
    auto task = js("try { return {ok: true, v: await window.__VELMORA_IPC__.invoke('playtime_get')}; } "
                   "catch (e) { return {ok: false, v: e}; }");
    ASSERT_TRUE(task) << task.error().display();
    EXPECT_TRUE((*task)["ok"] == true || (*task)["v"].is_string()) << task->dump();
}

TEST_F(PageBridge, RejectsWithTheTextOfTheRefusal) {
    EXPECT_EQ(rejection("settings_GET"), ipc::unknown_command_text("settings_GET"));
    for (const char* name :
         {"plugin:process|exit", "plugin:window|minimize", "plugin:dialog|confirm", "plugin:updater|check"}) {
        auto text = rejection(name);
        EXPECT_TRUE(text.ends_with(" not allowed by ACL")) << name << ": " << text;
    }
    EXPECT_EQ(rejection("plugin:opener|open_url", R"({"url": "file:///etc/passwd"})"),
              "Not allowed to open url file:///etc/passwd");
    EXPECT_EQ(rejection("plugin:opener|open_url", R"({"url": "https://site.test/news"})"), "resolved");
    ASSERT_FALSE(opener->opened.empty());
    EXPECT_EQ(opener->opened.back(), "https://site.test/news");
    EXPECT_NE(rejection("settings_set"), "resolved"); // no patch: refused before the body runs
}

TEST_F(PageBridge, MalformedMessagesGetARejectionNeverACrash) {
    // Straight to the message handler, past the bridge's own invoke(): each answer is a refusal.
    for (const char* message : {"42", "null", "({command: 'settings_get'})", "'not json'", "'[1, 2]'", "''",
                                "JSON.stringify({token: 7, command: 'settings_get'})",
                                "JSON.stringify({command: 'settings_get', args: {}})"}) {
        auto answer =
            js(std::string("return await window.webkit.messageHandlers.velmora.postMessage(") + message + ")");
        ASSERT_TRUE(answer) << message << ": " << answer.error().display();
        ASSERT_TRUE(answer->is_string()) << message;
        auto reply = json::parse_strict(answer->get<std::string>());
        ASSERT_TRUE(reply) << message;
        EXPECT_EQ((*reply)["ok"], false) << message;
        EXPECT_TRUE((*reply)["error"].is_string()) << message;
    }
    // Through invoke(): arguments that are no JSON, or of the wrong kind, reject with a text.
    const std::pair<const char*, const char*> calls[] = {
        {"settings_get", "(() => { const a = {}; a.self = a; return a; })()"},
        {"settings_get", "{n: 10n}"},
        {"settings_set", "5"},
        {"settings_set", R"({"patch": {"memoryMb": "lots"}})"},
    };
    for (const auto& [name, args] : calls) {
        auto text = rejection(name, args);
        EXPECT_TRUE(text != "resolved" && text != "not a string" && text != "script failed" && !text.empty())
            << name << " " << args << ": " << text;
    }
    // The bridge still answers afterwards.
    EXPECT_EQ(*js("return (await window.__VELMORA_IPC__.invoke('settings_get')).memoryMb"), 6144);
}

TEST_F(PageBridge, EventsReachListenersInSendOrder) {
    ASSERT_TRUE(js(R"(
        window.got = [];
        window.other = 0;
        await window.__VELMORA_IPC__.listen("test://order", (p) => window.got.push(p));
        const off = await window.__VELMORA_IPC__.listen("test://other", () => window.other++);
        off();
        return null;)"));
    constexpr int kCount = 300;
    // Emitted from worker threads the way the back end does, interleaved with a command answered meanwhile.
    std::thread worker([&] {
        for (int i = 0; i < kCount; ++i) {
            page.app->events->emit("test://order", json::Value{{"seq", i}, {"line", "game \"output\" </script>"}});
            if (i == kCount / 2)
                page.app->events->emit("test://other", nullptr);
        }
    });
    auto settings = js("return (await window.__VELMORA_IPC__.invoke('settings_get')).memoryMb");
    worker.join();
    EXPECT_TRUE(settings);
    ASSERT_TRUE(pump_until([&] {
        auto n = js("return window.got.length");
        return n && *n == kCount;
    }));
    auto sequence = js("return window.got.map((p) => p.seq)");
    ASSERT_TRUE(sequence);
    for (int i = 0; i < kCount; ++i)
        ASSERT_EQ((*sequence)[i], i);
    EXPECT_EQ(*js("return window.got[0].line"), "game \"output\" </script>");
    EXPECT_EQ(*js("return window.other"), 0);
}

TEST_F(PageBridge, LargeAnswersReachThePageWholeBesideSmallOnes) {
    // A screenshot of a few MB asked for twice at once, with a small one and a setting between: every answer reaches
    // its own promise, byte for byte.
    auto shots = page.app->paths.game_data / "screenshots";
    std::filesystem::create_directories(shots);
    std::string big(std::size_t{3} << 20, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) >> 3);
    const std::string small = "small screenshot bytes";
    ASSERT_TRUE(fs::write_atomic(shots / "big.png", big));
    ASSERT_TRUE(fs::write_atomic(shots / "small.png", small));
    auto answers = js(R"(
        const ipc = window.__VELMORA_IPC__;
        return await Promise.all([ipc.invoke("screenshots_read", {id: "big.png"}),
            ipc.invoke("screenshots_read", {id: "small.png"}), ipc.invoke("settings_get"),
            ipc.invoke("screenshots_read", {id: "big.png"})]);)");
    ASSERT_TRUE(answers) << answers.error().display();
    ASSERT_EQ(answers->size(), 4u);
    const std::string big_url = "data:image/png;base64," + base64::encode(big);
    EXPECT_EQ((*answers)[0], big_url);
    EXPECT_EQ((*answers)[1], "data:image/png;base64," + base64::encode(small));
    EXPECT_EQ((*answers)[2]["memoryMb"], 6144);
    EXPECT_EQ((*answers)[3], big_url);
    // A missing file still rejects with its text.
    EXPECT_EQ(rejection("screenshots_read", R"({"id": "gone.png"})"), "no such screenshot: gone.png");
}

TEST_F(PageBridge, EntryDocumentCarriesTheExactSecurityPolicy) {
    auto policy = js("return (await fetch('/index.html')).headers.get('content-security-policy')");
    ASSERT_TRUE(policy);
    EXPECT_EQ(*policy, "default-src 'self'; img-src 'self' data: blob: https:; style-src 'self' "
                       "'unsafe-inline'; font-src 'self' data:; connect-src 'self' ipc: "
                       "http://ipc.localhost https:");
    // The header is in force: the document's inline script never ran.
    EXPECT_EQ(*js("return window.inlineRan === undefined"), true);
    EXPECT_EQ(*js("return (await fetch('/assets/app.js')).headers.get('content-type')"), "text/javascript");
    EXPECT_EQ(*js("return (await fetch('/assets/missing.js')).status"), 404);
}

TEST_F(PageBridge, GivesThePageItsDeploymentValuesAndCannotBeReplaced) {
    EXPECT_EQ(*js("return window.__VELMORA_IPC__.config.siteBaseUrl"), "https://site.test");
    EXPECT_EQ(*js("try { window.__VELMORA_IPC__ = null; } catch (e) {} return typeof window.__VELMORA_IPC__.invoke"),
              "function");
    // A message without the bridge's token is refused even from the app's own page.
    auto forged = js(R"(return await window.webkit.messageHandlers.velmora.postMessage(
        JSON.stringify({token: "guess", command: "settings_get", args: {}})))");
    ASSERT_TRUE(forged);
    EXPECT_NE(forged->get<std::string>().find("\"ok\":false"), std::string::npos);
}

TEST_F(PageBridge, TheWindowNeverLeavesTheAppOrigin) {
    EXPECT_EQ(*js("return window.open('https://example.com/') === null"), true);
    // Scripts the test runs count as the user's own action: the address goes to the browser, the window stays.
    opener->opened.clear();
    ASSERT_TRUE(js("window.location.href = 'http://127.0.0.1:65000/'; return null"));
    ASSERT_TRUE(js("window.location.href = 'file:///etc/passwd'; return null"));
    pump_for(300ms);
    EXPECT_TRUE(shell::is_app_origin(webkit_web_view_get_uri(page.shell->web_view())));
    EXPECT_EQ(*js("return window.ready === true"), true);
    EXPECT_EQ(opener->opened, std::vector<std::string>{"http://127.0.0.1:65000/"});
}

// Runs last in this file: it takes the window away from the app's page.
TEST_F(PageBridge, ZForeignPagesCannotReachTheBridge) {
    httplib::Server server;
    server.set_keep_alive_max_count(1); // the web view would otherwise hold the connection open at stop()
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_content("<!doctype html><html><body>foreign</body></html>", "text/html");
    });
    int port = server.bind_to_any_port("127.0.0.1");
    std::thread serving([&] { server.listen_after_bind(); });
    std::string foreign = "http://127.0.0.1:" + std::to_string(port) + "/";

    const char* probe = R"(
        const direct = await window.webkit.messageHandlers.velmora.postMessage(
            JSON.stringify({token: "guess", command: "settings_get", args: {}}));
        return {bridge: typeof window.__VELMORA_IPC__, direct};)";
    for (const std::string& uri : {foreign, std::string("data:text/html,<p>data page</p>")}) {
        SCOPED_TRACE(uri);
        page.shell->allow_navigation_once(uri);
        webkit_web_view_load_uri(page.shell->web_view(), uri.c_str());
        ASSERT_TRUE(pump_until([&] {
            return load_finished(page.shell->web_view()) && webkit_web_view_get_uri(page.shell->web_view()) == uri;
        })) << uri;
        auto seen = js(probe);
        ASSERT_TRUE(seen) << uri << ": " << seen.error().display();
        EXPECT_EQ((*seen)["bridge"], "undefined") << uri;
        auto direct = (*seen)["direct"].get<std::string>();
        EXPECT_NE(direct.find("\"ok\":false"), std::string::npos) << uri;
        EXPECT_NE(direct.find("own page"), std::string::npos) << direct;
    }
    server.stop();
    serving.join();
}

// An answer that arrives while the window shows a page not of the app's origin still goes to the call that waits for
// it: no call of the app's page is left waiting for good (holding its page's reply and script context).
TEST(ForeignPageShown, AnAnswerThatArrivesMeanwhileStillGoesToItsCall) {
    VELMORA_REQUIRE_DISPLAY();
    PageWindow page;
    open_page_window(page, fresh_dir("bridge-foreign"), kAssets);
    ASSERT_FALSE(HasFatalFailure());
    WebKitWebView* view = page.shell->web_view();
    // A call whose answer waits for the player: the save dialog.
    ASSERT_TRUE(run_js(view, R"(window.__VELMORA_IPC__.invoke("plugin:dialog|save", {options: {defaultPath: "a.png"}});
                                return null)"));
    GtkFileChooserDialog* shown = nullptr;
    ASSERT_TRUE(pump_until([&] { return (shown = mapped_file_chooser()) != nullptr; })) << "no save dialog appeared";
    GtkWidget* dialog = GTK_WIDGET(shown);
    EXPECT_EQ(page.shell->waiting_calls(), 1u);

    const std::string foreign = "data:text/html,<p>foreign</p>";
    page.shell->allow_navigation_once(foreign);
    webkit_web_view_load_uri(view, foreign.c_str());
    ASSERT_TRUE(pump_until([&] { return load_finished(view) && webkit_web_view_get_uri(view) == foreign; }));
    // Answered now, while the foreign page is shown; then everything the main loop has to do is done.
    gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
    while (g_main_context_pending(nullptr))
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(webkit_web_view_get_uri(view), foreign);
    EXPECT_EQ(page.shell->waiting_calls(), 0u);
    page.close();
}

} // namespace
} // namespace velmora::test
