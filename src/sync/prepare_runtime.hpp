#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backend/loader.hpp"
#include "backend/runtime_manifest.hpp"
#include "core/error.hpp"
#include "net/download.hpp"
#include "sync/runtime.hpp"

namespace velmora::sync {

// What a runtime is for: a requested one, or the one a manifest describes.
struct RuntimeTarget {
    std::string minecraft_version;
    std::string loader_version; // may be empty
    backend::LoaderKind loader = backend::LoaderKind::Vanilla;
};

RuntimeTarget manifest_target(const backend::RuntimeManifest& manifest);

// True when the manifest was rejected by its own checks (signature, integrity, consistency) rather than missing.
bool classify_manifest_error(const LauncherError& error);

// "Vanilla", or the loader's name with its version when there is one ("Fabric 0.15.11").
std::string loader_label(const RuntimeTarget& target);

// Why the manifest does not fit this launcher, or nothing: another loader or Minecraft version than a requested
// target, or another known platform than `current_platform`.
std::optional<std::string> validate_runtime_target(const std::optional<RuntimeTarget>& requested,
                                                   const backend::RuntimeManifest& manifest,
                                                   std::string_view current_platform);

// What the runtime step works with: the site, the manifest's signing key, this platform's key, the folders and the
// progress sink.
struct RuntimeContext {
    std::shared_ptr<const net::HttpClient> client;
    std::string_view signing_key;
    std::string_view platform_key;
    RuntimeSyncFolders folders;
    state::EventSink& events;
};

// The launch's runtime step: the verified manifest, refused (with the fallback sentence) when it cannot be had or
// is for another platform, then the runtime synchronisation. Blocking.
Result<backend::RuntimeManifest> prepare_runtime(const RuntimeContext& context,
                                                 const net::DownloadTiming& timing = net::DownloadTiming::real());

} // namespace velmora::sync
