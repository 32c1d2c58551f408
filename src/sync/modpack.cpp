#include "sync/modpack.hpp"

#include "state/app_state.hpp"

namespace velmora::sync {

Result<ModpackSyncOutcome> sync_modpack(const std::filesystem::path&, std::shared_ptr<const net::HttpClient>,
                                        std::string_view, state::EventSink&, std::mutex&, const net::DownloadTiming&) {
    return fail(LauncherError::not_implemented("sync_modpack"));
}

Result<ModpackSyncOutcome> sync_modpack(state::AppState& app) {
    return sync_modpack(app.paths.game_data, app.http, app.deployment.manifest_signing_key, *app.events,
                        app.disabled_mods_mutex);
}

} // namespace velmora::sync
