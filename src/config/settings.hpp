#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

} // namespace velmora::config
