#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>

#include "core/json.hpp"
#include "state/events.hpp"

namespace velmora::ipc {

// The host's handle for one invocation; the dispatcher hands it back with the reply. The host chooses the values
// (the headless host numbers its request lines, the window shell maps them to its pending script replies).
using CallId = std::uint64_t;

// The answer to one invocation. ok: `value` is the command's JSON answer. Not ok: `value` is the rejection, a JSON
// string holding the error's display text (or the host's own text for argument errors).
struct ReplyMessage {
    CallId call = 0;
    bool ok = true;
    json::Value value;
};

// A back-end event ("launch://progress", "game://log", ...) with its payload.
struct EventMessage {
    std::string name;
    json::Value payload;
};

using Outgoing = std::variant<ReplyMessage, EventMessage>;

// The one ordered way out of the back end. Replies and events share it so the page sees them in send order.
// post() is thread-safe and never waits for the page.
class Outbox {
public:
    virtual ~Outbox() = default;
    virtual void post(Outgoing message) = 0;

    void post_reply(CallId call, bool ok, json::Value value) { post(ReplyMessage{call, ok, std::move(value)}); }
    void post_event(std::string name, json::Value payload) { post(EventMessage{std::move(name), std::move(payload)}); }
};

// A ready-made queue for hosts with an event loop: post() appends and calls `wake` when the queue turns non-empty;
// the host's loop then calls take_all() (the window shell wakes its main context with g_main_context_invoke).
class QueueOutbox final : public Outbox {
public:
    explicit QueueOutbox(std::function<void()> wake = {}) : wake_(std::move(wake)) {}

    void post(Outgoing message) override;
    // Everything queued so far, oldest first.
    std::deque<Outgoing> take_all();
    // Blocks until something is queued or `closed()`; then takes everything (empty only once closed and drained).
    std::deque<Outgoing> wait_take_all();
    // Wakes wait_take_all() for good.
    void close();

private:
    std::function<void()> wake_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Outgoing> queue_;
    bool closed_ = false;
};

// The back end's EventSink over an Outbox: every emitted event is posted in order.
class OutboxEventSink final : public state::EventSink {
public:
    explicit OutboxEventSink(Outbox& outbox) : outbox_(outbox) {}
    bool emit(std::string_view event, const json::Value& payload) override;
    bool emit_owned(std::string_view event, json::Value&& payload) override;

private:
    Outbox& outbox_;
};

} // namespace velmora::ipc
