#include "ipc/app_state.hpp"
#include "ipc/command_bodies.hpp"

namespace velmora::ipc {

Reply settings_get(AppState& app) {
    return config::settings_to_json(app.settings_snapshot());
}

Reply settings_set(AppState& app, const json::Value& patch) {
    // Held across the write so a snapshot sees the old or the new record, never a mix.
    auto settings = app.settings().lock();
    json::Value merged = config::settings_to_json(*settings);
    // Shallow: a value replaces the member whole. Only the record's own keys can change it (any other is skipped
    // when the record is read back), so each key is looked for among those few, never among the patch's.
    if (patch.is_object())
        for (const auto& [key, value] : patch.items())
            if (auto member = merged.find(key); member != merged.end())
                *member = value;
    VELMORA_TRY(auto next, config::settings_from_json(merged));
    next.system_memory_mb = settings->system_memory_mb;
    // Stored as given; the next start clamps.
    VELMORA_TRY_VOID(config::save_settings(app.paths.shared_data, next));
    *settings = next;
    return config::settings_to_json(next);
}

} // namespace velmora::ipc
