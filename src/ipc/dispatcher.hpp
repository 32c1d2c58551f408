#pragma once

#include <span>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "ipc/outbox.hpp"
#include "ipc/task_runner.hpp"
#include "ipc/window_port.hpp"

namespace velmora::ipc {

struct AppState;

// How a command runs: on the calling (main) thread before invoke() returns, or as a task on a worker thread.
enum class Runs { AtOnce, Task };

struct CommandInfo {
    std::string_view name;
    Runs runs;
};

// The 38 commands, in table order.
std::span<const CommandInfo> command_table();
// The entry with exactly this name (byte for byte, whole length), or nullptr.
const CommandInfo* find_command(std::string_view name);

// The host's rejection text for a name that is not a command.
std::string unknown_command_text(std::string_view name);

// Routes the interface's commands to their bodies and posts every answer to the outbox.
class Dispatcher {
public:
    // `app` and `outbox` must outlive the dispatcher. `window` is the window "main" (nullptr: window commands fail
    // with the shell's error). The destructor waits for running tasks.
    Dispatcher(AppState& app, WindowPort* window, Outbox& outbox);
    ~Dispatcher();
    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    // Call on the main thread. Unknown name: returns false, runs and posts nothing (the host answers with
    // unknown_command_text). Otherwise returns true and exactly one ReplyMessage with `call` is posted: before
    // returning for at-once commands and argument errors, when the task ends for task commands.
    bool invoke(std::string_view command, const json::Value& args, CallId call);

    // Waits until no task runs.
    void wait_idle() { tasks_.wait_idle(); }
    TaskRunner& tasks() { return tasks_; }

private:
    AppState& app_;
    WindowPort* window_;
    Outbox& outbox_;
    TaskRunner tasks_;
};

} // namespace velmora::ipc
