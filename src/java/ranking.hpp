#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "java/candidate.hpp"

namespace velmora::net {
class HttpClient;
}

namespace velmora::java {

// Asked for when the runtime manifest cannot tell.
inline constexpr std::uint32_t kFallbackJavaMajor = 21;

// Higher is better: 10000 for the required major, 2000 - 250 per version newer, 500 - 250 per version older (never
// below 0), +200 for a 64-bit runtime, + minor + patch + 10 * major.
std::int64_t java_score(const JavaCandidate& candidate, std::uint32_t required_major);
// less: a comes first. Score, then major, minor, patch (higher first), then the path component by component.
std::strong_ordering compare_java_candidates(const JavaCandidate& a, const JavaCandidate& b,
                                             std::uint32_t required_major);
// Stable sort, best first.
void sort_java_candidates(std::vector<JavaCandidate>& candidates, std::uint32_t required_major);

// The Java major a Minecraft version needs: 1.16 and older 8, 1.17 16, 1.18-1.20.4 17, 1.20.5 and newer 21, anything
// that does not start with "1." 21.
std::uint32_t required_java_major(std::string_view minecraft_version);
// From the verified runtime manifest; kFallbackJavaMajor when it cannot be fetched or verified (nothing logged).
std::uint32_t required_java_major(const net::HttpClient& client, std::string_view signing_key,
                                  std::string_view platform_key);

// One entry of the list the interface shows.
struct JavaRuntime {
    std::string path;
    std::string version; // "17.0.9"
    std::uint32_t major = 0;
    std::optional<std::string> vendor;
    bool managed = false;

    friend bool operator==(const JavaRuntime&, const JavaRuntime&) = default;
};

JavaRuntime to_java_runtime(const JavaCandidate& candidate);
// Required major from the manifest (kFallbackJavaMajor without a client), a fresh discovery under `runtime_dir`,
// stable sort. Never fails. Blocking; a closing `client` ends it early.
std::vector<JavaRuntime> list_java_runtimes(const net::HttpClient* client, std::string_view signing_key,
                                            std::string_view platform_key, const std::filesystem::path& runtime_dir);
// Array of {path, version, major, vendor, managed}, keys in that order.
json::Value serialize_java_runtimes(const std::vector<JavaRuntime>& runtimes);

} // namespace velmora::java
