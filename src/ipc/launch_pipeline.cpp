#include "ipc/launch_pipeline.hpp"

#include <fmt/format.h>
#include <mutex>
#include <system_error>

#include "auth/account_store.hpp"
#include "auth/game_session.hpp"
#include "auth/session.hpp"
#include "config/log.hpp"
#include "java/choice.hpp"
#include "java/discovery.hpp"
#include "java/install.hpp"
#include "launch/arguments.hpp"
#include "launch/authlib.hpp"
#include "launch/game_process.hpp"
#include "launch/version.hpp"
#include "net/backend.hpp"
#include "platform/resources.hpp"
#include "state/launch_progress.hpp"
#include "sync/modpack.hpp"
#include "sync/prepare_runtime.hpp"

namespace velmora::ipc {

namespace {

constexpr std::string_view kLog = "velmora_lib::ipc::commands";
constexpr std::string_view kAccountChanged = "The account changed. Retry with the current account.";

namespace stdfs = std::filesystem;

void announce(state::AppState& app, state::LaunchPhase phase, std::string_view key) {
    state::emit_launch_progress(*app.events, phase, std::string(key), {});
}

// Under the account mutex: the stored account when the generation is still `generation`, else the fallback copy.
Result<auth::Account> current_account(state::AppState& app, std::uint64_t generation, const auth::Account& fallback) {
    std::lock_guard lock(app.account_mutex);
    if (app.account.sign_in_generation != generation)
        return fail(LauncherError::auth(std::string(kAccountChanged)));
    return app.account.account.value_or(fallback);
}

// Steps of the first account section, under session_lock: the session made fresh and stored.
Result<auth::Account> refresh_launch_account(state::AppState& app, std::uint64_t generation,
                                             const auth::Account& first) {
    std::lock_guard session(app.session_lock);
    VELMORA_TRY(auth::Account account, current_account(app, generation, first));
    VELMORA_TRY_VOID(auth::ensure_session(*app.http, account, app.clock));
    VELMORA_TRY(bool stored, auth::store_account(app, generation, account));
    if (!stored)
        return fail(LauncherError::auth("The account changed during the request."));
    return account;
}

// The second account section: a fresh session, the game session in the account, the account stored (the file
// never holds the game's tokens).
Result<auth::Account> open_game_session(state::AppState& app, std::uint64_t generation, const auth::Account& previous) {
    std::lock_guard session(app.session_lock);
    VELMORA_TRY(auth::Account account, current_account(app, generation, previous));
    VELMORA_TRY_VOID(auth::ensure_session(*app.http, account, app.clock));
    VELMORA_TRY_VOID(auth::obtain_game_session(*app.http, account, app.clock));
    VELMORA_TRY(bool stored, auth::store_account(app, generation, account));
    if (!stored)
        return fail(LauncherError::auth("The account changed during launch."));
    return account;
}

Result<java::JavaCandidate> choose_launch_java(state::AppState& app, const config::Settings& settings,
                                               std::uint32_t required_major) {
    java::JavaChoiceSteps steps{
        .inspect = [](const stdfs::path& path) { return java::inspect_java_logged(path); },
        .discover = [&app] { return java::discover_java_candidates(app.paths.runtime); },
        .install =
            [&app](std::uint32_t major) {
                return java::install_managed_java(java::JavaInstallContext::from_app(app), major);
            },
    };
    return java::choose_java(settings, required_major, steps);
}

std::optional<launch::MonitorSize> primary_monitor(const state::AppState& app) {
    auto size = app.primary_monitor ? app.primary_monitor() : std::nullopt;
    if (!size)
        return std::nullopt;
    return launch::MonitorSize{size->first, size->second};
}

launch::LaunchAccount launch_account(const auth::Account& account) {
    return {account.username,     account.uuid,      account.identifier,
            account.access_token, account.web_token, account.servers};
}

} // namespace

std::optional<LauncherError> access_refusal(auth::AccountAccess access) {
    using auth::AccountAccess;
    switch (access) {
    case AccountAccess::Allowed:
        return std::nullopt;
    case AccountAccess::SignedOut:
    case AccountAccess::VerificationRequired:
        return LauncherError::auth("ui.launch.status.sign_in");
    case AccountAccess::PassMissing:
        return LauncherError::security("ui.launch.status.pass");
    case AccountAccess::Disabled:
        return LauncherError::security("ui.launch.status.disabled");
    case AccountAccess::Blocked:
        return LauncherError::security("ui.launch.status.blocked");
    case AccountAccess::NicknameRequired:
        return LauncherError::auth("ui.onboarding.nickname.finish_required");
    }
    return LauncherError::auth("ui.launch.status.sign_in");
}

Status check_version_id(std::string_view id) {
    return launch::validate_version_id(id);
}

Status check_cancelled(const state::AppState& app) {
    if (app.cancel_requested->load())
        return fail(LauncherError::launch("ui.launch.feedback.cancelled"));
    return {};
}

Status run_launch(state::AppState& app) {
    using state::LaunchPhase;
    announce(app, LaunchPhase::CheckingAccess, "ui.launch.feedback.checking_access");

    auto [generation, first] = state::account_snapshot(app);
    if (!first)
        return fail(LauncherError::auth(
            fmt::format("Connect Velmora to your account on {} first.", net::site_host(app.deployment.site_base_url))));
    VELMORA_TRY(auth::Account account, refresh_launch_account(app, generation, *first));
    if (auto refused = access_refusal(auth::account_access(account)))
        return fail(std::move(*refused));
    VELMORA_TRY_VOID(check_cancelled(app));

    announce(app, LaunchPhase::SyncingRuntime, "ui.launch.feedback.preparing_minecraft");
    VELMORA_TRY(backend::RuntimeManifest manifest, sync::prepare_runtime(app));
    VELMORA_TRY_VOID(check_cancelled(app));

    announce(app, LaunchPhase::SyncingModpack, "ui.launch.feedback.updating_build");
    VELMORA_TRY(sync::ModpackSyncOutcome modpack, sync::sync_modpack(app));
    VELMORA_TRY_VOID(check_cancelled(app));

    announce(app, LaunchPhase::PreparingMinecraft, "ui.launch.feedback.preparing_local");
    const config::Settings settings = state::settings_snapshot(app);
    const stdfs::path game = app.paths.game_data;
    const stdfs::path versions = game / "versions";
    VELMORA_TRY_VOID(check_version_id(manifest.version_id));
    VELMORA_TRY(launch::ResolvedVersion version,
                launch::load_launch_version(versions, manifest.version_id, *app.traits));

    VELMORA_TRY(java::JavaCandidate java, choose_launch_java(app, settings, version.java_major));
    log::info(kLog, "java selected",
              {{"java", java.path.string()},
               {"version", log::Display{fmt::format("{}.{}.{}", java.major, java.minor, java.patch)}}});

    VELMORA_TRY(stdfs::path agent,
                launch::ensure_authlib_injector({.shared_data = app.paths.shared_data,
                                                 .resource_folder = platform::resource_folder(),
                                                 .maven_repository_url = app.deployment.maven_repository_url,
                                                 .expected_sha256 = app.deployment.authlib_injector_sha256,
                                                 .client = app.http}));
    VELMORA_TRY_VOID(check_cancelled(app));

    announce(app, LaunchPhase::StartingGame, "ui.launch.feedback.starting_game");
    VELMORA_TRY(account, open_game_session(app, generation, account));

    const stdfs::path natives = versions / (manifest.version_id + "-natives");
    std::error_code ec;
    std::filesystem::create_directories(natives, ec);
    if (ec)
        return fail(LauncherError::io(ec));

    const launch::LaunchAccount player = launch_account(account);
    VELMORA_TRY(launch::LaunchCommand command,
                launch::build_launch_args({.version = version,
                                           .account = player,
                                           .java = java.path,
                                           .settings = settings,
                                           .game_folder = game,
                                           .versions_folder = versions,
                                           .libraries_folder = game / "libraries",
                                           .natives_folder = natives,
                                           .agent_jar = agent,
                                           .auth_server = app.deployment.site_base_url + "/api/yggdrasil",
                                           .monitor = primary_monitor(app),
                                           .launcher_version = app.deployment.version,
                                           .traits = *app.traits}));
    log::info(kLog, "launching minecraft", {{"command", launch::masked_command_line(command, player)}});

    VELMORA_TRY(launch::StartedGame started,
                launch::spawn_game(app, generation, std::move(command), modpack.required_resource_packs));
    state::emit_launch_progress(*app.events, LaunchPhase::Running, std::nullopt, {});
    launch::start_exit_watcher(std::move(started));
    return {};
}

} // namespace velmora::ipc
