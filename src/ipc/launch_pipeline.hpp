#pragma once

#include <optional>
#include <string_view>

#include "auth/account.hpp"
#include "core/error.hpp"
#include "state/app_state.hpp"

namespace velmora::ipc {

// The error that stops a launch for an account in this access state; nothing for `allowed`.
std::optional<LauncherError> access_refusal(auth::AccountAccess access);

// The launch's checkpoint: `Launch` "ui.launch.feedback.cancelled" once a cancel was asked for (the flag stays set).
Status check_cancelled(const state::AppState& app);

// The manifest's version id names folders below versions/: one plain path segment (`Security` otherwise).
Status check_version_id(std::string_view id);

// From the account check to a started game: access, runtime and modpack synchronisation, version files, Java,
// authlib-injector, game session, command line and the game itself. Sends a progress event per phase and `running`
// last; the game's exit watcher starts only after that. Blocking; runs on the launch task's thread.
Status run_launch(state::AppState& app);

} // namespace velmora::ipc
