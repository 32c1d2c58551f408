#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <utility>

namespace velmora::shell {

// The primary monitor's size in physical pixels (the first monitor when none is marked primary). GDK belongs to the
// main thread: from inside the running loop it answers at once; from another thread it asks there and waits at most
// `limit`; no answer (the loop has stopped, no display) gives nothing.
std::optional<std::pair<std::uint32_t, std::uint32_t>>
primary_monitor_size(std::chrono::milliseconds limit = std::chrono::seconds(2));

} // namespace velmora::shell
