#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "update/semver.hpp"

namespace velmora::update {

inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";

// One release as the endpoint describes it:
// {"version", "notes"?, "pub_date"?, "platforms": {"linux-x86_64": {"url", "signature"}}}. "signature" is the
// standard base64 of the whole .minisig file.
struct ReleaseManifest {
    std::string version;
    SemVer semver;
    std::optional<std::string> notes;
    std::optional<std::string> pub_date;
    // The entry of this platform, when the release has one.
    std::optional<std::string> url;
    std::optional<std::string> signature;
};

// "<target>-<arch>".
std::string platform_key();

// The endpoint template with "{{target}}", "{{arch}}" and "{{current_version}}" filled in.
std::string fill_endpoint(std::string_view endpoint_template, std::string_view current_version);

// Strict JSON; the errors name what is wrong.
Result<ReleaseManifest> parse_release_manifest(std::string_view text);

} // namespace velmora::update
