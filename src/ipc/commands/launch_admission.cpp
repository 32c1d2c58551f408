#include <mutex>

#include "config/log.hpp"
#include "ipc/app_state.hpp"
#include "ipc/command_bodies.hpp"
#include "launch/game_process.hpp"
#include "state/launch_progress.hpp"

namespace velmora::ipc {

namespace {

constexpr std::string_view kTarget = "velmora_lib::ipc::commands";
constexpr std::string_view kAlreadyRunning = "Minecraft is already running.";

bool game_slot_empty(AppState& app) {
    std::lock_guard lock(app.game.mutex);
    return app.game.slot.state == state::GameSlot::State::Empty;
}

void report_failure(AppState& app, const LauncherError& error) {
    log::warn(kTarget, "launch failed", {{"error", log::Display{error.display()}}});
    state::emit_launch_failure(*app.events, error);
}

} // namespace

std::optional<LauncherError> admit_launch(AppState& app) {
    // Admission is one atomic step: whoever flips the flag owns the launch. Only a running launch fills the game
    // slot, so once the flag is ours the slot cannot change under us.
    if (app.launch_running.exchange(true))
        return LauncherError::launch(std::string(kAlreadyRunning));
    // Refused before the cancel flag is touched: a refusal leaves it as it was.
    if (!game_slot_empty(app)) {
        app.launch_running.exchange(false);
        return LauncherError::launch(std::string(kAlreadyRunning));
    }
    // A cancel from before is stray; one from now on is this launch's, so it is never cleared again.
    app.cancel_requested.lower();
    return std::nullopt;
}

Reply run_admitted_launch(AppState& app, const std::function<Reply(AppState&)>& pipeline) {
    bool refused = false; // a refusal is answered, not reported as a failed launch
    Reply result = [&]() -> Reply {
        struct ClearRunning {
            std::atomic<bool>& flag;
            ~ClearRunning() { flag.exchange(false); }
        } clear{app.launch_running};
        // A game that an earlier launcher started may still run in the folder: the lock's file names it.
        std::optional<Result<std::optional<platform::FolderLock>>> game_lock;
        if (game_slot_empty(app))
            game_lock = launch::take_game_lock(app.paths.game_data);
        if (!game_lock || (*game_lock && !**game_lock)) {
            refused = true;
            return fail(LauncherError::launch(std::string(kAlreadyRunning)));
        }
        if (!*game_lock)
            return fail(std::move(game_lock->error()));
        // Ours until the game is recorded; dropped however the launch ends, before the next one may be admitted.
        struct DropLock {
            std::optional<platform::FolderLock>& lock;
            ~DropLock() { lock.reset(); }
        } drop{app.game_folder_lock};
        app.game_folder_lock = std::move(**game_lock);
        return pipeline(app);
    }();

    if (!result && !refused) {
        report_failure(app, result.error());
        return result;
    }
    return result ? Reply(json::Value(nullptr)) : result;
}

Reply launch_cancel(AppState& app) {
    app.cancel_requested.raise();
    return json::Value(nullptr);
}

Reply launch_stop_game(AppState& app) {
    // The exit watcher ends the game, empties the slot and reports the exit.
    launch::request_game_stop(app.game);
    return json::Value(nullptr);
}

} // namespace velmora::ipc
