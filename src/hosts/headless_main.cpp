// velmora-headless: the back end without a window. One JSON request per stdin line, one JSON line per reply and per
// event on stdout, in order:
//   in:  {"id":1,"command":"settings_get","args":{}}
//   out: {"id":1,"ok":true,"value":...} | {"id":1,"ok":false,"error":"..."} |
//   {"event":"launch://progress","payload":...}
// Window commands act on a stand-in window whose changes are written as {"event":"host://window","payload":{...}}.

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "app/startup.hpp"
#include "config/deployment.hpp"
#include "ipc/app_state.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/outbox.hpp"
#include "net/http_client.hpp"

namespace {

using namespace velmora;

constexpr const char* kWindowEvent = "host://window";

// Writes every message of the outbox as one line on stdout, on a thread of its own, so posting never waits.
class LineWriter {
public:
    LineWriter() : thread_([this] { run(); }) {}
    ~LineWriter() { finish(); }

    ipc::Outbox& outbox() { return queue_; }

    // Request ids are whatever JSON the caller sent; replies name them again.
    ipc::CallId remember(json::Value id) {
        std::lock_guard lock(mutex_);
        ipc::CallId call = next_call_++;
        ids_.emplace(call, std::move(id));
        return call;
    }

    // Writes what is queued and stops the writer.
    void finish() {
        queue_.close();
        if (thread_.joinable())
            thread_.join();
    }

private:
    void run() {
        for (;;) {
            // Replies and events first, then at most a chunk of game lines: a reader that lags holds a reply up
            // by one chunk at most, and the game lines it cannot take wait (bounded) in the queue.
            auto batch = queue_.wait_take(kWriteChunk);
            if (batch.empty())
                return; // closed and drained
            // One write per batch, and nothing waits in a buffer once the batch is out.
            text_.clear();
            for (auto& message : batch)
                append_line(message);
            std::fwrite(text_.data(), 1, text_.size(), stdout);
            std::fflush(stdout);
        }
    }

    void append_line(ipc::Outgoing& message) {
        if (auto* reply = std::get_if<ipc::ReplyMessage>(&message)) {
            json::Value id;
            {
                std::lock_guard lock(mutex_);
                if (auto it = ids_.find(reply->call); it != ids_.end()) {
                    id = std::move(it->second);
                    ids_.erase(it);
                }
            }
            json::Value line = json::Value::object();
            line["id"] = std::move(id);
            line["ok"] = reply->ok;
            line[reply->ok ? "value" : "error"] = std::move(reply->value);
            text_ += json::to_compact(line);
        } else {
            // The same text as the whole object, without building it: a chatty game sends many of these.
            auto& event = std::get<ipc::EventMessage>(message);
            text_ += "{\"event\":";
            json::append_compact_string(text_, event.name);
            text_ += ",\"payload\":";
            json::append_compact(text_, event.payload);
            text_.push_back('}');
        }
        text_.push_back('\n');
    }

    static constexpr std::size_t kWriteChunk = 64 << 10;
    std::string text_; // the lines of the batch being written
    ipc::QueueOutbox queue_;
    std::mutex mutex_;
    std::unordered_map<ipc::CallId, json::Value> ids_;
    ipc::CallId next_call_ = 1;
    std::thread thread_;
};

// Stands in for the window "main": created hidden, records every change as a host://window event.
class RecordingWindow final : public ipc::WindowPort {
public:
    explicit RecordingWindow(ipc::Outbox& outbox) : outbox_(outbox) {}

    Status show() override { return record("visible", true); }
    Status set_focus() override { return record("focused", true); }
    Status minimize() override { return record("minimized", true); }
    Result<bool> is_maximized() override { return maximized_; }
    Status maximize() override {
        maximized_ = true;
        return record("maximized", true);
    }
    Status unmaximize() override {
        maximized_ = false;
        return record("maximized", false);
    }
    void request_exit() override { exit_requested_ = true; }
    Status set_progress(ipc::TaskbarProgressState state, std::uint64_t value) override {
        json::Value progress = json::Value::object();
        switch (state) {
        case ipc::TaskbarProgressState::None:
            progress["state"] = "none";
            progress["value"] = nullptr;
            break;
        case ipc::TaskbarProgressState::Normal:
            progress["state"] = "normal";
            progress["value"] = value;
            break;
        case ipc::TaskbarProgressState::Indeterminate:
            progress["state"] = "indeterminate";
            progress["value"] = nullptr;
            break;
        }
        return record("progress", std::move(progress));
    }
    std::string material() const override { return "none"; }

    bool exit_requested() const { return exit_requested_; }

private:
    Status record(const char* key, json::Value value) {
        json::Value payload = json::Value::object();
        payload[key] = std::move(value);
        outbox_.post_event(kWindowEvent, std::move(payload));
        return {};
    }

    ipc::Outbox& outbox_;
    bool maximized_ = false;
    // Also asked from a task (a finished self-update).
    std::atomic<bool> exit_requested_{false};
};

[[noreturn]] void end_process(LineWriter& writer, ipc::AppState& app) {
    // The game's threads are joined first, so what they sent is written; the game itself keeps running.
    app::app_shutdown(app);
    writer.finish();
    std::fflush(stdout);
    // Tasks that still run are not waited for; the process ends here.
    std::_Exit(0);
}

void handle_line(const std::string& line, LineWriter& writer, ipc::Dispatcher& dispatcher) {
    auto reject = [&](json::Value id, std::string text) {
        writer.outbox().post_reply(writer.remember(std::move(id)), false, json::Value(std::move(text)));
    };
    auto request = json::parse_strict(line);
    if (!request)
        return reject(nullptr, "invalid request: " + request.error().message());
    if (!request->is_object())
        return reject(nullptr, "invalid request: expected an object");
    json::Value id = nullptr;
    if (const auto* v = json::find(*request, "id"))
        id = *v;
    const auto* command = json::find(*request, "command");
    if (command == nullptr || !command->is_string())
        return reject(std::move(id), "invalid request: `command` must be a string");
    json::Value args = json::Value::object();
    // Moved out, not copied: the arguments may be the bulk of a long line.
    if (auto v = request->find("args"); v != request->end())
        args = std::move(*v);

    const auto& name = command->get_ref<const std::string&>();
    ipc::CallId call = writer.remember(id);
    if (!dispatcher.invoke(name, args, call))
        writer.outbox().post_reply(call, false, json::Value(ipc::unknown_command_text(name)));
}

} // namespace

int main(int argc, char** argv) {
    // Before any data-folder work, as the launcher answers it.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("velmora-headless %s\n", config::Deployment::defaults().version.c_str());
        return 0;
    }
    std::ios::sync_with_stdio(false);
    // One back end per data folder: a second one on the same folders fails here, before it writes anything.
    app::StartupOptions options;
    options.lock_data_folder = true;
    auto app = app::app_setup(options);
    if (!app) {
        std::fprintf(stderr, "velmora-headless: error while running setup hook: %s\n", app.error().display().c_str());
        return 1;
    }

    LineWriter writer;
    (*app)->events = std::make_shared<ipc::OutboxEventSink>(writer.outbox());
    RecordingWindow window(writer.outbox());
    ipc::Dispatcher dispatcher(**app, &window, writer.outbox());

    std::string line;
    while (std::getline(std::cin, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        handle_line(line, writer, dispatcher);
        if (window.exit_requested())
            end_process(writer, **app);
    }
    // Tasks still answer, but a transfer in flight ends now instead of running on to its end.
    (*app)->http->close_all();
    dispatcher.wait_idle();
    end_process(writer, **app);
}
