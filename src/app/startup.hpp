#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "core/error.hpp"
#include "platform/folder_lock.hpp"

namespace velmora::ipc {
struct AppState;
}

namespace velmora::app {

// What start-up reads from the machine; tests hand in their own.
struct StartupOptions {
    std::function<const char*(const char*)> getenv; // std::getenv when empty
    std::optional<std::uint32_t> system_memory_mb;  // measured when absent
    // One back end per data folder: app_setup takes kLockFileName in the root folder (held by the AppState) and
    // fails when another process holds it.
    bool lock_data_folder = false;
};

// In the root folder.
inline constexpr const char* kLockFileName = "velmora.lock";

// Folders, settings, stored account, HTTP client. Fails with the folders' Io error or the client's error.
Result<std::unique_ptr<ipc::AppState>> load_app_state(const StartupOptions& options = {});

// The data folder's lock (kLockFileName in the root folder, its folders made first): nullopt when another launcher
// holds it; the folders' or the lock file's Io error. The window takes it before it opens anything, so that a second
// window (one that the session bus could not hand over to the first) ends at once.
Result<std::optional<platform::FolderLock>> lock_data_folder(const StartupOptions& options = {});
// "another Velmora is already running on the data folder <root>".
LauncherError data_folder_taken(const StartupOptions& options = {});

// The setup hook's back-end steps in order: folders, the data folder's lock (`lock` when already taken, else taken
// here when asked for), logging (its first line is "velmora starting"), application state. Where the file system
// has no locks, the start-up's removal of what interrupted work left is skipped (with a warning in the log): another
// launcher on the same folders may be using it. Called once per process (logging can be installed only once).
Result<std::unique_ptr<ipc::AppState>> app_setup(const StartupOptions& options = {},
                                                 std::optional<platform::FolderLock> lock = std::nullopt);

// The hosts' exit path, before the process ends: transfers in flight end (the client refuses further requests), the
// game's session stops pumping and watching and its threads are joined (a running game keeps running: it outlives the
// launcher and is not reported), then the background threads are joined within their bound. Tasks still running are not
// waited for.
void app_shutdown(ipc::AppState& app);

} // namespace velmora::app
