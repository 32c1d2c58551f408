/*
 * Reads, bounds and writes the player's settings file. settings_from_text parses strictly, and
 * settings_from_json accepts either an object keyed by name or an array in kStoredKeys order, both
 * routed through read_field. load_settings passes the result, or the defaults when the file is
 * missing or cannot be read or parsed, through apply_start_up_rules with the system memory.
 * save_settings writes the pretty JSON of settings_to_json atomically, which also carries the
 * output-only systemMemoryMb.
 */
#include "config/settings.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>
#include <limits>
#include <sys/sysinfo.h>
#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace velmora::config {

namespace {

constexpr std::uint32_t kMinWidth = 320, kMaxWidth = 7680;
constexpr std::uint32_t kMinHeight = 240, kMaxHeight = 4320;
constexpr std::uint32_t kMinMemory = 2048;
// Cap used when the system memory could not be measured.
constexpr std::uint32_t kUnknownMemoryCap = 16384;

// The eleven stored keys in record order (systemMemoryMb is output only).
constexpr std::array<std::string_view, 11> kStoredKeys = {"javaPath",     "javaAuto",   "memoryMb", "windowWidth",
                                                          "windowHeight", "fullscreen", "jvmArgs",  "useVersionJvmArgs",
                                                          "server",       "animations", "locale"};

Result<std::optional<std::string>> read_optional_text(const json::Value& v) {
    if (v.is_null())
        return std::optional<std::string>{};
    VELMORA_TRY(auto s, json::as_string(v));
    return std::optional<std::string>{std::move(s)};
}

template <class E, std::size_t N>
Result<E> read_variant(const json::Value& v, const std::array<std::pair<std::string_view, E>, N>& variants) {
    // The expected-values text reads "`ru` or `en`" for two variants and "one of `system`, `on`,
    // `off`" for more, so a stored "de" locale fails with "unknown variant `de`, expected `ru` or
    // `en`".
    std::string expected = N == 2 ? "" : "one of ";
    for (std::size_t i = 0; i < N; ++i) {
        if (i > 0)
            expected += N == 2 ? " or " : ", ";
        expected += fmt::format("`{}`", variants[i].first);
    }
    if (!v.is_string())
        return fail(LauncherError::json(fmt::format("invalid type: {}, expected {}", json::describe(v), expected)));
    const auto& s = v.get_ref<const std::string&>();
    for (const auto& [name, value] : variants)
        if (s == name)
            return value;
    return fail(LauncherError::json(fmt::format("unknown variant `{}`, expected {}", s, expected)));
}

constexpr std::array<std::pair<std::string_view, Animations>, 3> kAnimations = {
    {{"system", Animations::System}, {"on", Animations::On}, {"off", Animations::Off}}};
constexpr std::array<std::pair<std::string_view, Locale>, 2> kLocales = {{{"ru", Locale::Ru}, {"en", Locale::En}}};

// Sets the field of one stored key from its value.
Status read_field(Settings& s, std::string_view key, const json::Value& v) {
    // Moves a successful value into the field or passes the read error up unchanged, leaving the
    // field as it was.
    auto wrap = [&](auto result, auto& slot) -> Status {
        if (!result)
            return fail(result.error());
        slot = std::move(*result);
        return {};
    };
    if (key == "javaPath")
        return wrap(read_optional_text(v), s.java_path);
    if (key == "javaAuto")
        return wrap(json::as_bool(v), s.java_auto);
    if (key == "memoryMb")
        return wrap(json::as_u32(v), s.memory_mb);
    if (key == "windowWidth")
        return wrap(json::as_u32(v), s.window_width);
    if (key == "windowHeight")
        return wrap(json::as_u32(v), s.window_height);
    if (key == "fullscreen")
        return wrap(json::as_bool(v), s.fullscreen);
    if (key == "jvmArgs")
        return wrap(read_optional_text(v), s.jvm_args);
    if (key == "useVersionJvmArgs")
        return wrap(json::as_bool(v), s.use_version_jvm_args);
    if (key == "server")
        return wrap(read_optional_text(v), s.server);
    if (key == "animations")
        return wrap(read_variant(v, kAnimations), s.animations);
    if (key == "locale")
        return wrap(read_variant(v, kLocales), s.locale);
    return {}; // not a stored key: skipped
}

} // namespace

std::string_view animations_name(Animations value) {
    for (const auto& [name, v] : kAnimations)
        if (v == value)
            return name;
    // Only a value outside the three listed ones reaches this and is written as "on".
    return "on";
}

std::string_view locale_name(Locale value) {
    return value == Locale::En ? "en" : "ru";
}

json::Value settings_to_json(const Settings& s) {
    json::Value out = json::Value::object();
    out["javaPath"] = json::or_null(s.java_path);
    out["javaAuto"] = s.java_auto;
    out["memoryMb"] = s.memory_mb;
    // Written for the interface only; read_field ignores it on the way back in.
    out["systemMemoryMb"] = s.system_memory_mb;
    out["windowWidth"] = s.window_width;
    out["windowHeight"] = s.window_height;
    out["fullscreen"] = s.fullscreen;
    out["jvmArgs"] = json::or_null(s.jvm_args);
    out["useVersionJvmArgs"] = s.use_version_jvm_args;
    out["server"] = json::or_null(s.server);
    out["animations"] = animations_name(s.animations);
    out["locale"] = locale_name(s.locale);
    return out;
}

Result<Settings> settings_from_json(const json::Value& value) {
    Settings s;
    // Keys may come in any order or be missing, which leaves the Settings defaults; one bad stored
    // value fails the whole read.
    if (value.is_object()) {
        for (const auto& [key, v] : value.items())
            VELMORA_TRY_VOID(read_field(s, key, v));
        return s;
    }
    if (value.is_array()) {
        // The array form is positional in kStoredKeys order: fewer than eleven elements leave the
        // rest at their defaults, and more are refused, twelve giving "invalid length 12, expected
        // struct Settings with 11 elements".
        if (value.size() > kStoredKeys.size())
            return fail(LauncherError::json(fmt::format("invalid length {}, expected struct Settings with {} elements",
                                                        value.size(), kStoredKeys.size())));
        for (std::size_t i = 0; i < value.size(); ++i)
            VELMORA_TRY_VOID(read_field(s, kStoredKeys[i], value[i]));
        return s;
    }
    return fail(LauncherError::json(fmt::format("invalid type: {}, expected struct Settings", json::describe(value))));
}

Result<Settings> settings_from_text(std::string_view text) {
    // Only a stored key written twice is an error; a repeated key the record skips anyway is harmless.
    auto harmless_duplicate = [](std::size_t depth, std::string_view key) {
        // A duplicate is harmful only at depth 1 and only for one of the eleven stored keys; other
        // duplicates pass the strict parse.
        return depth != 1 || std::find(kStoredKeys.begin(), kStoredKeys.end(), key) == kStoredKeys.end();
    };
    VELMORA_TRY(json::Value value, json::parse_strict(text, harmless_duplicate));
    return settings_from_json(value);
}

std::string settings_file_text(const Settings& settings) {
    return json::to_pretty(settings_to_json(settings));
}

std::uint32_t memory_cap_mb(std::uint32_t system_memory_mb) {
    // Zero means the memory is unknown and gives 16384; otherwise 80% of the system memory,
    // rounded down, but never below 2048: 8192 gives 6553, and 2000 gives 1600, raised to 2048.
    if (system_memory_mb == 0)
        return kUnknownMemoryCap;
    auto cap = static_cast<std::uint32_t>(0.8 * static_cast<double>(system_memory_mb));
    return std::max(cap, kMinMemory);
}

Settings apply_start_up_rules(Settings s, std::uint32_t system_memory_mb, bool from_file) {
    // Window sizes are clamped only for values read from a file; defaults pass as they are.
    if (from_file) {
        s.window_width = std::clamp(s.window_width, kMinWidth, kMaxWidth);
        s.window_height = std::clamp(s.window_height, kMinHeight, kMaxHeight);
    }
    s.system_memory_mb = system_memory_mb;
    std::uint32_t cap = memory_cap_mb(system_memory_mb);
    // The floor check comes first, and since the cap is at least kMinMemory the two bounds never
    // conflict: 12000 on an 8192 MB system becomes 6553, and 1024 becomes 2048.
    if (s.memory_mb < kMinMemory)
        s.memory_mb = kMinMemory;
    else if (s.memory_mb > cap)
        s.memory_mb = cap;
    return s;
}

std::uint32_t measure_system_memory_mb() {
    struct sysinfo info {};
    // A failed sysinfo returns 0, which memory_cap_mb treats as unknown memory.
    if (::sysinfo(&info) != 0)
        return 0;
    // The product is taken in 128 bits so a large totalram times mem_unit cannot overflow; a
    // mem_unit of 0 counts as 1, and a result beyond 32 bits saturates.
    unsigned __int128 bytes = static_cast<unsigned __int128>(info.totalram) * std::max<unsigned>(info.mem_unit, 1);
    unsigned __int128 mb = bytes / 1048576;
    return mb > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                          : static_cast<std::uint32_t>(mb);
}

Settings load_settings(const std::filesystem::path& shared_data, std::optional<std::uint32_t> system_memory_mb) {
    Settings settings;
    bool from_file = false;
    // A missing or unreadable file and text that fails to parse all leave the defaults with
    // from_file false.
    if (auto text = fs::read_file(shared_data / kSettingsFileName, fs::kOwnFileLimitBytes)) {
        if (auto read = settings_from_text(*text)) {
            settings = std::move(*read);
            from_file = true;
        }
    }
    // A memory figure passed in is used instead of measuring.
    return apply_start_up_rules(std::move(settings), system_memory_mb ? *system_memory_mb : measure_system_memory_mb(),
                                from_file);
}

Status save_settings(const std::filesystem::path& shared_data, const Settings& settings) {
    std::string text = settings_file_text(settings);
    // A file the next start cannot read counts as no file: the defaults would come back and the next change would
    // write them over the player's settings.
    if (text.size() > fs::kOwnFileLimitBytes)
        return fail(LauncherError::io_message(fmt::format(
            "The settings would take {} in {}, more than the {} the launcher reads; they were not changed.",
            text::byte_size_text(text.size()), kSettingsFileName, text::byte_size_text(fs::kOwnFileLimitBytes))));
    return fs::write_atomic(shared_data / kSettingsFileName, text, fs::Links::Follow);
}

} // namespace velmora::config
