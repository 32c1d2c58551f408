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

// Which event's messages may be dropped when the reader falls behind, and how many bytes of them may wait. The game's
// output is one event per line and can come faster than any page reads it; the log panel keeps only its newest lines
// anyway. The bound is in bytes, large enough that a start-up burst of a modded game (some MB) waits whole for a
// reader that keeps reading: only a reader that has stopped loses lines.
struct LineBound {
    std::string event = "game://log";
    // The game's end: it keeps its place after the lines posted before it (a crash's lines come before its exit).
    std::string after_lines = "game://exit";
    std::size_t max_bytes = 32u << 20; // line text plus a fixed cost per line
};

// The text that stands for `count` dropped lines.
std::string dropped_lines_text(std::uint64_t count);

// The `game://log` payload sent as one more line where `count` dropped lines were: {"line": the text above,
// "droppedLines": count}. A game's own line is always a JSON string, so no output of the game can pass for one.
json::Value dropped_lines_notice(std::uint64_t count);

// A ready-made queue for hosts with an event loop. Replies and events other than the bounded ones are never dropped
// and never wait behind lines: a take hands them out first, then the waiting lines (and the `after_lines` events
// among them) in their order. When the waiting lines exceed the byte bound, the oldest are dropped and one line in
// their place says how many. post() calls `wake` when the queue turns from nothing to take into something to take,
// and when the first reply or other event arrives while only lines wait (the host may be holding lines back); the
// host's loop then takes (the window shell wakes its main context with g_main_context_invoke).
class QueueOutbox final : public Outbox {
public:
    explicit QueueOutbox(std::function<void()> wake = {}, LineBound bound = {})
        : wake_(std::move(wake)), bound_(std::move(bound)) {}

    void post(Outgoing message) override;
    // Everything queued so far.
    std::deque<Outgoing> take_all();
    // Everything but lines, then waiting lines up to `line_bytes` of text (at least one).
    std::deque<Outgoing> take(std::size_t line_bytes);
    // Everything but lines: the waiting lines, and the `after_lines` events among them, stay (a host whose reader
    // is still busy with earlier lines).
    std::deque<Outgoing> take_urgent();
    // How many lines have been dropped since the start.
    std::uint64_t dropped_lines() const;
    // Blocks until something is queued or `closed()`; then takes as take() does (empty only once closed and drained).
    std::deque<Outgoing> wait_take(std::size_t line_bytes);
    std::deque<Outgoing> wait_take_all();
    // Wakes the waits for good.
    void close();

private:
    // One place in the line order: a line, a count of dropped lines, or an `after_lines` event (in `events_`).
    struct Waiting {
        enum class Kind : std::uint8_t { Line, Dropped, Event };
        Kind kind = Kind::Line;
        std::uint64_t dropped = 0;
        std::string text;
    };

    bool empty_locked() const { return urgent_.empty() && waiting_.empty(); }
    void drop_oldest_line_locked();
    std::deque<Outgoing> take_locked(std::size_t line_bytes);
    static std::size_t cost(const std::string& line) { return line.size() + kLineCost; }

    static constexpr std::size_t kLineCost = 64; // the bookkeeping of one waiting line
    std::function<void()> wake_;
    LineBound bound_;
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<Outgoing> urgent_;
    std::deque<Waiting> waiting_;
    std::deque<EventMessage> events_; // the `after_lines` events of `waiting_`, in order
    std::size_t line_count_ = 0;      // lines in `waiting_`
    std::size_t line_bytes_ = 0;      // their cost
    std::uint64_t dropped_ = 0;       // lines dropped so far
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
