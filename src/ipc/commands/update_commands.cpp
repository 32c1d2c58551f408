#include "ipc/command_bodies.hpp"

#include <utility>

#include "ipc/app_state.hpp"
#include "platform/relaunch.hpp"
#include "update/self_update.hpp"

namespace velmora::ipc {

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
    // The new executable starts with our arguments, then this process ends the way window_close ends it.
    // The new copy takes the data folder's lock as it starts, while this process is still ending: hand it over first
    // (kept when the restart fails).
    target.restart = [window, &app]() -> Status {
        auto lock = std::exchange(app.data_folder_lock, std::nullopt);
        if (auto started = platform::relaunch_self(); !started) {
            app.data_folder_lock = std::move(lock);
            return started;
        }
        if (window)
            window->request_exit();
        return {};
    };
    VELMORA_TRY_VOID(update::install_launcher_update(update::UpdaterSettings::from_deployment(app.deployment), app.http,
                                                     *app.events, app.update_in_progress, target));
    return json::Value(nullptr);
}

} // namespace velmora::ipc
