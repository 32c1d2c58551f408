#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backend/modpack_manifest.hpp"
#include "core/error.hpp"
#include "net/download.hpp"
#include "state/events.hpp"
#include "sync/modpack_state.hpp"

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
// `runtime_files` are the files the runtime sync has just placed: a modpack file at one of their paths with other
// content is refused before anything changes.
Result<ModpackSyncOutcome> sync_modpack(const std::filesystem::path& game_data,
                                        std::shared_ptr<const net::HttpClient> client, std::string_view signing_key,
                                        const std::vector<backend::RuntimeFile>& runtime_files,
                                        state::EventSink& events, std::mutex& disabled_mods_lock,
                                        const net::DownloadTiming& timing = net::DownloadTiming::real());

// Steps of the run, exposed for tests.

// "file/<name>" for each REQUIRED SYNC file at resourcepacks/<name>.zip or resourcepacks/<name>/pack.mcmeta, in
// order, each name once; names that are empty, "." or "..", or hold "/", ":" or NUL give nothing.
std::vector<std::string> required_resourcepacks(const std::vector<backend::ModpackFile>& files);

// Deletes the files of `previous` that `current` no longer tracks, but only inside the sync roots.
Result<std::uint32_t> delete_stale_files(const std::filesystem::path& game_data,
                                         const std::map<std::string, TrackedFile>& previous,
                                         const std::map<std::string, TrackedFile>& current,
                                         const std::vector<std::string>& roots);

// The given path and digest with the size and modification time read from disk (0 when unreadable).
TrackedFile tracked_file_from_disk(std::string relative_path, std::string sha256, const std::filesystem::path& path);

// One syncingModpack event: fraction transferred / total (none when total is 0).
void send_modpack_progress(state::EventSink& events, std::string_view message_key, std::vector<std::string> args,
                           std::uint64_t transferred, std::uint64_t total);

} // namespace velmora::sync
