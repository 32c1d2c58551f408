#pragma once

// The thin adapters from the application state to what each domain module works with. The answers refer into
// `app` and must not outlive it.

#include <vector>

#include "auth/device_sign_in.hpp"
#include "auth/session.hpp"
#include "core/error.hpp"
#include "java/install.hpp"
#include "java/ranking.hpp"
#include "launch/game_process.hpp"
#include "sync/modpack.hpp"
#include "sync/prepare_runtime.hpp"

namespace velmora::ipc {

struct AppState;

auth::AccountContext account_context(AppState& app);
auth::SessionContext session_context(AppState& app);
auth::SignInContext sign_in_context(AppState& app);

// Paths, addresses, event sink and the launch's cancel flag.
java::JavaInstallContext java_install_context(const AppState& app);
std::vector<java::JavaRuntime> list_java_runtimes(const AppState& app);

sync::RuntimeContext runtime_context(AppState& app);
// The game data folder, shared client, manifest signing key, event sink and disabled-mods lock.
Result<sync::ModpackSyncOutcome> sync_modpack(AppState& app, const backend::RuntimeManifest& runtime);

launch::SpawnContext spawn_context(AppState& app);

} // namespace velmora::ipc
