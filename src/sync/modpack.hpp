#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "net/download.hpp"
#include "state/events.hpp"

namespace velmora::state {
struct AppState;
}

namespace velmora::sync {

struct ModpackSyncOutcome {
    // "file/<folder or archive name>" of each required resource pack, in manifest order, each once: the entries the
    // game's options.txt must enable.
    std::vector<std::string> required_resource_packs;
    std::uint32_t downloaded = 0; // went through the download routine
    std::uint32_t reused = 0;     // left in place (current, seeded, or an optional file handled as disabled)
    std::uint32_t removed = 0;    // disabled optional files, stale tracked files, untracked files in the sync roots

    friend bool operator==(const ModpackSyncOutcome&, const ModpackSyncOutcome&) = default;
};

// Brings the game data folder in step with the signed modpack manifest: fetches and verifies it, checks every path
// before touching anything, downloads what is missing or changed (one file at a time, through the download
// routine), places SEED_ONCE files once, leaves IGNORE files alone, deletes disabled optional files and stale tracked
// files, writes config/velmora/modpack-state.json, reconciles the parked optional mods and cleans the sync roots.
// Progress goes out on launch://progress (phase syncingModpack). Blocking; runs on the launch task's thread and does
// not look at the cancel flag. `disabled_mods_lock` serialises every read-modify-write of disabled-mods.txt.
Result<ModpackSyncOutcome> sync_modpack(const std::filesystem::path& game_data,
                                        std::shared_ptr<const net::HttpClient> client, std::string_view signing_key,
                                        state::EventSink& events, std::mutex& disabled_mods_lock,
                                        const net::DownloadTiming& timing = net::DownloadTiming::real());

// The launch pipeline's form: the game data folder, shared client, manifest signing key, event sink and
// disabled-mods lock of the application state.
Result<ModpackSyncOutcome> sync_modpack(state::AppState& app);

} // namespace velmora::sync
