#pragma once

#include <string_view>

#include "core/json.hpp"

namespace velmora::state {

// Where back-end events leave for the interface ("launch://progress", "game://log", ...). Implementations never
// block on the page: the window shell queues to the main thread, the headless host writes a line.
class EventSink {
public:
    virtual ~EventSink() = default;
    // Returns false when the event could not be delivered.
    virtual bool emit(std::string_view event, const json::Value& payload) = 0;
    // The same for a payload the caller no longer needs: a sink that keeps it may take it over instead of copying.
    virtual bool emit_owned(std::string_view event, json::Value&& payload) { return emit(event, payload); }
};

// Drops everything (start-up before a window exists, tests that do not care).
class NullEventSink final : public EventSink {
public:
    bool emit(std::string_view, const json::Value&) override { return true; }
};

} // namespace velmora::state
