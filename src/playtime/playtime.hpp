#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"

namespace velmora::playtime {

// playtime.json in the shared data folder.
struct Playtime {
    std::uint64_t total_seconds = 0;
    std::optional<std::uint64_t> last_played_at; // Unix seconds of the last counted session's end
    std::uint32_t sessions = 0;
    friend bool operator==(const Playtime&, const Playtime&) = default;
};

inline constexpr std::string_view kPlaytimeFile = "playtime.json";
// Sessions shorter than this are not counted.
inline constexpr std::uint64_t kMinimumSessionSeconds = 60;

// Missing keys take their defaults; unknown keys are ignored; everything else is strict.
Result<Playtime> decode_playtime(std::string_view text);
// {"totalSeconds", "lastPlayedAt", "sessions"} in this order.
json::Value playtime_to_json(const Playtime& playtime);

// Never fails: an unreadable file gives the zero record silently, an undecodable one with a warning.
Playtime load_playtime(const std::filesystem::path& shared_data);
// Counts a session of `seconds` (60 or more); the counters saturate. The file is replaced in one step.
Status add_session_playtime(const std::filesystem::path& shared_data, std::uint64_t seconds, const Clock& clock);

} // namespace velmora::playtime
