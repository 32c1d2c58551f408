#include "sync/prepare_runtime.hpp"

#include <fmt/format.h>

#include "config/log.hpp"
#include "core/text.hpp"
#include "sync/runtime.hpp"

namespace velmora::sync {

namespace {

constexpr std::string_view kLog = "velmora_lib::sync::runtime";

// The table of platform keys a manifest may name: the current one and "unknown" are accepted, the other known
// keys refused. Anything else is accepted as well.
bool platform_refused(std::string_view key, std::string_view current_platform) {
    if (key == current_platform || key == "unknown")
        return false;
    return backend::is_known_platform_key(key);
}

} // namespace

RuntimeTarget manifest_target(const backend::RuntimeManifest& manifest) {
    return {manifest.minecraft_version, manifest.loader_version, manifest.loader};
}

bool classify_manifest_error(const LauncherError& error) {
    const std::string text = error.display();
    return text.find("signature") != std::string::npos || text.find("integrity") != std::string::npos ||
           text.find("does not match") != std::string::npos;
}

std::string loader_label(const RuntimeTarget& target) {
    std::string_view name = backend::loader_display_name(target.loader);
    if (target.loader == backend::LoaderKind::Vanilla || target.loader_version.empty())
        return std::string(name);
    return fmt::format("{} {}", name, target.loader_version);
}

std::optional<std::string> validate_runtime_target(const std::optional<RuntimeTarget>& requested,
                                                   const backend::RuntimeManifest& manifest,
                                                   std::string_view current_platform) {
    if (requested) {
        RuntimeTarget actual = manifest_target(manifest);
        if (actual.loader != requested->loader ||
            !text::eq_ignore_ascii_case(actual.minecraft_version, requested->minecraft_version))
            return fmt::format("Runtime manifest target {} for Minecraft {} does not match requested target {} for "
                               "Minecraft {}.",
                               loader_label(actual), actual.minecraft_version, loader_label(*requested),
                               requested->minecraft_version);
    }
    if (manifest.platform && !text::is_blank(*manifest.platform)) {
        std::string key = text::ascii_lowercase(text::trim(*manifest.platform));
        if (platform_refused(key, current_platform))
            return fmt::format("Runtime manifest platform {} does not match current platform {}.", key,
                               current_platform);
    }
    return std::nullopt;
}

Result<backend::RuntimeManifest> prepare_runtime(const RuntimeContext& context, const net::DownloadTiming& timing) {
    const std::string_view platform_key = context.platform_key;
    std::optional<std::string> fallback;
    auto manifest = backend::fetch_runtime_manifest(*context.client, context.signing_key, platform_key);
    if (!manifest) {
        // A cancel is no reason to fall back: it ends the launch as it is.
        if (manifest.error().is_cancelled() || classify_manifest_error(manifest.error()))
            return fail(std::move(manifest).error());
        const std::string shown = manifest.error().display();
        log::warn(kLog, "runtime manifest unavailable; falling back to the loader installer",
                  {{"error", log::Display{shown}}});
        fallback = "Runtime manifest unavailable: " + shown;
    } else if (auto mismatch = validate_runtime_target(std::nullopt, *manifest, platform_key)) {
        log::warn(kLog, "runtime manifest rejected; falling back to the loader installer",
                  {{"reason", log::Display{*mismatch}}});
        fallback = std::move(*mismatch);
    }
    if (fallback)
        return fail(LauncherError::launch(
            "The prepared runtime is unavailable and local loader installation is not implemented yet: " + *fallback));

    VELMORA_TRY(RuntimeSyncSummary summary,
                sync_runtime(context.folders, context.client, *manifest, context.events, timing));
    log::info(kLog, "runtime sync finished",
              {{"downloaded", summary.downloaded}, {"reused", summary.reused}, {"total", summary.total}});
    return std::move(*manifest);
}

} // namespace velmora::sync
