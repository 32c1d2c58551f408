#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::config {

enum class Animations { System, On, Off };
enum class Locale { Ru, En };

// The player's settings (config.json in shared data). Field order is the JSON key order.
struct Settings {
    std::optional<std::string> java_path;
    bool java_auto = true;
    std::uint32_t memory_mb = 4096;
    std::uint32_t system_memory_mb = 0; // measured, never read from input
    std::uint32_t window_width = 854;
    std::uint32_t window_height = 480;
    bool fullscreen = false;
    std::optional<std::string> jvm_args;
    bool use_version_jvm_args = true;
    std::optional<std::string> server;
    Animations animations = Animations::On;
    Locale locale = Locale::Ru;

    friend bool operator==(const Settings&, const Settings&) = default;
};

std::string_view animations_name(Animations value);
std::string_view locale_name(Locale value);

// All twelve keys in field order.
json::Value settings_to_json(const Settings& settings);
// The record reader: an object (unknown keys and systemMemoryMb skipped, absent keys default) or an array of the
// eleven stored values in order. Values must fit their type exactly; errors are Json. systemMemoryMb stays 0.
Result<Settings> settings_from_json(const json::Value& value);
// config.json's text through the strict reader, then the record reader.
Result<Settings> settings_from_text(std::string_view text);
// Pretty form of config.json: two-space indent, no final line break.
std::string settings_file_text(const Settings& settings);

// The heap cap for a machine: 16384 when the memory is unknown (0), else 80 % of it, at least 2048.
std::uint32_t memory_cap_mb(std::uint32_t system_memory_mb);
// Start-up rules on a record read from the file: window size clamped, memory into 2048..cap, systemMemoryMb set.
Settings apply_start_up_rules(Settings settings, std::uint32_t system_memory_mb, bool from_file);
// Total physical memory in MiB, rounded down; 0 when it cannot be measured.
std::uint32_t measure_system_memory_mb();

inline constexpr std::string_view kSettingsFileName = "config.json";

// Never fails: a missing or bad config.json silently gives the defaults. Measures the machine unless given.
Settings load_settings(const std::filesystem::path& shared_data,
                       std::optional<std::uint32_t> system_memory_mb = std::nullopt);
// Creates the folder and replaces config.json in one step; Io on failure. Settings whose file would be larger than
// the start-up reads (fs::kOwnFileLimitBytes) are an Io error before anything is written.
Status save_settings(const std::filesystem::path& shared_data, const Settings& settings);

} // namespace velmora::config
