#include "app/startup.hpp"

#include <mutex>
#include <set>
#include <string>
#include <system_error>

#include "config/log.hpp"
#include "config/settings.hpp"
#include "core/fs.hpp"
#include "files/files.hpp"
#include "files/leftovers.hpp"
#include "ipc/app_state.hpp"
#include "java/leftovers.hpp"
#include "launch/authlib.hpp"
#include "launch/resourcepacks.hpp"
#include "net/http_client.hpp"
#include "platform/relaunch.hpp"
#include "platform/thread_owner.hpp"
#include "playtime/playtime.hpp"
#include "sync/modpack_state.hpp"
#include "sync/optional_mods.hpp"
#include "sync/runtime_state.hpp"
#include "update/staging.hpp"

#include "auth/account_store.hpp"

namespace velmora::app {

namespace {
constexpr std::string_view kTarget = "velmora_lib::state";

using Prefixes = std::set<std::string, std::less<>>;

// What writes cut short by a killed launcher left behind: the temporary files of the launcher's own files, the
// update files staged beside the executable, and a Java installation's partial files. Only the names the launcher makes
// itself are removed.
void remove_leftovers(const state::LauncherPaths& paths) {
    auto prefix = [](const std::filesystem::path& file) { return fs::temp_name_prefix(file); };
    files::remove_leftover_temp_files(paths.shared_data,
                                      Prefixes{prefix(config::kSettingsFileName), prefix(auth::account_file(paths)),
                                               prefix(playtime::kPlaytimeFile), prefix(sync::kRuntimeStateFile),
                                               prefix(launch::kAuthlibInjectorFile)});
    files::remove_leftover_temp_files(paths.game_data, Prefixes{std::string(launch::kOptionsTempPrefix)});
    for (std::string_view relative : {sync::kModpackStateFile, sync::kDisabledModsFile}) {
        auto file = paths.game_data / relative;
        if (files::ensure_no_filesystem_links(file.parent_path()))
            files::remove_leftover_temp_files(file.parent_path(), Prefixes{prefix(file)});
    }
    if (auto executable = platform::current_executable())
        update::remove_leftover_staged_files(*executable);
    // A Java installation killed mid-way: its partial archive and its half-unpacked folder (no installation runs
    // yet, and no other launcher uses these folders).
    java::remove_java_install_leftovers(paths.downloads, paths.runtime);
}

} // namespace

namespace {

// `sweep`: the leftovers of interrupted work are removed (no other launcher can be using them).
Result<std::unique_ptr<ipc::AppState>> load_state(const StartupOptions& options, bool sweep) {
    state::LauncherPaths paths = state::resolve_launcher_paths(options.getenv);
    VELMORA_TRY_VOID(state::ensure_launcher_dirs(paths));
    // Links above our own folders (a symlinked home) are the user's business, not a managed-path escape.
    files::set_trusted_link_roots({paths.root, paths.real_root, paths.local, paths.real_local});

    // Left over from older versions; whatever cannot be removed stays, silently. Only the folder (or a link in its
    // place) goes: a plain file of that name is not ours to delete.
    std::error_code ignored;
    auto backgrounds = paths.shared_data / "backgrounds";
    auto kind = std::filesystem::symlink_status(backgrounds, ignored).type();
    if (kind == std::filesystem::file_type::directory || kind == std::filesystem::file_type::symlink)
        std::filesystem::remove_all(backgrounds, ignored);
    if (sweep)
        remove_leftovers(paths);
    else
        log::warn(kTarget,
                  "the data folder is not locked: what interrupted work left is kept, since another launcher on these "
                  "folders may still be using it",
                  {{"root", paths.root.string()}});

    auto settings = config::load_settings(paths.shared_data, options.system_memory_mb);
    auto account = auth::load_account(paths);

    log::info(kTarget, "launcher directories ready",
              {{"root", paths.root.string()}, {"signed_in", account.has_value()}});

    auto deployment =
        options.getenv ? config::Deployment::from_environment(options.getenv) : config::Deployment::from_environment();
    VELMORA_TRY(auto http, net::build_http_client(deployment));

    auto app = std::make_unique<ipc::AppState>();
    app->paths = std::move(paths);
    app->deployment = std::move(deployment);
    app->http = std::move(http);
    *app->settings().lock() = std::move(settings);
    *app->account().lock() = state::AccountSlot{std::move(account), 0, nullptr};
    return app;
}

} // namespace

Result<std::unique_ptr<ipc::AppState>> load_app_state(const StartupOptions& options) {
    return load_state(options, true);
}

Result<std::optional<platform::FolderLock>> lock_data_folder(const StartupOptions& options) {
    state::LauncherPaths paths = state::resolve_launcher_paths(options.getenv);
    VELMORA_TRY_VOID(state::ensure_launcher_dirs(paths));
    return platform::FolderLock::try_take(paths.root / kLockFileName);
}

LauncherError data_folder_taken(const StartupOptions& options) {
    return LauncherError::other("another Velmora is already running on the data folder " +
                                state::resolve_launcher_paths(options.getenv).root.string());
}

Result<std::unique_ptr<ipc::AppState>> app_setup(const StartupOptions& options,
                                                 std::optional<platform::FolderLock> lock) {
    state::LauncherPaths paths = state::resolve_launcher_paths(options.getenv);
    VELMORA_TRY_VOID(state::ensure_launcher_dirs(paths));
    // Taken before logging: a second back end on the same folders must not touch them at all.
    if (!lock && options.lock_data_folder) {
        VELMORA_TRY(lock, lock_data_folder(options));
        if (!lock)
            return fail(data_folder_taken(options));
    }
    VELMORA_TRY_VOID(log::init_logging(paths.logs));
    if (lock && !lock->locked())
        log::warn(kTarget, "the file system does not support locks; going on without the data folder's lock",
                  {{"file", (paths.root / kLockFileName).string()}});
    // Without the lock another launcher may be running on these folders: its work in progress is not ours to remove.
    VELMORA_TRY(auto app, load_state(options, !lock || lock->locked()));
    app->data_folder_lock = std::move(lock);
    return app;
}

void app_shutdown(ipc::AppState& app) {
    if (app.http)
        app.http->close_all();
    std::unique_ptr<state::GameThreads> run;
    {
        std::lock_guard lock(app.game.mutex);
        run = std::move(app.game.run);
    }
    run.reset(); // outside the slot's mutex: its watcher may take it
    if (!platform::finish_background_threads())
        log::warn(kTarget, "a background thread was still running at exit", {});
}

} // namespace velmora::app
