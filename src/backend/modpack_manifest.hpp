#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/runtime_manifest.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::net {
class HttpClient;
}

namespace velmora::backend {

// The modpack manifest as the site sends it.
struct RawModpackPolicy {
    std::string label;
    std::string relative_path;
    std::string mode;
    std::optional<std::string> description;
};

struct RawModpackFile {
    std::string relative_path;
    std::uint64_t size = 0;
    std::string sha256;
    std::string updated_at;
    std::string bucket;
    std::optional<std::string> sync_mode;
    std::optional<std::string> optional_key;
    std::string download_url;
    bool disabled_by_default = false;
};

struct RawModpackManifest {
    std::string generated_at;
    std::uint32_t file_count = 0;
    std::string manifest_sha256;
    std::optional<std::string> signature;
    std::vector<RawModpackPolicy> policies;
    std::vector<RawModpackFile> files;
};

// Unknown keys are ignored; a missing required key, a wrong type or a bad number is `Json`.
Result<RawModpackManifest> decode_raw_modpack_manifest(const json::Value& value);

enum class SyncMode { Sync, SeedOnce, Ignore };

// Trimmed and ASCII upper-cased: exactly "SYNC" or "SEED_ONCE", anything else IGNORE.
SyncMode parse_sync_mode(std::string_view text);
// The word for a file without a sync mode, by its path's first folder ("\" read as "/", prefixes byte for byte).
std::string_view default_sync_mode(std::string_view relative_path);

// OPTIONAL marks an optional mod, REQUIRED a resource pack the game must have enabled; any other word means nothing.
enum class Bucket { Optional, Required, Other };

// "OPTIONAL" or "REQUIRED" in any ASCII case (not trimmed), anything else Other.
Bucket parse_bucket(std::string_view text);

// A word of the manifest, read once into what it means, with the text kept as received: the integrity text and the
// plan's fingerprint carry it byte for byte.
template <class Kind, Kind (*Read)(std::string_view)> class ManifestWord {
public:
    ManifestWord() : ManifestWord(std::string()) {}
    ManifestWord(std::string text) : text_(std::move(text)), kind_(Read(text_)) {}
    ManifestWord(const char* text) : ManifestWord(std::string(text)) {}

    const std::string& text() const { return text_; }
    Kind kind() const { return kind_; }

    friend bool operator==(const ManifestWord& a, const ManifestWord& b) { return a.text_ == b.text_; }
    template <class Text>
    requires std::convertible_to<const Text&, std::string_view>
    friend bool operator==(const ManifestWord& a, const Text& b) { return a.text_ == std::string_view(b); }

private:
    std::string text_;
    Kind kind_;
};

using BucketWord = ManifestWord<Bucket, parse_bucket>;
using SyncModeWord = ManifestWord<SyncMode, parse_sync_mode>;

// A policy whose mode is exactly "SYNC" in any ASCII case (not trimmed).
bool is_sync_policy_mode(std::string_view mode);

struct ModpackFile {
    std::string relative_path; // as received
    std::uint64_t size = 0;
    std::string sha256;
    std::string updated_at;
    BucketWord bucket;
    SyncModeWord sync_mode; // as received when it has visible characters, else the default word
    std::optional<std::string> optional_key;
    std::string download_url; // site paths resolved onto the site
    bool disabled_by_default = false;
};

// A verified modpack manifest.
struct ModpackManifest {
    std::string generated_at;
    std::string manifest_sha256;
    std::uint32_t file_count = 0;
    std::vector<RawModpackPolicy> policies;
    std::vector<ModpackFile> files;
};

// The path rules of a modpack's files, after the signature: no file at one of the launcher's own names, no path
// listed twice with different content, and none listed twice to be handled differently (another bucket, sync mode or
// optional key: one listing would place the file and the other remove it, on every launch), no file where a parked
// mod is placed and no two parked mods placed at one path. Backend errors naming the path.
Status check_modpack_paths(const std::vector<RawModpackFile>& files);

// Backend "Modpack manifest lists the path <path> with other content than the runtime manifest." for a file that the
// runtime manifest lists too, with another digest or size: the two syncs would replace each other's file on every
// launch.
Status refuse_paths_of_the_runtime(const std::vector<ModpackFile>& files, const std::vector<RuntimeFile>& runtime);

// Signature present, sync modes filled in, file count, integrity digest, signature, the path rules; then site paths
// are resolved.
// `Backend` errors with fixed sentences.
Result<ModpackManifest> verify_modpack_manifest(RawModpackManifest raw, std::string_view signing_key,
                                                std::string_view site_base_url);

// GET /modpack/public/manifest without a token, then every check above.
Result<ModpackManifest> fetch_modpack_manifest(const net::HttpClient& client, std::string_view signing_key);

} // namespace velmora::backend
