#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "backend/runtime_manifest.hpp"
#include "core/error.hpp"
#include "net/download.hpp"
#include "state/events.hpp"

namespace velmora::sync {

struct RuntimeSyncSummary {
    std::uint32_t downloaded = 0;
    std::uint32_t reused = 0;
    std::uint32_t total = 0;

    friend bool operator==(const RuntimeSyncSummary&, const RuntimeSyncSummary&) = default;
};

struct RuntimeSyncFolders {
    std::filesystem::path game_data;   // every manifest file lives here; the package is unpacked here
    std::filesystem::path shared_data; // runtime-state.json
    std::filesystem::path downloads;   // runtime-packages/
};

// Brings the game data folder in step with a verified runtime manifest: a first installation unpacks the runtime
// package, then every file is checked (asset objects recorded as unchanged in a trusted runtime-state.json are not
// hashed again) and repaired through the download routine. Writes runtime-state.json when every file is in place.
// Progress goes out on launch://progress (phase syncingRuntime). Blocking; runs on the launch task's thread.
Result<RuntimeSyncSummary> sync_runtime(const RuntimeSyncFolders& folders,
                                        std::shared_ptr<const net::HttpClient> client,
                                        const backend::RuntimeManifest& manifest, state::EventSink& events,
                                        const net::DownloadTiming& timing = net::DownloadTiming::real());

// One progress event: arguments [label, done, total], fraction done / total (none when total is 0).
void emit_runtime_progress(state::EventSink& events, std::string_view label, std::uint64_t done, std::uint64_t total);

// "runtime-packages/<runtimeId>-<platform or generic>.zip" with every character outside [A-Za-z0-9._-] as "_".
std::string runtime_package_cache_name(const backend::RuntimeManifest& manifest);

} // namespace velmora::sync
