/*
 * Reports the installed build and lists or toggles optional mods. Both the signed modpack manifest
 * and the runtime manifest are fetched afresh over HTTP with the deployment's signing key. A
 * toggle rewrites disabled-mods.txt under disabled_mods_mutex and then answers the fresh mod list.
 */
#include "backend/modpack_manifest.hpp"
#include "backend/runtime_manifest.hpp"
#include "config/log.hpp"
#include "ipc/app_state.hpp"
#include "ipc/command_bodies.hpp"
#include "net/http_client.hpp"
#include "sync/build_status.hpp"
#include "sync/mod_list.hpp"
#include "sync/modpack_plan.hpp"
#include "sync/modpack_state.hpp"
#include "sync/optional_key.hpp"
#include "sync/optional_mods.hpp"

namespace velmora::ipc {

namespace {

constexpr std::string_view kLog = "velmora_lib::ipc::commands";

// Nullopt when the fetch fails or the manifest does not fit this platform's key. Its error is
// dropped and never logged.
std::optional<backend::RuntimeManifest> current_runtime_manifest(const AppState& app) {
    const std::string_view platform = app.traits->platform_key;
    auto runtime = backend::fetch_runtime_manifest(*app.http, app.deployment.manifest_signing_key, platform);
    if (!runtime || !sync::runtime_fits_platform(*runtime, platform))
        return std::nullopt;
    return std::move(*runtime);
}

// A failed manifest fetch fails the whole reply. The mod sources are the game data and cache
// folders, the HTTP client and the Modrinth API base.
Reply list_mods(AppState& app) {
    VELMORA_TRY(backend::ModpackManifest manifest,
                backend::fetch_modpack_manifest(*app.http, app.deployment.manifest_signing_key));
    sync::ModListSources sources{app.paths.game_data, app.paths.cache, app.http.get(),
                                 app.deployment.modrinth_api_base_url};
    return sync::optional_mods_to_json(sync::list_optional_mods(manifest, sources));
}

} // namespace

Reply build_status(AppState& app) {
    // Fetched whether or not the modpack manifest arrives, so runtime fields reach the status
    // either way.
    const std::optional<backend::RuntimeManifest> runtime = current_runtime_manifest(app);
    sync::BuildStatus status;
    auto manifest = backend::fetch_modpack_manifest(*app.http, app.deployment.manifest_signing_key);
    // A missing manifest does not fail the command. It is logged as a warning and reported as the
    // Unavailable state.
    if (!manifest) {
        log::warn(kLog, "modpack manifest unavailable", {{"error", log::Display{manifest.error().display()}}});
        status.state = sync::BuildState::Unavailable;
    } else {
        const sync::ModpackPlan plan = sync::plan_modpack(std::move(*manifest));
        status = sync::check_installed_build(plan, sync::load_modpack_state(app.paths.game_data), app.paths.game_data);
    }
    sync::apply_runtime_fields(status, runtime);
    return sync::build_status_to_json(status);
}

Reply mods_list(AppState& app) {
    return list_mods(app);
}

Reply mods_set_enabled(AppState& app, const std::string& id, bool enabled) {
    // Enabling erases the key, which is harmless when it is absent. Disabling skips an empty key,
    // so an empty key never enters the set.
    const std::string key = sync::optional_key(id);
    // The set is written back even when nothing changed.
    auto written =
        sync::update_disabled_mods(app.paths.game_data, app.disabled_mods_mutex, [&](sync::DisabledSet& set) {
            if (enabled)
                set.erase(key);
            else if (!key.empty())
                set.insert(key);
            return true;
        });
    // On success the answer is the re-fetched mod list, which already shows the change.
    if (!written)
        return fail(std::move(written).error());
    return list_mods(app);
}

} // namespace velmora::ipc
