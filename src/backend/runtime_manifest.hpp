#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/loader.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::net {
class HttpClient;
}

namespace velmora::backend {

// The runtime manifest as the site sends it.
struct RuntimeFile {
    std::string relative_path;
    std::uint64_t size = 0;
    std::string sha256;
    std::string updated_at;
    std::string group;
    std::string download_url; // may be site-relative as sent; the verified manifest resolves it and the mirrors
    std::vector<std::string> mirror_urls;
};
using RawRuntimeFile = RuntimeFile;

struct RawRuntimePackage {
    std::string format;
    std::uint64_t size = 0;
    std::string sha256;
    std::string runtime_sha256;
    std::string download_url;
    std::optional<std::string> signature;
};

struct RawRuntimeManifest {
    std::string runtime_id;
    std::string minecraft_version;
    std::optional<std::string> loader;
    std::optional<std::string> loader_version;
    std::optional<std::string> forge_version;
    std::optional<std::string> installed_version_id;
    std::optional<std::string> platform;
    std::string generated_at;
    std::uint32_t file_count = 0;
    std::string runtime_sha256;
    std::optional<std::string> signature;
    std::optional<RawRuntimePackage> runtime_package;
    std::vector<RawRuntimeFile> files;
};

// Unknown keys are ignored; a missing required key or a wrong type is `Json`.
Result<RawRuntimeManifest> decode_raw_runtime_manifest(const json::Value& value);

struct RuntimePackage {
    std::string format;
    std::string sha256;
    std::string runtime_sha256;
    std::string download_url;
    std::uint64_t size = 0;
};

// A verified runtime manifest.
struct RuntimeManifest {
    std::string runtime_id;
    std::string minecraft_version;
    std::string loader_version;
    std::string version_id;
    LoaderKind loader = LoaderKind::Vanilla;
    std::string generated_at;
    std::string runtime_sha256;
    std::vector<RuntimeFile> files;
    std::optional<std::string> platform;
    std::optional<RuntimePackage> package;
    std::uint32_t file_count = 0;
};

inline constexpr std::string_view kKnownPlatformKeys[] = {"windows-x64", "windows-x86", "linux-x64", "linux-x86",
                                                          "macos-x64"};
bool is_known_platform_key(std::string_view key);

// The platform trimmed, or none when missing or blank.
std::optional<std::string> manifest_platform(const RawRuntimeManifest& raw);

// A site path ("/files/a.jar", not "//host/...") becomes the site's base address followed by it; every other
// address stays as it is.
void resolve_download_url(std::string& address, std::string_view site_base_url);

// Format, digest, signature and signed text of the manifest's runtime package (`manifest.package` present).
Status verify_runtime_package(const RuntimeManifest& manifest, const std::optional<std::string>& signature,
                              std::string_view signing_key);

// Every check of the signed content, in order: signature present, Minecraft and loader versions, file count,
// integrity digest, manifest signature, runtime package; then site paths are resolved. `Backend` errors with fixed
// sentences.
Result<RuntimeManifest> verify_runtime_manifest(const RawRuntimeManifest& raw, std::string_view signing_key,
                                                std::string_view site_base_url);

// GET /runtime/public/manifest?platform=<platform_key> without a token, then every check above.
Result<RuntimeManifest> fetch_runtime_manifest(const net::HttpClient& client, std::string_view signing_key,
                                               std::string_view platform_key);

} // namespace velmora::backend
