#include "ipc/launch_pipeline.hpp"

#include <fmt/format.h>
#include <mutex>
#include <system_error>

#include "auth/account_store.hpp"
#include "auth/game_session.hpp"
#include "auth/session.hpp"
#include "config/log.hpp"
#include "ipc/app_state.hpp"
#include "ipc/domain_context.hpp"
#include "java/choice.hpp"
#include "java/discovery.hpp"
#include "java/install.hpp"
#include "launch/arguments.hpp"
#include "launch/authlib.hpp"
#include "launch/game_process.hpp"
#include "launch/version.hpp"
#include "net/backend.hpp"
#include "net/http_client.hpp"
#include "platform/resources.hpp"
#include "state/launch_progress.hpp"
#include "sync/modpack.hpp"
#include "sync/prepare_runtime.hpp"

namespace velmora::ipc {

// What one launch carries from phase to phase.
struct LaunchRun {
    std::uint64_t generation = 0; // sign_in_generation of the first account snapshot
    auth::Account account;
    backend::RuntimeManifest manifest;
    sync::ModpackSyncOutcome modpack;
    config::Settings settings;
    launch::ResolvedVersion version;
    java::JavaCandidate java;
    std::filesystem::path agent;
    std::optional<launch::StartedGame> started;
};

namespace {

constexpr std::string_view kLog = "velmora_lib::ipc::commands";
constexpr std::string_view kAccountChanged = "The account changed. Retry with the current account.";

namespace stdfs = std::filesystem;

// Under the account mutex: the stored account when the generation is still `generation`, else the fallback copy.
Result<auth::Account> current_account(AppState& app, std::uint64_t generation, const auth::Account& fallback) {
    auto slot = app.account().lock();
    if (slot->sign_in_generation != generation)
        return fail(LauncherError::auth(std::string(kAccountChanged)));
    return slot->account.value_or(fallback);
}

// A token pair the site has just issued is stored at once, before a cancel can cut the next request and drop it
// with the launch's copy: the site has retired the old refresh token.
auth::KeepTokens store_renewed_tokens(AppState& app, std::uint64_t generation) {
    return auth::store_renewed_tokens(account_context(app), generation);
}

// Steps of the first account section, under session_lock: the session made fresh and stored.
Result<auth::Account> refresh_launch_account(AppState& app, std::uint64_t generation, const auth::Account& first) {
    std::lock_guard session(app.session_lock);
    VELMORA_TRY(auth::Account account, current_account(app, generation, first));
    VELMORA_TRY_VOID(auth::ensure_session(*app.http, account, app.clock, store_renewed_tokens(app, generation)));
    VELMORA_TRY(bool stored, auth::store_account(account_context(app), generation, account));
    if (!stored)
        return fail(LauncherError::auth("The account changed during the request."));
    return account;
}

// The second account section: a fresh session, the game session in the account, the account stored (the file
// never holds the game's tokens).
Result<auth::Account> open_game_session(AppState& app, std::uint64_t generation, const auth::Account& previous) {
    std::lock_guard session(app.session_lock);
    VELMORA_TRY(auth::Account account, current_account(app, generation, previous));
    const auth::KeepTokens keep = store_renewed_tokens(app, generation);
    VELMORA_TRY_VOID(auth::ensure_session(*app.http, account, app.clock, keep));
    VELMORA_TRY_VOID(auth::obtain_game_session(*app.http, account, app.clock, keep));
    VELMORA_TRY(bool stored, auth::store_account(account_context(app), generation, account));
    if (!stored)
        return fail(LauncherError::auth("The account changed during launch."));
    return account;
}

// What ends a step of the launch: its cancel, then the exit (the shared client closed). Asked from other threads too,
// which have no cancel scope of their own.
Stop launch_stop(const AppState& app) {
    return Stop(&app.cancel_requested).then(app.http ? app.http->stop() : Stop());
}

Result<java::JavaCandidate> choose_launch_java(AppState& app, const config::Settings& settings,
                                               std::uint32_t required_major) {
    const Stop stop = launch_stop(app);
    java::JavaChoiceSteps steps{
        // A runtime in the managed folder that its installation did not finish is not used, whoever chose it.
        .inspect = [&app, &stop](const stdfs::path& path) -> std::optional<java::JavaCandidate> {
            if (java::is_in_cut_managed_package(app.paths.runtime, path))
                return std::nullopt;
            return java::inspect_java_logged(path, stop);
        },
        .discover = [&app, &stop] { return java::discover_java_candidates(app.paths.runtime, stop); },
        .install = [&app](std::uint32_t major) { return java::install_managed_java(java_install_context(app), major); },
        .stop = stop,
    };
    return java::choose_java(settings, required_major, steps);
}

std::optional<launch::MonitorSize> primary_monitor(const AppState& app) {
    auto size = app.primary_monitor ? app.primary_monitor() : std::nullopt;
    if (!size)
        return std::nullopt;
    return launch::MonitorSize{size->first, size->second};
}

launch::LaunchAccount launch_account(const auth::Account& account) {
    return {account.username,     account.uuid,      account.identifier,
            account.access_token, account.web_token, account.servers};
}

stdfs::path versions_folder(const AppState& app) {
    return app.paths.game_data / "versions";
}

// The account and its access: the session made fresh, the generation noted for the later checks.
Status check_access(AppState& app, LaunchRun& run) {
    auto [generation, first] = app.account_snapshot();
    if (!first)
        return fail(LauncherError::auth(
            fmt::format("Connect Velmora to your account on {} first.", net::site_host(app.deployment.site_base_url))));
    run.generation = generation;
    VELMORA_TRY(run.account, refresh_launch_account(app, generation, *first));
    if (auto refused = access_refusal(auth::account_access(run.account)))
        return fail(std::move(*refused));
    return {};
}

Status sync_runtime(AppState& app, LaunchRun& run) {
    VELMORA_TRY(run.manifest, sync::prepare_runtime(runtime_context(app)));
    return {};
}

Status update_modpack(AppState& app, LaunchRun& run) {
    VELMORA_TRY(run.modpack, sync_modpack(app, run.manifest));
    return {};
}

// The local build: version files, Java and the authlib-injector agent.
Status prepare_local(AppState& app, LaunchRun& run) {
    run.settings = app.settings_snapshot();
    VELMORA_TRY_VOID(check_version_id(run.manifest.version_id));
    VELMORA_TRY(run.version, launch::load_launch_version(versions_folder(app), run.manifest.version_id, *app.traits,
                                                         launch_stop(app)));

    VELMORA_TRY(run.java, choose_launch_java(app, run.settings, run.version.java_major));
    log::info(kLog, "java selected",
              {{"java", run.java.path.string()},
               {"version", log::Display{fmt::format("{}.{}.{}", run.java.major, run.java.minor, run.java.patch)}}});

    VELMORA_TRY(run.agent, launch::ensure_authlib_injector({.shared_data = app.paths.shared_data,
                                                            .resource_folder = platform::resource_folder(),
                                                            .maven_repository_url = app.deployment.maven_repository_url,
                                                            .expected_sha256 = app.deployment.authlib_injector_sha256,
                                                            .client = app.http}));
    return {};
}

// The game session, the command line and the game itself (its exit watcher waits for `running`).
Status start_game(AppState& app, LaunchRun& run) {
    VELMORA_TRY(run.account, open_game_session(app, run.generation, run.account));

    const stdfs::path game = app.paths.game_data;
    const stdfs::path versions = versions_folder(app);
    const stdfs::path natives = versions / (run.manifest.version_id + "-natives");
    std::error_code ec;
    std::filesystem::create_directories(natives, ec);
    if (ec)
        return fail(LauncherError::io(ec));

    const launch::LaunchAccount player = launch_account(run.account);
    VELMORA_TRY(launch::LaunchCommand command,
                launch::build_launch_args({.version = run.version,
                                           .account = player,
                                           .java = run.java.path,
                                           .settings = run.settings,
                                           .game_folder = game,
                                           .versions_folder = versions,
                                           .libraries_folder = game / "libraries",
                                           .natives_folder = natives,
                                           .agent_jar = run.agent,
                                           .auth_server = app.deployment.site_base_url + "/api/yggdrasil",
                                           .monitor = primary_monitor(app),
                                           .launcher_version = app.deployment.version,
                                           .traits = *app.traits,
                                           .argument_limits = std::nullopt,
                                           .stop = launch_stop(app)}));
    log::info(kLog, "launching minecraft", {{"command", launch::logged_command_line(command, player)}});

    // The last moment a cancel can take effect: once the game runs, only launch_stop_game ends it.
    VELMORA_TRY_VOID(check_cancelled(app));
    VELMORA_TRY(run.started, launch::spawn_game(spawn_context(app), run.generation, std::move(command),
                                                run.modpack.required_resource_packs));
    return {};
}

} // namespace

std::vector<LaunchPhaseStep> launch_phases() {
    using state::LaunchPhase;
    return {
        {LaunchPhase::CheckingAccess, "ui.launch.feedback.checking_access", check_access},
        {LaunchPhase::SyncingRuntime, "ui.launch.feedback.preparing_minecraft", sync_runtime},
        {LaunchPhase::SyncingModpack, "ui.launch.feedback.updating_build", update_modpack},
        {LaunchPhase::PreparingMinecraft, "ui.launch.feedback.preparing_local", prepare_local},
        {LaunchPhase::StartingGame, "ui.launch.feedback.starting_game", start_game},
    };
}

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

Status check_cancelled(const AppState& app) {
    if (app.cancel_requested.raised())
        return fail(LauncherError::cancelled());
    return {};
}

Status run_launch_phases(AppState& app, const std::vector<LaunchPhaseStep>& phases) {
    // A cancel also ends the request or download in flight, which then fails like the checkpoint.
    net::CancelScope cancel(app.cancel_requested);
    LaunchRun run;
    for (std::size_t i = 0; i < phases.size(); ++i) {
        // The checkpoint sits before each phase (a cancel may come before the first one does anything that could
        // be cut): once the last one has started the game, a cancel comes too late.
        VELMORA_TRY_VOID(check_cancelled(app));
        state::emit_launch_progress(*app.events, phases[i].phase, std::string(phases[i].message_key), {});
        if (Status done = phases[i].step(app, run); !done) {
            // Once a cancel was asked for, the launch ends as cancelled, also when a step that let a request run
            // on (the session refresh, whose new pair must be stored) then fails on its own.
            if (app.cancel_requested.raised())
                return fail(LauncherError::cancelled());
            return done;
        }
    }
    state::emit_launch_progress(*app.events, state::LaunchPhase::Running, std::nullopt, {});
    // Only now, so that game://exit can never come before `running`.
    if (run.started)
        launch::start_exit_watcher(std::move(*run.started));
    return {};
}

Status run_launch(AppState& app) {
    return run_launch_phases(app, launch_phases());
}

} // namespace velmora::ipc
