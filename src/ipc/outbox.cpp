#include "ipc/outbox.hpp"

#include <fmt/format.h>
#include <limits>

namespace velmora::ipc {

std::string dropped_lines_text(std::uint64_t count) {
    return fmt::format("[Velmora] {} {} of game output dropped: the log could not keep up", count,
                       count == 1 ? "line" : "lines");
}

void QueueOutbox::post(Outgoing message) {
    bool wake;
    {
        std::lock_guard lock(mutex_);
        const bool was_empty = empty_locked();
        auto* event = std::get_if<EventMessage>(&message);
        if (event && event->name == bound_.event && event->payload.is_string()) {
            lines_.push_back(std::move(event->payload.get_ref<std::string&>()));
            line_bytes_ += cost(lines_.back());
            // The newest line always stays; older ones make room for it.
            while (lines_.size() > 1 && (lines_.size() > bound_.max_lines || line_bytes_ > bound_.max_bytes)) {
                line_bytes_ -= cost(lines_.front());
                lines_.pop_front();
                ++dropped_;
            }
            wake = was_empty;
        } else {
            // The host may hold lines back (a page still busy with earlier ones), never a reply.
            wake = was_empty || urgent_.empty();
            urgent_.push_back(std::move(message));
        }
    }
    if (wake) {
        cv_.notify_all();
        if (wake_)
            wake_();
    }
}

std::deque<Outgoing> QueueOutbox::take_locked(std::size_t line_bytes) {
    std::deque<Outgoing> out = std::exchange(urgent_, {});
    if (dropped_ > 0)
        out.push_back(EventMessage{bound_.event, json::Value(dropped_lines_text(std::exchange(dropped_, 0)))});
    std::size_t taken = 0;
    while (!lines_.empty() && (taken == 0 || taken < line_bytes)) {
        taken += lines_.front().size() + 1;
        line_bytes_ -= cost(lines_.front());
        out.push_back(EventMessage{bound_.event, json::Value(std::move(lines_.front()))});
        lines_.pop_front();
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

std::deque<Outgoing> QueueOutbox::wait_take(std::size_t line_bytes) {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !empty_locked() || closed_; });
    return take_locked(line_bytes);
}

std::deque<Outgoing> QueueOutbox::wait_take_all() {
    return wait_take(std::numeric_limits<std::size_t>::max());
}

void QueueOutbox::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool OutboxEventSink::emit(std::string_view event, const json::Value& payload) {
    outbox_.post_event(std::string(event), payload);
    return true;
}

bool OutboxEventSink::emit_owned(std::string_view event, json::Value&& payload) {
    outbox_.post_event(std::string(event), std::move(payload));
    return true;
}

} // namespace velmora::ipc
