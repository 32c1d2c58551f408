#pragma once

// The bodies of the back end's commands, by area. The dispatcher extracts and checks the arguments, then calls these.
// Task bodies run on a worker thread; at-once bodies on the main thread. Each area owns its own .cpp under commands/.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "ipc/window_port.hpp"
#include "state/account.hpp"

namespace velmora::platform {
class Opener;
}

namespace velmora::ipc {

struct AppState;

using Reply = Result<json::Value>;

// Window commands (commands/window_commands.cpp), at once; failures carry the shell's own texts.
Reply window_show(WindowPort& window);
Reply window_minimize(WindowPort& window);
Reply window_toggle_maximize(WindowPort& window);
Reply window_close(WindowPort& window);
Reply window_set_progress(WindowPort& window, std::optional<double> fraction, std::optional<bool> indeterminate);
Reply window_material(const WindowPort& window);
// The taskbar value of a fraction: clamped to 0..1, times 100, halves rounded away from zero.
std::uint64_t progress_percent(double fraction);

// Settings (commands/settings_commands.cpp), at once.
Reply settings_get(AppState& app);
Reply settings_set(AppState& app, const json::Value& patch);

// Launch admission and control (commands/launch_admission.cpp). launch_start is a task (admission, then the admitted
// launch); the other two answer at once.
// The first step of launch_start, taken by the dispatcher at once in the order of the calls: the launch is admitted
// (nullopt) or refused with the error to answer. Admission clears a stray cancel, so a launch_cancel that comes after
// the launch_start always reaches this launch. An admitted launch must go on to run_admitted_launch.
std::optional<LauncherError> admit_launch(AppState& app);
// The rest of launch_start once admitted, on the task's thread: the game checks, the pipeline, failure reporting.
Reply run_admitted_launch(AppState& app, const std::function<Reply(AppState&)>& pipeline);
Reply launch_cancel(AppState& app);
Reply launch_stop_game(AppState& app);

// Accounts and skins (commands/account_commands.cpp).
Reply account_state(AppState& app);    // at once
Reply account_sign_out(AppState& app); // at once
Reply account_refresh(AppState& app);
Reply account_sign_in(AppState& app);
Reply skins_list(AppState& app);
Reply skins_import(AppState& app, const std::string& name, const std::string& texture, const std::string& model);
Reply skins_equip(AppState& app, const std::string& id);
Reply skins_delete(AppState& app, const std::string& id);

// Build status and optional mods (commands/build_commands.cpp).
Reply build_status(AppState& app);
Reply mods_list(AppState& app);
Reply mods_set_enabled(AppState& app, const std::string& id, bool enabled);

// Launch and play time (commands/launch_commands.cpp). launch_start's admission step is the dispatcher's
// (commands/launch_admission.cpp); this is the pipeline that runs once admitted.
Reply run_launch_pipeline(AppState& app);
Reply playtime_get(AppState& app);

// Java runtimes (commands/java_commands.cpp).
Reply java_list(AppState& app);
Reply java_rescan(AppState& app);

// Game-server status and news (commands/status_news_commands.cpp).
Reply server_status(AppState& app);
Reply news_list(AppState& app);
// The server to ping: with no account the default address; else the stored server whose slug is the setting, the
// first primary one, the first one; an empty list gives the default address. Addresses are taken as stored.
std::string pick_server_address(const std::optional<std::string>& server_setting,
                                const std::optional<state::Account>& account, std::string_view default_address);

// Screenshots (commands/screenshot_commands.cpp).
Reply screenshots_list(AppState& app);
Reply screenshots_read(AppState& app, const std::string& id);
Reply screenshots_thumbnail(AppState& app, const std::string& id);
Reply screenshots_reveal(AppState& app, const std::string& id);
Reply screenshots_save_as(AppState& app, const std::string& id, const std::string& target);
Reply screenshots_delete(AppState& app, const std::string& id);

// Launcher self-update (commands/update_commands.cpp). A successful install restarts the launcher: the new executable
// starts and `window` is asked to end this process (no window: the process goes on).
Reply launcher_update_check(AppState& app);
Reply launcher_update_install(AppState& app, WindowPort* window);
// The restart that follows an install: the new executable starts with our arguments, then `window` (when there is
// one) is asked to end this process. The data folder's lock is handed to the new copy; kept when the start fails.
Status restart_after_update(AppState& app, WindowPort* window);

// Launcher log and folders (commands/log_commands.cpp).
Reply logs_tail(AppState& app); // at once
Reply logs_share(AppState& app);
Reply open_folder(AppState& app, const std::string& folder);
// open_folder with a given opener in place of xdg-open.
Reply open_folder_with(AppState& app, const std::string& folder, platform::Opener& opener);
// The newest file of the logs folder by its listed last-write time (ties: the later entry); none when the folder
// cannot be listed or holds no file.
std::optional<std::filesystem::path> newest_log_file(const std::filesystem::path& logs);
// The last `count` lines, split at line feeds (a CR before one goes with it; a final line break adds no line).
std::vector<std::string> tail_lines(std::string_view text, std::size_t count);

} // namespace velmora::ipc
