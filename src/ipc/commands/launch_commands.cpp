/*
 * Runs the admitted launch pipeline and answers null on success. Also reads the play-time record
 * from the shared data folder as JSON.
 */
#include "ipc/app_state.hpp"
#include "ipc/command_bodies.hpp"
#include "ipc/launch_pipeline.hpp"
#include "playtime/playtime.hpp"

namespace velmora::ipc {

Reply run_launch_pipeline(AppState& app) {
    VELMORA_TRY_VOID(run_launch(app));
    return json::Value(nullptr);
}

Reply playtime_get(AppState& app) {
    return playtime::playtime_to_json(playtime::load_playtime(app.paths.shared_data));
}

} // namespace velmora::ipc
