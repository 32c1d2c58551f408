/*
 * Reads and writes the play-time record, kept as JSON in the shared data folder. load_playtime
 * reads the file and decodes it with decode_playtime, and falls back to the zero record on any
 * failure. add_session_playtime loads the current record and adds one session with saturating
 * counters. It then stamps the clock's time and writes playtime_to_json's output back in one
 * atomic replace.
 */
#include "playtime/playtime.hpp"

#include <limits>
#include <system_error>

#include "config/log.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"

namespace velmora::playtime {

namespace {
constexpr std::string_view kTarget = "velmora_lib::playtime";

// Clamps at the maximum instead of wrapping: for uint32_t, a = 4294967295 and b = 1 gives
// 4294967295, because a is greater than max - 1.
template <class T> T saturating_add(T a, T b) {
    return a > std::numeric_limits<T>::max() - b ? std::numeric_limits<T>::max() : a + b;
}
} // namespace

Result<Playtime> decode_playtime(std::string_view text) {
    VELMORA_TRY(json::Value doc, json::parse_strict(text));
    VELMORA_TRY_VOID(json::expect_object(doc));
    Playtime p;
    VELMORA_TRY(auto total, json::optional_u64_field(doc, "totalSeconds"));
    // No null check follows for lastPlayedAt: null is how playtime_to_json writes an unset last
    // play.
    VELMORA_TRY(p.last_played_at, json::optional_u64_field(doc, "lastPlayedAt"));
    VELMORA_TRY(auto sessions, json::optional_u32_field(doc, "sessions"));
    // A null total or session count is a wrong type, not a default.
    if (const auto* v = json::find(doc, "totalSeconds"); v != nullptr && v->is_null())
        return fail(LauncherError::json("totalSeconds: invalid type: null, expected u64"));
    if (const auto* v = json::find(doc, "sessions"); v != nullptr && v->is_null())
        return fail(LauncherError::json("sessions: invalid type: null, expected u32"));
    // Missing keys take zero, so "{}" decodes to 0 seconds, 0 sessions and no last play.
    p.total_seconds = total.value_or(0);
    p.sessions = sessions.value_or(0);
    return p;
}

json::Value playtime_to_json(const Playtime& p) {
    json::Value out = json::Value::object();
    out["totalSeconds"] = p.total_seconds;
    out["lastPlayedAt"] = json::or_null(p.last_played_at);
    out["sessions"] = p.sessions;
    return out;
}

Playtime load_playtime(const std::filesystem::path& shared_data) {
    auto text = fs::read_file(shared_data / kPlaytimeFile, fs::kOwnFileLimitBytes);
    if (!text || !text::is_valid_utf8(*text))
        return {};
    auto decoded = decode_playtime(*text);
    if (!decoded) {
        log::warn(kTarget, "playtime could not be read; starting the count again",
                  {{"error", decoded.error().message()}});
        return {};
    }
    return *decoded;
}

Status add_session_playtime(const std::filesystem::path& shared_data, std::uint64_t seconds, const Clock& clock) {
    Playtime p = load_playtime(shared_data);
    // A session below the minimum changes nothing and still reports success: 59 seconds writes no
    // file.
    if (seconds < kMinimumSessionSeconds)
        return {};
    p.total_seconds = saturating_add(p.total_seconds, seconds);
    p.sessions = saturating_add<std::uint32_t>(p.sessions, 1);
    auto since_epoch = clock.now().time_since_epoch();
    // A clock before 1970 leaves no last-played time rather than casting a negative count to a
    // huge unsigned value.
    if (since_epoch.count() < 0)
        p.last_played_at.reset();
    else
        p.last_played_at =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since_epoch).count());
    // Replaced in one step, so a crash mid-write cannot leave a truncated record that resets the count.
    // Three numbers: far below the read's bound, which the check keeps true should the record grow.
    const std::string text = json::to_pretty(playtime_to_json(p));
    VELMORA_TRY_VOID(fs::check_read_back("The play time", text.size(), fs::kOwnFileLimitBytes));
    return fs::write_atomic(shared_data / kPlaytimeFile, text, fs::Links::Follow);
}

} // namespace velmora::playtime
