#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "ipc_fixture.hpp"

using namespace velmora;
using test::Harness;
using test::J;

TEST(CommandTable, NamesAndHowTheyRun) {
    const std::set<std::string> at_once = {
        "window_material", "window_minimize",  "window_set_progress", "window_toggle_maximize",
        "window_show",     "window_close",     "account_state",       "account_sign_out",
        "launch_cancel",   "launch_stop_game", "settings_get",        "settings_set",
        "logs_tail"};
    const std::set<std::string> tasks = {"logs_share",
                                         "open_folder",
                                         "account_refresh",
                                         "account_sign_in",
                                         "skins_list",
                                         "skins_import",
                                         "skins_equip",
                                         "skins_delete",
                                         "build_status",
                                         "mods_list",
                                         "mods_set_enabled",
                                         "launch_start",
                                         "java_list",
                                         "java_rescan",
                                         "playtime_get",
                                         "server_status",
                                         "news_list",
                                         "screenshots_list",
                                         "screenshots_read",
                                         "screenshots_thumbnail",
                                         "screenshots_reveal",
                                         "screenshots_save_as",
                                         "screenshots_delete",
                                         "launcher_update_check",
                                         "launcher_update_install"};
    auto table = ipc::command_table();
    ASSERT_EQ(table.size(), 38u);
    for (const auto& c : table) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(c.runs == ipc::Runs::AtOnce ? at_once.contains(std::string(c.name))
                                                : tasks.contains(std::string(c.name)))
            << c.name;
        EXPECT_EQ(ipc::find_command(c.name), &c);
    }
    EXPECT_EQ(std::count_if(table.begin(), table.end(), [](auto& c) { return c.runs == ipc::Runs::AtOnce; }), 13);
}

TEST(Dispatch, UnknownNamesRunNothing) {
    Harness h("unknown");
    for (std::string name : {"Settings_get", "SETTINGS_GET", "settings_get ", " settings_get", "settings_ge",
                             "settings_gett", "", "settings_get\n", "plugin:window|show"}) {
        bool known = true;
        auto out = h.call(name, J("{}"), &known);
        EXPECT_FALSE(known) << '"' << name << '"';
        EXPECT_TRUE(out.empty()) << name;
    }
    EXPECT_EQ(ipc::unknown_command_text("nope"), "command nope not found");
    EXPECT_TRUE(h.window.calls.empty());
}

TEST(Dispatch, WindowSetProgressTable) {
    struct Case {
        const char* args;
        const char* expected;
    };
    const Case cases[] = {
        {"{}", "progress none 0"},
        {R"({"fraction":null})", "progress none 0"},
        {R"({"fraction":null,"indeterminate":null})", "progress none 0"},
        {R"({"fraction":1.7})", "progress normal 100"},
        {R"({"fraction":-3})", "progress normal 0"},
        {R"({"fraction":0.125})", "progress normal 13"},
        {R"({"fraction":0.004})", "progress normal 0"},
        {R"({"fraction":0.005})", "progress normal 1"},
        {R"({"fraction":0.5,"indeterminate":true})", "progress indeterminate 0"},
        {R"({"indeterminate":false,"fraction":0.255})", "progress normal 26"},
        {R"({"indeterminate":true})", "progress indeterminate 0"},
        {R"({"indeterminate":false})", "progress none 0"},
        {R"({"fraction":1})", "progress normal 100"},
        {R"({"fraction":0.995})", "progress normal 100"},
        {R"({"fraction":1e300})", "progress normal 100"},
        {"[0.5]", "progress none 0"}, // not an object: no optional argument given
        {"null", "progress none 0"},
        {"\"x\"", "progress none 0"},
    };
    for (const auto& c : cases) {
        Harness h("progress");
        auto r = h.reply("window_set_progress", J(c.args));
        EXPECT_TRUE(r.ok) << c.args << " " << r.value;
        EXPECT_EQ(r.value, nullptr) << c.args;
        ASSERT_EQ(h.window.calls.size(), 1u) << c.args;
        EXPECT_EQ(h.window.calls[0], c.expected) << c.args;
    }
}

TEST(Dispatch, ArgumentErrorsNameArgumentAndCommandAndRunNothing) {
    struct Case {
        const char* command;
        const char* args;
        const char* key;
        const char* detail; // expected in the text ("" = a missing argument)
    };
    const Case cases[] = {
        {"window_set_progress", R"({"fraction":"0.5"})", "fraction", "invalid type: string, expected"},
        {"window_set_progress", R"({"indeterminate":1})", "indeterminate", "invalid type: integer `1`"},
        {"settings_set", "{}", "patch", ""},
        {"settings_set", "[]", "patch", ""},
        {"open_folder", R"({"folder":5})", "folder", "invalid type: integer `5`"},
        {"open_folder", R"({"folder":null})", "folder", "invalid type: null"},
        {"skins_import", R"({"name":"a","texture":"b"})", "model", ""},
        {"skins_equip", "null", "id", ""},
        {"mods_set_enabled", R"({"id":"x","enabled":"yes"})", "enabled", "expected a boolean"},
        {"mods_set_enabled", R"({"enabled":true})", "id", ""},
        {"screenshots_save_as", R"({"id":"a.png"})", "target", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.command << " " << c.args);
        Harness h("args");
        auto before = config::settings_file_text(h.app->settings_snapshot());
        auto r = h.reply(c.command, J(c.args));
        ASSERT_FALSE(r.ok) << c.command << " " << c.args;
        ASSERT_TRUE(r.value.is_string());
        auto text = r.value.get<std::string>();
        EXPECT_NE(text.find(std::string("`") + c.key + "`"), std::string::npos) << text;
        EXPECT_NE(text.find(std::string("`") + c.command + "`"), std::string::npos) << text;
        if (*c.detail)
            EXPECT_NE(text.find(c.detail), std::string::npos) << text;
        else
            EXPECT_NE(text.find("missing required key " + std::string(c.key)), std::string::npos) << text;
        EXPECT_TRUE(h.window.calls.empty());
        EXPECT_FALSE(std::filesystem::exists(h.app->paths.shared_data / "config.json"));
    }
}

TEST(Dispatch, WindowCommands) {
    Harness h("window");
    EXPECT_TRUE(h.reply("window_show", J("{}")).ok);
    EXPECT_TRUE(h.reply("window_minimize", J("{}")).ok);
    EXPECT_TRUE(h.reply("window_toggle_maximize", J("{}")).ok);
    EXPECT_TRUE(h.window.maximized);
    EXPECT_TRUE(h.reply("window_toggle_maximize", J("{}")).ok);
    EXPECT_FALSE(h.window.maximized);
    EXPECT_EQ(h.reply("window_material", J("{}")).value, "none");
    auto close = h.reply("window_close", J("{}"));
    EXPECT_TRUE(close.ok);
    EXPECT_EQ(close.value, nullptr);
    EXPECT_EQ(h.window.calls, (std::vector<std::string>{"show", "set_focus", "minimize", "is_maximized", "maximize",
                                                        "is_maximized", "unmaximize", "request_exit"}));

    // The first failing step ends the command with the shell's text.
    Harness f("window-fail");
    f.window.failures["show"] = "window is gone";
    auto r = f.reply("window_show", J("{}"));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.value, "window is gone");
    EXPECT_EQ(f.window.calls, std::vector<std::string>{"show"});
    f.window.failures["is_maximized"] = "no answer";
    EXPECT_EQ(f.reply("window_toggle_maximize", J("{}")).value, "no answer");
}

TEST(Dispatch, WindowCommandsWithoutAWindowAnswerTheShellError) {
    Harness h("no-window");
    ipc::Dispatcher bare(*h.app, nullptr, h.outbox);
    for (const auto& c : ipc::command_table()) {
        SCOPED_TRACE(c.name);
        if (!c.name.starts_with("window_"))
            continue;
        ASSERT_TRUE(bare.invoke(c.name, J("{}"), 5));
        auto out = h.outbox.take_all();
        ASSERT_EQ(out.size(), 1u) << c.name;
        auto& r = std::get<ipc::ReplyMessage>(out[0]);
        // window_material answers the start-up choice, which is None without a window.
        bool material = c.name == "window_material";
        EXPECT_EQ(r.ok, material) << c.name;
        EXPECT_EQ(r.value, material ? "none" : "window not found") << c.name;
    }
}

TEST(Dispatch, ErrorsAnswerTheirDisplayText) {
    Harness h("errors");
    // The launch pipeline is not in this fixture's hands; whatever it answers, a failure comes back as display text
    // and the failed event goes out before the reply.
    auto out = h.call("launch_start", J("{}"));
    ASSERT_FALSE(out.empty());
    auto& last = std::get<ipc::ReplyMessage>(out.back());
    if (!last.ok) {
        ASSERT_GE(out.size(), 2u);
        auto& event = std::get<ipc::EventMessage>(out[out.size() - 2]);
        EXPECT_EQ(event.name, "launch://progress");
        EXPECT_EQ(event.payload["phase"], "failed");
        EXPECT_EQ(event.payload["messageKey"], "ui.launch.feedback.failed");
        EXPECT_EQ(event.payload["messageArgs"], json::Value::array({last.value}));
    }
    EXPECT_FALSE(h.app->launch_running.load());
}

TEST(Dispatch, TasksAnswerWhenTheyEnd) {
    Harness h("tasks");
    h.dispatcher->invoke("launch_start", J("{}"), 41);
    h.dispatcher->invoke("settings_get", J("{}"), 42);
    h.dispatcher->wait_idle();
    std::vector<ipc::CallId> replies;
    for (auto& m : h.outbox.take_all())
        if (auto* r = std::get_if<ipc::ReplyMessage>(&m))
            replies.push_back(r->call);
    std::sort(replies.begin(), replies.end());
    EXPECT_EQ(replies, (std::vector<ipc::CallId>{41, 42}));
}

TEST(Dispatch, RunningOutOfMemoryEndsOnlyThatCommand) {
    // Every event and every window step needs memory it cannot get.
    struct Starved final : state::EventSink {
        bool emit(std::string_view, const json::Value&) override { throw std::bad_alloc(); }
    };
    Harness h("starved");
    h.app->events = std::make_shared<Starved>();
    struct StarvedWindow final : ipc::WindowPort {
        Status show() override { throw std::bad_alloc(); }
        Status set_focus() override { return {}; }
        Status minimize() override { return {}; }
        Result<bool> is_maximized() override { throw std::length_error("vector"); }
        Status maximize() override { return {}; }
        Status unmaximize() override { return {}; }
        void request_exit() override {}
        Status set_progress(ipc::TaskbarProgressState, std::uint64_t) override { return {}; }
        std::string material() const override { return "none"; }
    } window;
    ipc::Dispatcher dispatcher(*h.app, &window, h.outbox);

    const std::pair<const char*, const char*> cases[] = {
        {"window_show", "window_show ran out of memory"},                       // on the calling thread
        {"window_toggle_maximize", "window_toggle_maximize ran out of memory"}, // a size past a container's
        {"launch_start", "launch_start ran out of memory"},                     // on a worker
    };
    for (auto [command, text] : cases) {
        SCOPED_TRACE(command);
        ASSERT_TRUE(dispatcher.invoke(command, J("{}"), 7));
        dispatcher.wait_idle();
        auto out = h.outbox.take_all();
        ASSERT_EQ(out.size(), 1u) << command;
        auto& r = std::get<ipc::ReplyMessage>(out[0]);
        EXPECT_FALSE(r.ok) << command;
        EXPECT_EQ(r.value, text) << command;
    }
    EXPECT_FALSE(h.app->launch_running.load()) << "the launch admission was given back";
    ASSERT_TRUE(dispatcher.invoke("settings_get", J("{}"), 8));
    dispatcher.wait_idle();
    auto out = h.outbox.take_all();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(std::get<ipc::ReplyMessage>(out[0]).ok);
}
