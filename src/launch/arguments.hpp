#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/settings.hpp"
#include "core/error.hpp"
#include "core/stop.hpp"
#include "core/uuid.hpp"
#include "launch/version.hpp"
#include "launch/words.hpp"
#include "platform/traits.hpp"
#include "state/account.hpp"

namespace velmora::launch {

// What the command line needs of the signed-in account, after the game session's tokens were put into it.
struct LaunchAccount {
    std::string username;
    Uuid uuid;       // the game profile: 32 hex digits on the command line
    Uuid identifier; // the account: hyphenated as the client id
    std::string access_token;
    std::string web_token; // never on the command line; masked in the log all the same
    std::vector<state::StoredServer> servers;
};

struct MonitorSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct LaunchInputs {
    const ResolvedVersion& version;
    const LaunchAccount& account;
    std::filesystem::path java;
    const config::Settings& settings;
    std::filesystem::path game_folder;
    std::filesystem::path versions_folder;  // game_folder/versions
    std::filesystem::path libraries_folder; // game_folder/libraries
    std::filesystem::path natives_folder;   // versions_folder/<id>-natives
    std::filesystem::path agent_jar;
    std::string auth_server; // site base URL + "/api/yggdrasil"
    std::optional<MonitorSize> monitor;
    std::string launcher_version = "1.0.7";
    const platform::PlatformTraits& traits = platform::PlatformTraits::current();
    // What the kernel lets a new program's arguments take (see `kernel_argument_limits`).
    std::optional<std::pair<std::size_t, std::size_t>> argument_limits;
    // Raised, it ends the build with its reason.
    Stop stop;
};

// The kernel's bounds on the arguments of a program it starts: all of them, each counted with its terminating NUL
// and its pointer, within ARG_MAX less what this process's environment takes (the game inherits it); each one
// within MAX_ARG_STRLEN (32 pages). {total, each}.
std::pair<std::size_t, std::size_t> kernel_argument_limits();

struct LaunchCommand {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path working_directory;
};

using PlaceholderMap = std::map<std::string, std::string, std::less<>>;

// Reads only the file system (existence and lengths of jars); Launch errors name the missing or wrong file. Every
// argument's length is known before it is expanded: a command line past the kernel's bounds is a Launch error before
// it is built. The items of one argument element share its rules, which are evaluated once for all of them.
Result<LaunchCommand> build_launch_args(const LaunchInputs& inputs);

// The program and arguments joined by spaces, every access token and then every web token replaced by "***".
std::string masked_command_line(const LaunchCommand& command, std::string_view access_token,
                                std::string_view web_token);

// The first stored server whose slug is exactly settings.server and whose address is not blank.
const state::StoredServer* find_quick_play_server(const std::vector<state::StoredServer>& servers,
                                                  const config::Settings& settings);

LaunchFeatures launch_features(const config::Settings& settings, const std::optional<MonitorSize>& monitor,
                               bool quick_play);

inline std::string masked_command_line(const LaunchCommand& command, const LaunchAccount& account) {
    return masked_command_line(command, account.access_token, account.web_token);
}

// The masked command line as the launcher's log takes it: at most this many bytes, the rest cut at a character's
// edge and told by its length.
inline constexpr std::size_t kLoggedCommandLineLimit = 16384;
std::string logged_command_line(const LaunchCommand& command, const LaunchAccount& account);

// The length `substitute_placeholders` would give, without building it.
std::size_t substituted_length(std::string_view text, const PlaceholderMap& placeholders);

// One left-to-right pass; inserted values are never scanned again; unknown names stay as written.
std::string substitute_placeholders(std::string_view text, const PlaceholderMap& placeholders);

// -DignoreList= entries gain the client jar's file name unless they name it already.
void add_to_ignore_lists(std::vector<std::string>& args, std::string_view jar_name);

} // namespace velmora::launch
