#include "ipc/command_bodies.hpp"

#include <utility>

#include "config/log.hpp"
#include "ipc/app_state.hpp"
#include "platform/relaunch.hpp"
#include "update/self_update.hpp"

namespace velmora::ipc {

namespace {

constexpr std::string_view kTarget = "velmora_lib::ipc::commands";

} // namespace

Reply launcher_update_check(AppState& app) {
    VELMORA_TRY(auto offered,
                update::check_launcher_update(update::UpdaterSettings::from_deployment(app.deployment), app.http));
    return offered ? update::launcher_update_to_json(*offered) : json::Value(nullptr);
}

Reply launcher_update_install(AppState& app, WindowPort* window) {
    auto executable = platform::current_executable();
    if (!executable)
        return fail(LauncherError::other("launcher update: the running executable cannot be found: " +
                                         executable.error().display()));
    update::InstallTarget target;
    target.executable = std::move(*executable);
    target.restart = [window, &app] { return restart_after_update(app, window); };
    VELMORA_TRY_VOID(update::install_launcher_update(update::UpdaterSettings::from_deployment(app.deployment), app.http,
                                                     *app.events, app.update_in_progress, target));
    return json::Value(nullptr);
}

Status restart_after_update(AppState& app, WindowPort* window) {
    // The new executable starts with our arguments, then this process ends the way window_close ends it.
    // The new copy takes the data folder's lock as it starts, while this process is still ending: the lock is let go
    // of before the copy is started. Its descriptor stays ours until the start has gone out, so that a failed restart
    // takes the same file again and the launcher goes on holding its folder.
    auto lock = std::exchange(app.data_folder_lock, std::nullopt);
    if (lock)
        lock->let_go();
    if (auto started = platform::relaunch_self(); !started) {
        if (auto taken = lock ? lock->take_again() : Status{}; !taken)
            log::warn(kTarget, "the data folder's lock could not be taken again after the failed restart",
                      {{"error", log::Display{taken.error().display()}}});
        app.data_folder_lock = std::move(lock);
        return started;
    }
    lock.reset();
    if (window)
        window->request_exit();
    return {};
}

} // namespace velmora::ipc
