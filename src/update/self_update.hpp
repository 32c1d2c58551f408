#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"
#include "state/events.hpp"
#include "update/updater.hpp"

namespace velmora::update {

// The answer of launcher_update_check when an update is offered.
struct LauncherUpdate {
    std::string version;
    std::optional<std::string> notes;
    bool mandatory = false;
};
json::Value launcher_update_to_json(const LauncherUpdate& update);

inline constexpr std::string_view kUpdateProgressEvent = "update://progress";

// min(1, transferred / total) when a total above 0 is known; else nothing.
std::optional<double> transfer_fraction(std::uint64_t transferred, std::optional<std::uint64_t> total);
// {"phase", "transferredBytes", "totalBytes", "fraction"}.
json::Value update_progress_to_json(std::string_view phase, std::uint64_t transferred,
                                    std::optional<std::uint64_t> total);
// Emits update://progress; a failure to deliver is ignored.
void emit_update_progress(state::EventSink& events, std::string_view phase, std::uint64_t transferred,
                          std::optional<std::uint64_t> total);

// Null when nothing newer is offered. Errors: Other "launcher update: <updater error>".
Result<std::optional<LauncherUpdate>> check_launcher_update(const UpdaterSettings& settings,
                                                            std::shared_ptr<const net::HttpClient> client);

// Where an install lands: the running executable, replaced in one step, and the restart that follows.
struct InstallTarget {
    std::filesystem::path executable;
    std::function<Status()> restart;
};

// One install at a time through `in_progress` (false again on every way out but the refusal). Events:
// "downloading" with 0 bytes first, one "downloading" per chunk, "verifying", then "restarting" before the restart.
// Errors: Backend "Launcher update is already in progress." / "Launcher is already up to date.", Other
// "launcher update: <updater error>".
// A package download that starts over sends "downloading" with 0 bytes again. `timing`: the download's pauses, clock
// and stall limit (tests freeze or move the clock).
Status install_launcher_update(const UpdaterSettings& settings, std::shared_ptr<const net::HttpClient> client,
                               state::EventSink& events, std::atomic<bool>& in_progress, const InstallTarget& target,
                               const net::DownloadTiming& timing = net::DownloadTiming::real());

} // namespace velmora::update
