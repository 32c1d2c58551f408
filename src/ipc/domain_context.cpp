#include "ipc/domain_context.hpp"

#include "ipc/app_state.hpp"

namespace velmora::ipc {

auth::AccountContext account_context(AppState& app) {
    return {app.account(), app.paths, *app.events, app.deployment.discord_cdn_base_url};
}

auth::SessionContext session_context(AppState& app) {
    return {account_context(app), *app.http, app.clock, app.session_lock};
}

auth::SignInContext sign_in_context(AppState& app) {
    return {account_context(app), *app.http, app.clock, app.deployment.default_server_title,
            app.deployment.default_server_address};
}

java::JavaInstallContext java_install_context(const AppState& app) {
    java::JavaInstallContext context;
    context.client = app.http;
    context.downloads_dir = app.paths.downloads;
    context.runtime_dir = app.paths.runtime;
    context.azul_base_url = app.deployment.azul_api_base_url;
    context.adoptium_base_url = app.deployment.adoptium_api_base_url;
    context.events = app.events;
    context.cancel = &app.cancel_requested;
    return context;
}

std::vector<java::JavaRuntime> list_java_runtimes(const AppState& app) {
    return java::list_java_runtimes(app.http.get(), app.deployment.manifest_signing_key, app.traits->platform_key,
                                    app.paths.runtime);
}

sync::RuntimeContext runtime_context(AppState& app) {
    return {app.http,
            app.deployment.manifest_signing_key,
            app.traits->platform_key,
            {app.paths.game_data, app.paths.shared_data, app.paths.downloads},
            *app.events};
}

Result<sync::ModpackSyncOutcome> sync_modpack(AppState& app, const backend::RuntimeManifest& runtime) {
    return sync::sync_modpack(app.paths.game_data, app.http, app.deployment.manifest_signing_key, runtime.files,
                              *app.events, app.disabled_mods_mutex);
}

launch::SpawnContext spawn_context(AppState& app) {
    return {app.account(), app.paths, app.events, app.game, app.clock, &app.game_folder_lock};
}

} // namespace velmora::ipc
