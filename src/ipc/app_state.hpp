#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <thread>
#include <utility>

#include "config/deployment.hpp"
#include "config/settings.hpp"
#include "core/guarded.hpp"
#include "core/stop.hpp"
#include "core/time.hpp"
#include "platform/folder_lock.hpp"
#include "platform/traits.hpp"
#include "state/account.hpp"
#include "state/events.hpp"
#include "state/game_slot.hpp"
#include "state/paths.hpp"

namespace velmora::net {
class HttpClient;
}

namespace velmora::ipc {

inline constexpr std::ptrdiff_t kMaxPreviewSlots = 4;
// As many as there are cores, at most kMaxPreviewSlots.
inline std::ptrdiff_t preview_slot_count() {
    return std::clamp<std::ptrdiff_t>(std::thread::hardware_concurrency(), 1, kMaxPreviewSlots);
}

// The one application state, built once at start-up; only the command layer and the application above it see it,
// and hand the domain modules just the parts they use. Lock order: session_lock -> account mutex -> game slot mutex;
// the settings, account and slot mutexes are never held across a request or a wait.
struct AppState {
    state::LauncherPaths paths;
    config::Deployment deployment;
    std::shared_ptr<net::HttpClient> http;
    std::shared_ptr<state::EventSink> events = std::make_shared<state::NullEventSink>();
    const platform::PlatformTraits* traits = &platform::PlatformTraits::current();
    Clock clock;

    // The settings and the account slot are reached only through their mutexes.
    Guarded<config::Settings>& settings() { return settings_; }
    const Guarded<config::Settings>& settings() const { return settings_; }
    config::Settings settings_snapshot() const { return settings_.snapshot(); }

    state::AccountCell& account() { return account_; }
    const state::AccountCell& account() const { return account_; }
    // (sign_in_generation, copy of the stored account), under one hold of the account mutex.
    std::pair<std::uint64_t, std::optional<state::Account>> account_snapshot() const {
        auto slot = account_.lock();
        return {slot->sign_in_generation, slot->account};
    }

    // Serialises work on the launcher session (refresh, skins, launch); held across network work.
    std::mutex session_lock;

    // Serialises every read-modify-write of disabled-mods.txt (mods_set_enabled, the modpack sync); held only for
    // the file's read and write, never across a request.
    std::mutex disabled_mods_mutex;

    // Holds the game's threads too: they are joined when the state ends.
    state::GameSlotCell game;
    // The launch's cancel: raised by launch_cancel and a sign-out, lowered when the next launch is admitted.
    StopSource cancel_requested{LauncherError::cancelled()};
    std::atomic<bool> launch_running{false};
    // The game folder's lock, held by the admitted launch until its game has started and keeps its own copy.
    std::optional<platform::FolderLock> game_folder_lock;

    // The window shell's primary monitor in physical pixels (width, height), asked from any thread; empty (or no
    // answer) when there is no window, as in the headless host.
    std::function<std::optional<std::pair<std::uint32_t, std::uint32_t>>()> primary_monitor;

    // Held for the process's life by a host that runs alone on its data folder (velmora-headless).
    std::optional<platform::FolderLock> data_folder_lock;

    // One launcher self-update at a time.
    std::atomic<bool> update_in_progress{false};
    // Screenshot previews decoded at once: each holds a whole decoded image, so a burst of requests waits here.
    std::counting_semaphore<kMaxPreviewSlots> preview_slots{preview_slot_count()};

private:
    Guarded<config::Settings> settings_;
    state::AccountCell account_;
};

} // namespace velmora::ipc
