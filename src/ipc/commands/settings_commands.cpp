#include <mutex>

#include "ipc/command_bodies.hpp"

namespace velmora::ipc {

Reply settings_get(state::AppState& app) {
    return config::settings_to_json(state::settings_snapshot(app));
}

Reply settings_set(state::AppState& app, const json::Value& patch) {
    // Held across the write so a snapshot sees the old or the new record, never a mix.
    std::lock_guard lock(app.settings_mutex);
    json::Value merged = config::settings_to_json(app.settings);
    if (patch.is_object())
        for (const auto& [key, value] : patch.items())
            merged[key] = value; // shallow: a value replaces the member whole
    VELMORA_TRY(auto next, config::settings_from_json(merged));
    next.system_memory_mb = app.settings.system_memory_mb;
    // Stored as given; the next start clamps.
    VELMORA_TRY_VOID(config::save_settings(app.paths.shared_data, next));
    app.settings = next;
    return config::settings_to_json(next);
}

} // namespace velmora::ipc
