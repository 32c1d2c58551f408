#include "ipc/outbox.hpp"

namespace velmora::ipc {

void QueueOutbox::post(Outgoing message) {
    bool was_empty;
    {
        std::lock_guard lock(mutex_);
        was_empty = queue_.empty();
        queue_.push_back(std::move(message));
    }
    // Only an empty queue has a waiter to wake; a chatty sender does not pay a wake-up per message.
    if (was_empty) {
        cv_.notify_all();
        if (wake_)
            wake_();
    }
}

std::deque<Outgoing> QueueOutbox::take_all() {
    std::lock_guard lock(mutex_);
    return std::exchange(queue_, {});
}

std::deque<Outgoing> QueueOutbox::wait_take_all() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return !queue_.empty() || closed_; });
    return std::exchange(queue_, {});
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
