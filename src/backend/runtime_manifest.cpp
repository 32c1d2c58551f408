/*
 * Decodes and verifies the signed runtime manifest. fetch_runtime_manifest gets it for a platform,
 * and decode_raw_runtime_manifest maps its keys. verify_runtime_manifest derives the loader,
 * loader version and version id, then checks the file count and recomputes the integrity digest
 * from a meta line plus one line per file. It then checks the Ed25519 signature, verifies the
 * optional package's own signature, and refuses duplicate paths. Download addresses are resolved
 * onto the site last, so every signature covers them as received. resolve_download_url is shared
 * with the modpack manifest.
 */
#include "backend/runtime_manifest.hpp"

#include <fmt/format.h>

#include "backend/flexible_number.hpp"
#include "backend/manifest_paths.hpp"
#include "backend/signing.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "net/backend.hpp"

namespace velmora::backend {

namespace {

Result<RawRuntimeFile> decode_file(const json::Value& v) {
    using F = RawRuntimeFile;
    return json::decode_record<F>(v, json::field("relativePath", &F::relative_path),
                                  json::field("size", &F::size, flexible_u64_field), json::field("sha256", &F::sha256),
                                  json::field("updatedAt", &F::updated_at), json::field("group", &F::group),
                                  json::field("downloadUrl", &F::download_url),
                                  json::field("mirrorUrls", &F::mirror_urls, json::list_of(json::as_string)));
}

Result<RawRuntimePackage> decode_package(const json::Value& v) {
    using P = RawRuntimePackage;
    return json::decode_record<P>(
        v, json::field("format", &P::format), json::field("size", &P::size, flexible_u64_field),
        json::field("sha256", &P::sha256), json::field("runtimeSha256", &P::runtime_sha256),
        json::field("downloadUrl", &P::download_url), json::field("signature", &P::signature));
}

// There is no trailing newline, and an empty list gives "", so a file without mirrors still
// contributes an empty field.
std::string join_lines(const std::vector<std::string>& items) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            out += '\n';
        out += items[i];
    }
    return out;
}

} // namespace

Result<RawRuntimeManifest> decode_raw_runtime_manifest(const json::Value& v) {
    using M = RawRuntimeManifest;
    return json::decode_record<M>(
        v, json::field("runtimeId", &M::runtime_id), json::field("minecraftVersion", &M::minecraft_version),
        json::field("loader", &M::loader), json::field("loaderVersion", &M::loader_version),
        json::field("forgeVersion", &M::forge_version), json::field("installedVersionId", &M::installed_version_id),
        json::field("platform", &M::platform), json::field("generatedAt", &M::generated_at),
        json::field("fileCount", &M::file_count, flexible_u32_field), json::field("runtimeSha256", &M::runtime_sha256),
        json::field("signature", &M::signature),
        json::field("runtimePackage", &M::runtime_package, json::optional(decode_package)),
        json::field("files", &M::files, json::list_of(decode_file)));
}

// Exact, case-sensitive comparison against each entry of kKnownPlatformKeys.
bool is_known_platform_key(std::string_view key) {
    for (auto known : kKnownPlatformKeys)
        if (key == known)
            return true;
    return false;
}

// An absent or whitespace-only platform gives none. The platform field is then left out of both
// signed payloads, not entered as empty text.
std::optional<std::string> manifest_platform(const RawRuntimeManifest& raw) {
    if (!raw.platform)
        return std::nullopt;
    auto trimmed = text::trim(*raw.platform);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// Only addresses starting with a single '/' are joined onto the site, e.g. "/files/a.jar". A
// "//host/x" address or a full URL stays as it is.
void resolve_download_url(std::string& address, std::string_view site_base_url) {
    if (address.starts_with('/') && !address.starts_with("//"))
        address = net::join_site_url(site_base_url, address);
}

// Requires manifest.package to be set, since it is dereferenced at once. The format may be "zip"
// in any ASCII case, and the package's runtime digest must match the manifest's. An absent
// platform enters this payload as "", unlike the manifest payloads, which leave it out.
Status verify_runtime_package(const RuntimeManifest& manifest, const std::optional<std::string>& signature,
                              std::string_view signing_key) {
    const RuntimePackage& package = *manifest.package;
    if (!text::eq_ignore_ascii_case(package.format, "zip"))
        return fail(LauncherError::backend("Runtime package format is unsupported."));
    if (!digest_matches(package.runtime_sha256, manifest.runtime_sha256))
        return fail(LauncherError::backend("Runtime package does not match the runtime manifest."));
    auto trimmed = signature ? text::trim(*signature) : std::string_view{};
    if (trimmed.empty())
        return fail(LauncherError::backend("Runtime package signature is missing."));
    std::string size = std::to_string(package.size);
    std::string payload =
        signed_payload("runtime-package", {manifest.runtime_id, manifest.platform.value_or(""), package.format, size,
                                           package.sha256, package.runtime_sha256, package.download_url});
    return verify_ed25519(signing_key, payload, trimmed, "Runtime package signature is invalid.");
}

Result<RuntimeManifest> verify_runtime_manifest(const RawRuntimeManifest& raw, std::string_view signing_key,
                                                std::string_view site_base_url) {
    auto signature = raw.signature ? text::trim(*raw.signature) : std::string_view{};
    if (signature.empty())
        return fail(LauncherError::backend("Runtime manifest signature is missing."));

    // loaderVersion is preferred, and forgeVersion is used only when loaderVersion is absent or
    // blank.
    std::string_view loader_version = raw.loader_version ? text::trim(*raw.loader_version) : std::string_view{};
    if (loader_version.empty() && raw.forge_version)
        loader_version = text::trim(*raw.forge_version);
    const std::string_view installed = raw.installed_version_id ? *raw.installed_version_id : std::string_view{};

    RuntimeManifest m;
    m.loader = resolve_loader_kind(raw.loader, installed, loader_version);
    m.minecraft_version = std::string(text::trim(raw.minecraft_version));
    if (m.minecraft_version.empty())
        return fail(LauncherError::backend("Runtime manifest is missing a Minecraft version."));
    // Only a Vanilla loader may have no loader version.
    if (m.loader != LoaderKind::Vanilla && loader_version.empty())
        return fail(LauncherError::backend("Runtime manifest is missing a loader version."));
    m.loader_version = std::string(loader_version);
    m.version_id = derive_version_id(m.loader, installed, m.minecraft_version, m.loader_version);
    m.runtime_id = raw.runtime_id;
    m.generated_at = raw.generated_at;
    m.runtime_sha256 = raw.runtime_sha256;
    m.file_count = raw.file_count;
    m.platform = manifest_platform(raw);
    if (raw.runtime_package) {
        const auto& p = *raw.runtime_package;
        m.package = RuntimePackage{p.format, p.sha256, p.runtime_sha256, p.download_url, p.size};
    }

    if (raw.files.size() != raw.file_count)
        return fail(LauncherError::backend("Runtime manifest file count does not match payload."));

    const std::string_view loader = loader_name(m.loader);
    std::string integrity_text;
    {
        // Field order here is the signed order, with the platform appended only when present.
        std::vector<std::string_view> meta{m.runtime_id, m.minecraft_version, loader, m.loader_version, m.version_id};
        if (m.platform)
            meta.push_back(*m.platform);
        integrity_text = signed_payload("runtime-meta", meta);
    }
    // Each file line follows a '\n'. A file's mirror addresses are joined by '\n' inside one field
    // of its line.
    for (const auto& f : raw.files) {
        std::string size = std::to_string(f.size);
        std::string mirrors = join_lines(f.mirror_urls);
        integrity_text += '\n';
        integrity_text +=
            signed_payload("runtime-file", {f.relative_path, f.sha256, size, f.group, f.download_url, mirrors});
    }
    const std::string digest = integrity_digest(integrity_text);
    if (!digest_matches(digest, raw.runtime_sha256))
        return fail(LauncherError::backend("Runtime manifest integrity check failed."));

    {
        // Unlike the meta line, this payload starts with the digest and the generation time and
        // ends with the file count.
        std::string count = std::to_string(raw.file_count);
        std::vector<std::string_view> fields{m.runtime_sha256, m.generated_at,   m.runtime_id, m.minecraft_version,
                                             loader,           m.loader_version, m.version_id};
        if (m.platform)
            fields.push_back(*m.platform);
        fields.push_back(count);
        VELMORA_TRY_VOID(verify_ed25519(signing_key, signed_payload("runtime", fields), signature,
                                        "Runtime manifest signature is invalid."));
    }

    // Checked after the manifest signature, using the package's address as received.
    if (m.package)
        VELMORA_TRY_VOID(verify_runtime_package(m, raw.runtime_package->signature, signing_key));

    VELMORA_TRY_VOID(refuse_path_listed_twice(raw.files, "Runtime"));

    m.files.reserve(raw.files.size());
    for (const auto& f : raw.files) {
        RuntimeFile file = f;
        resolve_download_url(file.download_url, site_base_url);
        for (auto& mirror : file.mirror_urls)
            resolve_download_url(mirror, site_base_url);
        m.files.push_back(std::move(file));
    }
    // The package address is resolved only after its signature has been checked.
    if (m.package)
        resolve_download_url(m.package->download_url, site_base_url);
    return m;
}

Result<RuntimeManifest> fetch_runtime_manifest(const net::HttpClient& client, std::string_view signing_key,
                                               std::string_view platform_key) {
    std::string path = net::join_site_url(client, "/runtime/public/manifest?platform=" + std::string(platform_key));
    VELMORA_TRY(json::Value body,
                net::get_json(client, path, std::nullopt, net::kManifestReplyLimit, net::kManifestParseBudget));
    VELMORA_TRY(RawRuntimeManifest raw, decode_raw_runtime_manifest(body));
    return verify_runtime_manifest(raw, signing_key, client.site_base_url());
}

} // namespace velmora::backend
