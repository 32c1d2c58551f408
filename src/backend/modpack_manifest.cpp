/*
 * Turns the site's modpack manifest into a verified ModpackManifest. fetch_modpack_manifest gets
 * the JSON, decode_raw_modpack_manifest maps its keys onto raw records, and
 * verify_modpack_manifest then checks in a fixed order: signature present, blank sync modes
 * replaced by path defaults, file count, the SHA-256 of the integrity text against manifestSha256,
 * the Ed25519 signature, and the path rules of check_modpack_paths. Only after all of these are
 * the raw records moved into ModpackFile values and site-relative download addresses resolved.
 * Sync modes must be filled in before integrity_text runs, because it dereferences each file's
 * sync_mode. refuse_paths_of_the_runtime is a separate check that compares the result with an
 * already verified runtime manifest.
 */
#include "backend/modpack_manifest.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_map>

#include "backend/flexible_number.hpp"
#include "backend/manifest_paths.hpp"
#include "backend/runtime_manifest.hpp"
#include "backend/signing.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "files/files.hpp"
#include "net/backend.hpp"

namespace velmora::backend {

namespace {

Result<RawModpackPolicy> decode_policy(const json::Value& v) {
    using P = RawModpackPolicy;
    return json::decode_record<P>(v, json::field("label", &P::label), json::field("relativePath", &P::relative_path),
                                  json::field("mode", &P::mode), json::field("description", &P::description));
}

Result<RawModpackFile> decode_file(const json::Value& v) {
    using F = RawModpackFile;
    // "size" goes through flexible_u64_field rather than a plain number reading, and
    // disabledByDefault falls back to false through or_default.
    return json::decode_record<F>(v, json::field("relativePath", &F::relative_path),
                                  json::field("size", &F::size, flexible_u64_field), json::field("sha256", &F::sha256),
                                  json::field("updatedAt", &F::updated_at), json::field("bucket", &F::bucket),
                                  json::field("syncMode", &F::sync_mode), json::field("optionalKey", &F::optional_key),
                                  json::field("downloadUrl", &F::download_url),
                                  json::field("disabledByDefault", &F::disabled_by_default, json::or_default(false)));
}

bool is_blank_or_absent(const std::optional<std::string>& text) {
    return !text || text::is_blank(*text);
}

// Writes one line per policy, then one per file, in manifest order, joined by '\n' with no
// trailing newline. Reordering entries therefore changes the digest. An absent description or
// optional key enters as empty text, so absent and "" hash alike.
std::string integrity_text(const RawModpackManifest& raw) {
    std::string out;
    bool first = true;
    auto line = [&](std::string text) {
        if (!first)
            out += '\n';
        first = false;
        out += text;
    };
    for (const auto& p : raw.policies)
        line(signed_payload("policy", {p.relative_path, p.mode, p.label, p.description.value_or("")}));
    for (const auto& f : raw.files) {
        // The size enters as decimal text, e.g. 1048576 becomes "1048576".
        std::string size = std::to_string(f.size);
        line(signed_payload("file",
                            {f.relative_path, f.sha256, size, f.bucket, *f.sync_mode, f.optional_key.value_or(""),
                             f.disabled_by_default ? "true" : "false", f.download_url}));
    }
    return out;
}

// A blank or absent mode falls back to the path's default, so "" and a missing key on "mods/a.jar"
// both read as SYNC. This matters when check_modpack_paths is given files whose modes were not
// filled in.
std::string_view sync_mode_of(const RawModpackFile& f) {
    return is_blank_or_absent(f.sync_mode) ? default_sync_mode(f.relative_path) : std::string_view(*f.sync_mode);
}

// What the sync does with a listing: its bucket, its sync mode and its optional key (trimmed).
bool same_handling(const RawModpackFile& a, const RawModpackFile& b) {
    // Compares meanings, not texts. "sync" and " SYNC " parse equal, any two unknown buckets are
    // both Other, and an absent optional key equals "" or "  ".
    return parse_bucket(a.bucket) == parse_bucket(b.bucket) &&
           parse_sync_mode(sync_mode_of(a)) == parse_sync_mode(sync_mode_of(b)) &&
           text::trim(a.optional_key.value_or("")) == text::trim(b.optional_key.value_or(""));
}

} // namespace

// Runs two passes over paths passed through normalize_rel_path, so different spellings of one path
// meet. The first pass keeps the first listing of each path and accepts a repeat only with the
// same handling. The second pass checks parked mods and file/folder clashes against that full set.
Status check_modpack_paths(const std::vector<RawModpackFile>& listing) {
    VELMORA_TRY_VOID(refuse_path_listed_twice(listing, "Modpack"));
    std::unordered_map<std::string, const RawModpackFile*> seen;
    seen.reserve(listing.size());
    for (const auto& file : listing) {
        // try_emplace keeps the first listing, and each later one is compared with it. For
        // example, "mods/a.jar" listed once as OPTIONAL and once as REQUIRED fails.
        auto [it, fresh] = seen.try_emplace(files::normalize_rel_path(file.relative_path), &file);
        if (!fresh && !same_handling(*it->second, file))
            return fail(LauncherError::backend(
                fmt::format("Modpack manifest lists the path {} twice with different handling.", it->first)));
    }
    // Where each parked mod is placed while its option is on, and which parked mod goes there.
    std::unordered_map<std::string, std::string> placed;
    for (const auto& file : listing) {
        // Besides the parking checks, the path's folder prefixes are tested from longest to
        // shortest, e.g. "a/b/c" tests "a/b" and then "a". The cut > 0 condition stops before an
        // empty prefix.
        const std::string path = files::normalize_rel_path(file.relative_path);
        // A listed file where a parked mod is placed: the two would replace (or remove) each other on every launch.
        if (path.starts_with(kParkingFolder)) {
            // The active place is "mods/" plus the last path segment, so a parked ".../a.jar"
            // lands at "mods/a.jar".
            std::string active = "mods/" + path.substr(path.rfind('/') + 1);
            if (seen.contains(active))
                return fail(LauncherError::backend(fmt::format(
                    "Modpack manifest lists the path {}, where the parked mod {} is placed.", active, path)));
            // Two parked mods of one file name share that place: one would hold the other's content, or switching
            // one off would remove the other's.
            auto [other, fresh] = placed.try_emplace(std::move(active), path);
            // The same parked path listed twice is allowed here, since the first pass already
            // checked its duplicates. Only a different parked path at the same place fails.
            if (!fresh && other->second != path)
                return fail(LauncherError::backend(
                    fmt::format("Modpack manifest lists the path {}, placed at {} like the parked mod {}.", path,
                                other->first, other->second)));
        }
        // A listed file in the place of another's folder: one of the two can never be written.
        for (auto cut = path.rfind('/'); cut != std::string::npos && cut > 0; cut = path.rfind('/', cut - 1))
            if (seen.contains(path.substr(0, cut)))
                return fail(LauncherError::backend(fmt::format(
                    "Modpack manifest lists the path {} as a file and as a folder of {}.", path.substr(0, cut), path)));
    }
    return {};
}

// Indexes runtime files by normalized path, keeping the first listing. Each modpack file on a
// shared path must have the same size and a matching digest. Paths found in only one list pass,
// and empty lists pass.
Status refuse_paths_of_the_runtime(const std::vector<ModpackFile>& modpack, const std::vector<RuntimeFile>& runtime) {
    std::unordered_map<std::string, const RuntimeFile*> listed;
    listed.reserve(runtime.size());
    for (const auto& file : runtime)
        listed.try_emplace(files::normalize_rel_path(file.relative_path), &file);
    for (const auto& file : modpack) {
        const std::string key = files::normalize_rel_path(file.relative_path);
        auto it = listed.find(key);
        if (it != listed.end() && (it->second->size != file.size || !digest_matches(it->second->sha256, file.sha256)))
            return fail(LauncherError::backend(
                fmt::format("Modpack manifest lists the path {} with other content than the runtime manifest.", key)));
    }
    return {};
}

Result<RawModpackManifest> decode_raw_modpack_manifest(const json::Value& v) {
    using M = RawModpackManifest;
    return json::decode_record<M>(
        v, json::field("generatedAt", &M::generated_at), json::field("fileCount", &M::file_count, flexible_u32_field),
        json::field("manifestSha256", &M::manifest_sha256), json::field("signature", &M::signature),
        json::field("policies", &M::policies, json::list_of(decode_policy)),
        json::field("files", &M::files, json::list_of(decode_file)));
}

// For example, " seed_once " gives SeedOnce, while "SEED-ONCE" or "" gives Ignore.
SyncMode parse_sync_mode(std::string_view text) {
    std::string word = text::ascii_uppercase(text::trim(text));
    if (word == "SYNC")
        return SyncMode::Sync;
    if (word == "SEED_ONCE")
        return SyncMode::SeedOnce;
    return SyncMode::Ignore;
}

// Backslashes are replaced only in a local copy used for the prefix test. The prefix match is
// case-sensitive, so "Mods/x.jar" gives IGNORE. The returned views point at string literals and
// stay valid.
std::string_view default_sync_mode(std::string_view relative_path) {
    std::string path(relative_path);
    std::replace(path.begin(), path.end(), '\\', '/');
    if (path.starts_with("mods/"))
        return "SYNC";
    for (std::string_view prefix : {"config/", "defaultconfigs/", "resourcepacks/", "shaderpacks/"})
        if (path.starts_with(prefix))
            return "SEED_ONCE";
    return "IGNORE";
}

// Not trimmed, so " OPTIONAL" is Other.
Bucket parse_bucket(std::string_view text) {
    if (text::eq_ignore_ascii_case(text, "OPTIONAL"))
        return Bucket::Optional;
    if (text::eq_ignore_ascii_case(text, "REQUIRED"))
        return Bucket::Required;
    return Bucket::Other;
}

bool is_sync_policy_mode(std::string_view mode) {
    return text::eq_ignore_ascii_case(mode, "SYNC");
}

// raw is taken by value so its sync modes can be filled in and its strings moved into the result.
Result<ModpackManifest> verify_modpack_manifest(RawModpackManifest raw, std::string_view signing_key,
                                                std::string_view site_base_url) {
    if (is_blank_or_absent(raw.signature))
        return fail(LauncherError::backend("Modpack manifest signature is missing."));
    // Filled in before the count and the digest, because the integrity text carries the word. For
    // example, "config/x.toml" without a mode gets "SEED_ONCE".
    for (auto& f : raw.files)
        if (is_blank_or_absent(f.sync_mode))
            f.sync_mode = std::string(default_sync_mode(f.relative_path));
    if (raw.files.size() != raw.file_count)
        return fail(LauncherError::backend("Modpack manifest file count does not match payload."));

    const std::string digest = integrity_digest(integrity_text(raw));
    if (!digest_matches(digest, raw.manifest_sha256))
        return fail(LauncherError::backend("Modpack manifest integrity check failed."));

    // The signed payload takes the received manifestSha256, which has just matched the recomputed
    // digest.
    std::string count = std::to_string(raw.file_count);
    VELMORA_TRY_VOID(verify_ed25519(signing_key,
                                    signed_payload("modpack", {raw.manifest_sha256, raw.generated_at, count}),
                                    *raw.signature, "Modpack manifest signature is invalid."));

    // The path rules run only on content whose signature has passed.
    VELMORA_TRY_VOID(check_modpack_paths(raw.files));

    ModpackManifest m;
    m.generated_at = std::move(raw.generated_at);
    m.manifest_sha256 = std::move(raw.manifest_sha256);
    m.file_count = raw.file_count;
    m.policies = std::move(raw.policies);
    m.files.reserve(raw.files.size());
    for (auto& f : raw.files) {
        // Dereferencing sync_mode relies on the filling at the start of this function.
        ModpackFile file{std::move(f.relative_path), f.size,
                         std::move(f.sha256),        std::move(f.updated_at),
                         std::move(f.bucket),        std::move(*f.sync_mode),
                         std::move(f.optional_key),  std::move(f.download_url),
                         f.disabled_by_default};
        // Resolved after the digest and signature checks, so those covered the address as
        // received.
        resolve_download_url(file.download_url, site_base_url);
        m.files.push_back(std::move(file));
    }
    return m;
}

Result<ModpackManifest> fetch_modpack_manifest(const net::HttpClient& client, std::string_view signing_key) {
    VELMORA_TRY(json::Value body, net::get_json(client, net::join_site_url(client, "/modpack/public/manifest"),
                                                std::nullopt, net::kManifestReplyLimit, net::kManifestParseBudget));
    VELMORA_TRY(RawModpackManifest raw, decode_raw_modpack_manifest(body));
    return verify_modpack_manifest(std::move(raw), signing_key, client.site_base_url());
}

} // namespace velmora::backend
