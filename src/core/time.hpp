#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace velmora {

// Injected wherever time matters, so tests can move it.
struct Clock {
    std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

    std::int64_t unix_seconds() const;
};

std::int64_t to_unix_seconds(std::chrono::system_clock::time_point t);
// "2026-03-07T09:14:02.481937Z"
std::string format_utc_micros(std::chrono::system_clock::time_point t);
// "2026-03-07"
std::string format_utc_date(std::chrono::system_clock::time_point t);

} // namespace velmora
