#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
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

// Which event's messages may be dropped when the reader falls behind, and how many of them may wait. The game's
// output is one event per line and can come faster than any page reads it; the log panel keeps only its newest
// lines anyway.
struct LineBound {
    std::string event = "game://log";
    std::size_t max_lines = 1000;
    std::size_t max_bytes = 4u << 20; // line text plus a fixed cost per line
};

// The text that stands for `count` dropped lines, sent as one more line where they were.
std::string dropped_lines_text(std::uint64_t count);

// A ready-made queue for hosts with an event loop. Replies and events other than the bounded one are never dropped
// and never wait behind lines: a take hands them out first, then the waiting lines in their order. When more lines
// wait than the bound allows, the oldest are dropped and the next take puts one line in their place that says how
// many. post() calls `wake` when the queue turns from nothing to take into something to take, and when the first
// reply or other event arrives while only lines wait (the host may be holding lines back); the host's loop then takes
// (the window shell wakes its main context with g_main_context_invoke).
class QueueOutbox final : public Outbox {
public:
    explicit QueueOutbox(std::function<void()> wake = {}, LineBound bound = {})
        : wake_(std::move(wake)), bound_(std::move(bound)) {}

    void post(Outgoing message) override;
    // Everything queued so far.
    std::deque<Outgoing> take_all();
    // Everything but lines, then waiting lines up to `line_bytes` of text (at least one).
    std::deque<Outgoing> take(std::size_t line_bytes);
    // Blocks until something is queued or `closed()`; then takes as take() does (empty only once closed and drained).
    std::deque<Outgoing> wait_take(std::size_t line_bytes);
    std::deque<Outgoing> wait_take_all();
    // Wakes the waits for good.
    void close();

private:
    bool empty_locked() const { return urgent_.empty() && lines_.empty() && dropped_ == 0; }
    std::deque<Outgoing> take_locked(std::size_t line_bytes);
    static std::size_t cost(const std::string& line) { return line.size() + kLineCost; }

    static constexpr std::size_t kLineCost = 64; // the bookkeeping of one waiting line
    std::function<void()> wake_;
    LineBound bound_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Outgoing> urgent_;
    std::deque<std::string> lines_;
    std::size_t line_bytes_ = 0;
    std::uint64_t dropped_ = 0; // dropped since the last take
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
