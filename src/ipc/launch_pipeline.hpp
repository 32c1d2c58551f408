#pragma once

#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "auth/account.hpp"
#include "core/error.hpp"
#include "state/launch_progress.hpp"

namespace velmora::ipc {

struct AppState;

// The error that stops a launch for an account in this access state; nothing for `allowed`.
std::optional<LauncherError> access_refusal(auth::AccountAccess access);

// The launch's checkpoint: `Launch` "ui.launch.feedback.cancelled" once a cancel was asked for (the flag stays set).
Status check_cancelled(const AppState& app);

// The manifest's version id names folders below versions/: one plain path segment (`Security` otherwise).
Status check_version_id(std::string_view id);

// What one launch hands on from phase to phase (the account, the manifest, the version, Java, the game, ...).
struct LaunchRun;

// One visible phase of a launch: announced with its message key, then its step runs.
struct LaunchPhaseStep {
    state::LaunchPhase phase;
    std::string_view message_key;
    std::function<Status(AppState&, LaunchRun&)> step;
};

// The launch's phases in order: the account and its access, the runtime, the modpack, the local build (version
// files, Java, authlib-injector) and the game (session, command line, the game itself).
std::vector<LaunchPhaseStep> launch_phases();

// Announces and runs each phase in turn with a cancel checkpoint between two phases; the first failure ends the
// launch and is returned. After the last phase sends `running`, then starts the exit watcher of the game a phase
// started. Blocking.
Status run_launch_phases(AppState& app, const std::vector<LaunchPhaseStep>& phases);

// run_launch_phases over launch_phases(). Runs on the launch task's thread.
Status run_launch(AppState& app);

} // namespace velmora::ipc
