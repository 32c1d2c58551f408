#include "ipc/dispatcher.hpp"

#include <array>
#include <expected>
#include <fmt/format.h>
#include <functional>
#include <new>
#include <stdexcept>

#include "ipc/app_state.hpp"
#include "ipc/command_bodies.hpp"

namespace velmora::ipc {

namespace {

// An argument error is the host's own text, not a LauncherError.
using ArgResult = std::expected<std::function<Reply()>, std::string>;

std::string missing_arg(std::string_view command, std::string_view key) {
    return fmt::format("invalid args `{}` for command `{}`: command {} missing required key {}", key, command, command,
                       key);
}

std::string bad_arg(std::string_view command, std::string_view key, const LauncherError& error) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, error.message());
}

// Reads arguments of one call by key, remembering the first error.
class Args {
public:
    Args(std::string_view command, const json::Value& payload) : command_(command), payload_(payload) {}

    const json::Value* raw(std::string_view key) { return json::find(payload_, key); }

    json::Value any(std::string_view key) {
        const json::Value* v = raw(key);
        if (v == nullptr) {
            note(missing_arg(command_, key));
            return nullptr;
        }
        return *v;
    }
    std::string string(std::string_view key) { return required(key, json::as_string); }
    bool boolean(std::string_view key) { return required(key, json::as_bool); }
    std::optional<double> optional_number(std::string_view key) { return optional(key, json::as_f64); }
    std::optional<bool> optional_boolean(std::string_view key) { return optional(key, json::as_bool); }

    const std::optional<std::string>& error() const { return error_; }

private:
    void note(std::string text) {
        if (!error_)
            error_ = std::move(text);
    }
    template <class F>
    auto required(std::string_view key, F read) -> typename decltype(read(json::Value()))::value_type {
        using T = typename decltype(read(json::Value()))::value_type;
        const json::Value* v = raw(key);
        if (v == nullptr) {
            note(missing_arg(command_, key));
            return T{};
        }
        auto r = read(*v);
        if (!r) {
            note(bad_arg(command_, key, r.error()));
            return T{};
        }
        return std::move(*r);
    }
    template <class F>
    auto optional(std::string_view key, F read) -> std::optional<typename decltype(read(json::Value()))::value_type> {
        // Absent, null, or a payload that is not an object: not given.
        const json::Value* v = raw(key);
        if (v == nullptr || v->is_null())
            return std::nullopt;
        auto r = read(*v);
        if (!r) {
            note(bad_arg(command_, key, r.error()));
            return std::nullopt;
        }
        return std::move(*r);
    }

    std::string_view command_;
    const json::Value& payload_;
    std::optional<std::string> error_;
};

struct Context {
    AppState& app;
    WindowPort* window;
};

using Prepare = std::function<ArgResult(Context&, Args&)>;

struct Entry {
    CommandInfo info;
    Prepare prepare;
};

ArgResult done(Args& args, std::function<Reply()> body) {
    if (args.error())
        return std::unexpected(*args.error());
    return body;
}

// The shell's error when the window "main" is not there.
Reply no_window() {
    return fail(LauncherError::other("window not found"));
}

template <class F> Prepare window_command(F body) {
    return [body](Context& c, Args& args) -> ArgResult {
        WindowPort* w = c.window;
        return done(args, [w, body] { return w ? body(*w) : no_window(); });
    };
}

template <class F> Prepare app_command(F body) {
    return [body](Context& c, Args& args) -> ArgResult {
        AppState* app = &c.app;
        return done(args, [app, body] { return body(*app); });
    };
}

Prepare id_command(Reply (*body)(AppState&, const std::string&)) {
    return [body](Context& c, Args& args) -> ArgResult {
        AppState* app = &c.app;
        return done(args, [app, body, id = args.string("id")] { return body(*app, id); });
    };
}

const std::vector<Entry>& entries() {
    using R = Runs;
    static const std::vector<Entry> table = {
        {{"window_show", R::AtOnce}, window_command(window_show)},
        {{"window_minimize", R::AtOnce}, window_command(window_minimize)},
        {{"window_toggle_maximize", R::AtOnce}, window_command(window_toggle_maximize)},
        {{"window_close", R::AtOnce}, window_command(window_close)},
        {{"window_set_progress", R::AtOnce},
         [](Context& c, Args& args) -> ArgResult {
             WindowPort* w = c.window;
             auto fraction = args.optional_number("fraction");
             auto indeterminate = args.optional_boolean("indeterminate");
             return done(args, [w, fraction, indeterminate] {
                 return w ? window_set_progress(*w, fraction, indeterminate) : no_window();
             });
         }},
        // The material was chosen at start-up; it does not take the calling window (no window "main": "none").
        {{"window_material", R::AtOnce},
         [](Context& c, Args& args) -> ArgResult {
             WindowPort* w = c.window;
             return done(args, [w]() -> Reply { return w ? window_material(*w) : json::Value("none"); });
         }},
        {{"settings_get", R::AtOnce}, app_command(settings_get)},
        {{"settings_set", R::AtOnce},
         [](Context& c, Args& args) -> ArgResult {
             AppState* app = &c.app;
             return done(args, [app, patch = args.any("patch")] { return settings_set(*app, patch); });
         }},
        {{"logs_tail", R::AtOnce}, app_command(logs_tail)},
        {{"logs_share", R::Task}, app_command(logs_share)},
        {{"open_folder", R::Task},
         [](Context& c, Args& args) -> ArgResult {
             AppState* app = &c.app;
             return done(args, [app, folder = args.string("folder")] { return open_folder(*app, folder); });
         }},
        {{"account_state", R::AtOnce}, app_command(account_state)},
        {{"account_sign_out", R::AtOnce}, app_command(account_sign_out)},
        {{"account_refresh", R::Task}, app_command(account_refresh)},
        {{"account_sign_in", R::Task}, app_command(account_sign_in)},
        {{"skins_list", R::Task}, app_command(skins_list)},
        {{"skins_import", R::Task},
         [](Context& c, Args& args) -> ArgResult {
             AppState* app = &c.app;
             auto name = args.string("name");
             auto texture = args.string("texture");
             auto model = args.string("model");
             return done(args, [app, name, texture, model] { return skins_import(*app, name, texture, model); });
         }},
        {{"skins_equip", R::Task}, id_command(skins_equip)},
        {{"skins_delete", R::Task}, id_command(skins_delete)},
        {{"build_status", R::Task}, app_command(build_status)},
        {{"mods_list", R::Task}, app_command(mods_list)},
        {{"mods_set_enabled", R::Task},
         [](Context& c, Args& args) -> ArgResult {
             AppState* app = &c.app;
             auto id = args.string("id");
             auto enabled = args.boolean("enabled");
             return done(args, [app, id, enabled] { return mods_set_enabled(*app, id, enabled); });
         }},
        // Admitted here, on the thread and in the order the calls come, so that a launch_cancel sent after it is
        // never wiped by the task's start.
        {{"launch_start", R::Task},
         [](Context& c, Args& args) -> ArgResult {
             if (args.error())
                 return std::unexpected(*args.error());
             AppState* app = &c.app;
             std::optional<LauncherError> refused = admit_launch(*app);
             return [app, refused]() -> Reply {
                 if (refused)
                     return fail(*refused);
                 return run_admitted_launch(*app, run_launch_pipeline);
             };
         }},
        {{"launch_cancel", R::AtOnce}, app_command(launch_cancel)},
        {{"launch_stop_game", R::AtOnce}, app_command(launch_stop_game)},
        {{"java_list", R::Task}, app_command(java_list)},
        {{"java_rescan", R::Task}, app_command(java_rescan)},
        {{"playtime_get", R::Task}, app_command(playtime_get)},
        {{"server_status", R::Task}, app_command(server_status)},
        {{"news_list", R::Task}, app_command(news_list)},
        {{"screenshots_list", R::Task}, app_command(screenshots_list)},
        {{"screenshots_read", R::Task}, id_command(screenshots_read)},
        {{"screenshots_thumbnail", R::Task}, id_command(screenshots_thumbnail)},
        {{"screenshots_reveal", R::Task}, id_command(screenshots_reveal)},
        {{"screenshots_save_as", R::Task},
         [](Context& c, Args& args) -> ArgResult {
             AppState* app = &c.app;
             auto id = args.string("id");
             auto target = args.string("target");
             return done(args, [app, id, target] { return screenshots_save_as(*app, id, target); });
         }},
        {{"screenshots_delete", R::Task}, id_command(screenshots_delete)},
        {{"launcher_update_check", R::Task}, app_command(launcher_update_check)},
        {{"launcher_update_install", R::Task},
         [](Context& c, Args& args) -> ArgResult {
             AppState* app = &c.app;
             WindowPort* w = c.window;
             return done(args, [app, w] { return launcher_update_install(*app, w); });
         }},
    };
    return table;
}

const std::vector<CommandInfo>& infos() {
    static const std::vector<CommandInfo> list = [] {
        std::vector<CommandInfo> out;
        for (const auto& e : entries())
            out.push_back(e.info);
        return out;
    }();
    return list;
}

const Entry* find_entry(std::string_view name) {
    for (const auto& e : entries())
        if (e.info.name == name)
            return &e;
    return nullptr;
}

// Runs a command body; running out of memory ends that command with an error, never the process.
Reply run_contained(std::string_view command, const std::function<Reply()>& body) {
    try {
        return body();
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) { // a size past what a container can hold
    }
    return fail(LauncherError::other(fmt::format("{} ran out of memory", command)));
}

// The answer moves on: a screenshot's is a text of tens of MB.
void post_result(Outbox& outbox, CallId call, Reply&& result) {
    if (result)
        outbox.post_reply(call, true, std::move(*result));
    else
        outbox.post_reply(call, false, json::Value(result.error().display()));
}

} // namespace

std::span<const CommandInfo> command_table() {
    return infos();
}

const CommandInfo* find_command(std::string_view name) {
    for (const auto& info : infos())
        if (info.name == name)
            return &info;
    return nullptr;
}

std::string unknown_command_text(std::string_view name) {
    return fmt::format("command {} not found", name);
}

Dispatcher::Dispatcher(AppState& app, WindowPort* window, Outbox& outbox)
    : app_(app), window_(window), outbox_(outbox) {}

Dispatcher::~Dispatcher() {
    tasks_.wait_idle();
}

bool Dispatcher::invoke(std::string_view command, const json::Value& payload, CallId call) {
    const Entry* entry = find_entry(command);
    if (entry == nullptr)
        return false;
    Context context{app_, window_};
    Args args(entry->info.name, payload);
    ArgResult prepared = entry->prepare(context, args);
    if (!prepared) {
        outbox_.post_reply(call, false, json::Value(prepared.error()));
        return true;
    }
    if (entry->info.runs == Runs::AtOnce) {
        post_result(outbox_, call, run_contained(entry->info.name, *prepared));
        return true;
    }
    tasks_.spawn([name = entry->info.name, body = std::move(*prepared), &outbox = outbox_, call] {
        post_result(outbox, call, run_contained(name, body));
    });
    return true;
}

} // namespace velmora::ipc
