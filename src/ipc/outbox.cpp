/*
 * QueueOutbox sorts each posted message into one of two paths under one mutex. Replies and
 * ordinary events go to an urgent queue that is never trimmed. String lines of the bounded log
 * event go to a waiting order, which also holds counts of dropped lines and the `after_lines`
 * events that must stay behind the lines posted before them. When waiting lines cost more than the
 * byte bound, the oldest are folded into Dropped places, and each of those leaves as one notice
 * line. A take hands out the whole urgent queue first, then waiting places in order until its text
 * budget is spent; post() wakes the host callback and any blocked wait_take().
 */
#include "ipc/outbox.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <iterator>
#include <limits>

namespace velmora::ipc {

std::string dropped_lines_text(std::uint64_t count) {
    // A count of 1 reads "1 line of game output dropped"; 0 or 2 and up read "lines", e.g. "3
    // lines".
    return fmt::format("[Velmora] {} {} of game output dropped: the log could not keep up", count,
                       count == 1 ? "line" : "lines");
}

json::Value dropped_lines_notice(std::uint64_t count) {
    json::Value notice = json::Value::object();
    notice["line"] = dropped_lines_text(count);
    notice["droppedLines"] = count;
    return notice;
}

void QueueOutbox::post(Outgoing message) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        const bool was_empty = empty_locked();
        auto* event = std::get_if<EventMessage>(&message);
        // Only a string payload counts as a line. The log event with any other payload falls to
        // the urgent branch and is never dropped.
        if (event && event->name == bound_.event && event->payload.is_string()) {
            // The string is moved out of the posted payload, so the payload's allocation is reused
            // rather than copied.
            waiting_.push_back(Waiting{Waiting::Kind::Line, 0, std::move(event->payload.get_ref<std::string&>())});
            ++line_count_;
            line_bytes_ += cost(waiting_.back().text);
            // The newest line always stays; older ones make room for it.
            while (line_count_ > 1 && line_bytes_ > bound_.max_bytes)
                drop_oldest_line_locked();
            // Waking only on the empty-to-nonempty turn means a burst of lines calls wake_ once,
            // not once per line.
            wake = was_empty;
        } else if (event && event->name == bound_.after_lines && !waiting_.empty()) {
            // Behind the lines printed before it; with none waiting it leaves in order with the replies.
            events_.push_back(std::move(*event));
            waiting_.push_back(Waiting{Waiting::Kind::Event, 0, {}});
            wake = was_empty;
        } else {
            // The host may hold lines back (a page still busy with earlier ones), never a reply.
            wake = was_empty || urgent_.empty();
            // A second reply arriving while one is already urgent does not wake again; the host
            // has not taken the first yet.
            urgent_.push_back(std::move(message));
        }
    }
    if (wake) {
        cv_.notify_all();
        if (wake_)
            wake_();
    }
}

// Precondition: waiting_ holds at least one Line. post() calls this only while line_count_ > 1, so
// find_if never returns end().
void QueueOutbox::drop_oldest_line_locked() {
    // Only counts and events come before the oldest line, so the search and the erase stay near the front.
    auto it =
        std::find_if(waiting_.begin(), waiting_.end(), [](const Waiting& w) { return w.kind == Waiting::Kind::Line; });
    line_bytes_ -= cost(it->text);
    --line_count_;
    ++dropped_;
    // A Dropped place right before the line means the gap continues: [Dropped 2, a, b] with a
    // dropped becomes [Dropped 3, b], and no second notice appears.
    if (it != waiting_.begin() && std::prev(it)->kind == Waiting::Kind::Dropped) {
        ++std::prev(it)->dropped;
        waiting_.erase(it);
        return;
    }
    // The first of a gap: its place now counts the gap.
    it->kind = Waiting::Kind::Dropped;
    it->dropped = 1;
    // Swapping with an empty string releases the line's buffer; clear() would keep its capacity.
    std::string().swap(it->text);
}

std::deque<Outgoing> QueueOutbox::take_locked(std::size_t line_bytes) {
    std::deque<Outgoing> out = std::exchange(urgent_, {});
    std::size_t taken = 0;
    // taken == 0 lets one entry leave even with a budget of 0. The budget counts text plus one per
    // line, not cost(): with budget 10 and two 8-byte lines, the first makes taken 9 (< 10) and
    // the second 18, so the last line may overshoot. Dropped and Event places add nothing.
    while (!waiting_.empty() && (taken == 0 || taken < line_bytes)) {
        Waiting& next = waiting_.front();
        switch (next.kind) {
        case Waiting::Kind::Line:
            taken += next.text.size() + 1;
            line_bytes_ -= cost(next.text);
            --line_count_;
            out.push_back(EventMessage{bound_.event, json::Value(std::move(next.text))});
            break;
        case Waiting::Kind::Dropped:
            out.push_back(EventMessage{bound_.event, dropped_lines_notice(next.dropped)});
            break;
        case Waiting::Kind::Event:
            // Event places and events_ are pushed together in post() and popped together here, so
            // the front of events_ always belongs to this place.
            out.push_back(std::move(events_.front()));
            events_.pop_front();
            break;
        }
        waiting_.pop_front();
    }
    return out;
}

std::deque<Outgoing> QueueOutbox::take_all() {
    return take(std::numeric_limits<std::size_t>::max());
}

std::deque<Outgoing> QueueOutbox::take(std::size_t line_bytes) {
    std::lock_guard lock(mutex_);
    return take_locked(line_bytes);
}

std::deque<Outgoing> QueueOutbox::take_urgent() {
    std::lock_guard lock(mutex_);
    // Lines and their after_lines events keep their places, and line_count_ and line_bytes_ stay
    // as they were.
    return std::exchange(urgent_, {});
}

std::uint64_t QueueOutbox::dropped_lines() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

std::deque<Outgoing> QueueOutbox::wait_take(std::size_t line_bytes) {
    std::unique_lock lock(mutex_);
    // After close() the wait no longer blocks; each call then drains what is left until the result
    // is empty.
    cv_.wait(lock, [&] { return !empty_locked() || closed_; });
    return take_locked(line_bytes);
}

std::deque<Outgoing> QueueOutbox::wait_take_all() {
    return wait_take(std::numeric_limits<std::size_t>::max());
}

void QueueOutbox::close() {
    {
        std::lock_guard lock(mutex_);
        // closed_ is never cleared, so every later wait returns at once.
        closed_ = true;
    }
    cv_.notify_all();
}

bool OutboxEventSink::emit(std::string_view event, const json::Value& payload) {
    outbox_.post_event(std::string(event), payload);
    // Always true: post() neither fails nor waits for the page.
    return true;
}

bool OutboxEventSink::emit_owned(std::string_view event, json::Value&& payload) {
    outbox_.post_event(std::string(event), std::move(payload));
    return true;
}

} // namespace velmora::ipc
