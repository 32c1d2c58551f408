#include "ipc/command_bodies.hpp"

#include "platform/relaunch.hpp"
#include "update/self_update.hpp"

namespace velmora::ipc {

Reply launcher_update_check(state::AppState& app) {
    VELMORA_TRY(auto offered,
                update::check_launcher_update(update::UpdaterSettings::from_deployment(app.deployment), app.http));
    return offered ? update::launcher_update_to_json(*offered) : json::Value(nullptr);
}

Reply launcher_update_install(state::AppState& app, WindowPort* window) {
    auto executable = platform::current_executable();
    if (!executable)
        return fail(LauncherError::other("launcher update: the running executable cannot be found: " +
                                         executable.error().display()));
    update::InstallTarget target;
    target.executable = std::move(*executable);
    // The new executable starts with our arguments, then this process ends the way window_close ends it.
    target.restart = [window]() -> Status {
        VELMORA_TRY_VOID(platform::relaunch_self());
        if (window)
            window->request_exit();
        return {};
    };
    VELMORA_TRY_VOID(update::install_launcher_update(update::UpdaterSettings::from_deployment(app.deployment), app.http,
                                                     *app.events, app.update_in_progress, target));
    return json::Value(nullptr);
}

} // namespace velmora::ipc
