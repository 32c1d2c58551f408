#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/test_files.hpp"
#include "config/settings.hpp"
#include "ipc/app_state.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/outbox.hpp"

namespace velmora::test {

using velmora::testing::fresh_dir;

// A window that records what the commands asked of it; any step can be made to fail.
class FakeWindow final : public ipc::WindowPort {
public:
    std::vector<std::string> calls;
    std::map<std::string, std::string> failures; // call -> the shell's error text
    bool maximized = false;
    bool exit_requested = false;

    Status show() override { return step("show"); }
    Status set_focus() override { return step("set_focus"); }
    Status minimize() override { return step("minimize"); }
    Result<bool> is_maximized() override {
        VELMORA_TRY_VOID(step("is_maximized"));
        return maximized;
    }
    Status maximize() override {
        VELMORA_TRY_VOID(step("maximize"));
        maximized = true;
        return {};
    }
    Status unmaximize() override {
        VELMORA_TRY_VOID(step("unmaximize"));
        maximized = false;
        return {};
    }
    void request_exit() override {
        calls.push_back("request_exit");
        exit_requested = true;
    }
    Status set_progress(ipc::TaskbarProgressState state, std::uint64_t value) override {
        const char* names[] = {"none", "normal", "indeterminate"};
        return step(std::string("progress ") + names[static_cast<int>(state)] + " " + std::to_string(value));
    }
    std::string material() const override { return "none"; }

private:
    Status step(std::string name) {
        calls.push_back(name);
        if (auto it = failures.find(name); it != failures.end())
            return fail(LauncherError::other(it->second));
        return {};
    }
};

// Puts every launcher folder of `app` under `dir` (made where the state is read), so that nothing it writes or
// locks lands in the working folder or in another test's folders.
inline void place_folders(ipc::AppState& app, const std::filesystem::path& dir) {
    app.paths = state::launcher_paths_under(dir, dir);
    std::filesystem::create_directories(app.paths.logs);
}

// An application state over fresh folders, with the outbox as its event sink.
struct Harness {
    std::filesystem::path dir;
    std::unique_ptr<ipc::AppState> app = std::make_unique<ipc::AppState>();
    ipc::QueueOutbox outbox;
    FakeWindow window;
    std::unique_ptr<ipc::Dispatcher> dispatcher;
    ipc::CallId next_call = 1;

    explicit Harness(const std::string& name) : dir(fresh_dir(name)) {
        place_folders(*app, dir);
        *app->settings().lock() = config::load_settings(app->paths.shared_data, 16384);
        app->events = std::make_shared<ipc::OutboxEventSink>(outbox);
        dispatcher = std::make_unique<ipc::Dispatcher>(*app, &window, outbox);
    }

    // Invokes and waits for the answer; the messages posted meanwhile, in order.
    std::vector<ipc::Outgoing> call(std::string_view command, const json::Value& args, bool* known = nullptr) {
        bool k = dispatcher->invoke(command, args, next_call++);
        if (known)
            *known = k;
        dispatcher->wait_idle();
        auto all = outbox.take_all();
        return {std::make_move_iterator(all.begin()), std::make_move_iterator(all.end())};
    }

    // The one reply of a call (events dropped).
    ipc::ReplyMessage reply(std::string_view command, const json::Value& args) {
        for (auto& m : call(command, args))
            if (auto* r = std::get_if<ipc::ReplyMessage>(&m))
                return *r;
        ADD_FAILURE() << "no reply for " << command;
        return {};
    }
};

inline json::Value J(std::string_view text) {
    return json::Value::parse(text);
}

} // namespace velmora::test
