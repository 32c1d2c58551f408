/*
 * Builds the Java command line that starts Minecraft from a resolved version, the settings and the
 * account. build_launch_args checks and joins the classpath and fills a placeholder map. It then
 * adds the memory and agent options, the version's or the user's JVM options, logging, the
 * classpath, the main class and the game arguments, in that order. Each argument's size is checked
 * against the kernel's limits before it is expanded, and a raised stop is checked for every
 * library and every rule-bearing argument. The logging helpers mask the tokens and cut a long line
 * at a character boundary.
 */
#include "launch/arguments.hpp"

#include <algorithm>
#include <cstring>
#include <fmt/format.h>
#include <system_error>
#include <unistd.h>
#include <unordered_set>

#include "core/text.hpp"
#include "launch/words.hpp"

namespace velmora::launch {

namespace {

// The search resumes after each replacement, so a `to` that contains `from` is never rescanned and
// the loop ends. An empty `from` would match everywhere, so the text comes back unchanged.
std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    if (from.empty())
        return text;
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

// The build ends with the stop's reason once it is raised.
Status not_stopped(const Stop& stop) {
    if (auto reason = stop.reason())
        return fail(std::move(*reason));
    return {};
}

// Whether an argument's rules hold. The items of one element's `value` list follow each other and share one rule
// list: it is evaluated once for them all, so a rule of megabytes over a million items costs one look, not a million.
class ArgumentRules {
public:
    ArgumentRules(const LaunchFeatures& features, const platform::PlatformTraits& traits)
        : features_(features), traits_(traits) {}
    // The previous answer is reused only when the list is the one last evaluated, as
    // SharedRules::shares decides. Any other list is evaluated and remembered in its place. The
    // first call always evaluates, since last_ starts null.
    bool allow(const SharedRules& rules) {
        if (last_ == nullptr || !rules.shares(*last_)) {
            allowed_ = rules_allow(rules, features_, traits_);
            last_ = &rules;
        }
        return allowed_;
    }

private:
    const LaunchFeatures& features_;
    const platform::PlatformTraits& traits_;
    // Dereferenced by shares on the next call, so one ArgumentRules is used only while the
    // argument list it walks exists.
    const SharedRules* last_ = nullptr;
    bool allowed_ = true;
};

// Walks the libraries in order and skips those whose rules fail. Each kept library must exist and,
// when its declared size is non-zero, match that size; otherwise the whole build fails. A size
// that cannot be read counts as 0 and so never matches a declared size. The client jar
// exists-check comes last, and the jar joins after every library.
Result<std::string> build_classpath(const LaunchInputs& in, const LaunchFeatures& features) {
    std::vector<std::string> entries;
    // Repeated paths are dropped by a set: a long chain of version files names thousands of libraries.
    std::unordered_set<std::string> listed;
    for (const auto& lib : in.version.libraries) {
        VELMORA_TRY_VOID(not_stopped(in.stop));
        if (!rules_allow(lib.rules, features, in.traits))
            continue;
        auto file = in.libraries_folder / lib.path;
        std::error_code ec;
        if (!std::filesystem::exists(file, ec))
            return fail(LauncherError::launch(fmt::format("Minecraft library is missing: {}", file.string())));
        if (lib.size > 0) {
            auto length = std::filesystem::file_size(file, ec);
            if (ec)
                length = 0;
            if (length != lib.size)
                return fail(
                    LauncherError::launch(fmt::format("Minecraft library has invalid size: {}", file.string())));
        }
        auto text = file.string();
        // Only a path's first occurrence is kept, so entries stay in order of first appearance.
        if (listed.insert(text).second)
            entries.push_back(std::move(text));
    }
    auto jar = client_jar_path(in.version, in.versions_folder);
    std::error_code ec;
    if (!std::filesystem::exists(jar, ec))
        return fail(LauncherError::launch(fmt::format("Minecraft client jar is missing: {}", jar.string())));
    entries.push_back(jar.string());
    return fmt::format("{}", fmt::join(entries, std::string(1, in.traits.classpath_separator)));
}

} // namespace

// Returns the first stored server whose slug equals the selected one and whose address is not
// blank. With no selection or no match there is no quick play.
const state::StoredServer* find_quick_play_server(const std::vector<state::StoredServer>& servers,
                                                  const config::Settings& settings) {
    if (!settings.server)
        return nullptr;
    for (const auto& server : servers)
        if (server.slug == *settings.server && !text::is_blank(server.address))
            return &server;
    return nullptr;
}

LaunchFeatures launch_features(const config::Settings& settings, const std::optional<MonitorSize>& monitor,
                               bool quick_play) {
    // Fullscreen counts as a custom resolution only when a monitor with positive width and height
    // is known; windowed counts only when both window dimensions are positive. Of the quick-play
    // features, only the multiplayer one can be true.
    bool custom = settings.fullscreen ? (monitor && monitor->width > 0 && monitor->height > 0)
                                      : (settings.window_width > 0 && settings.window_height > 0);
    return {
        {"is_demo_user", false},
        {"has_custom_resolution", custom},
        {"has_quick_plays_support", false},
        {"is_quick_play_singleplayer", false},
        {"is_quick_play_multiplayer", quick_play},
        {"is_quick_play_realms", false},
    };
}

// Mirrors substitute_placeholders without building the string, so the two must stay in step or the
// limit checks measure the wrong length. Unknown names and an unclosed "${" count as their literal
// text. Example: with auth_player_name = "Alex", "-Dn=${auth_player_name}" counts 4 + 4 = 8, and
// "${x" counts its own 3 bytes.
std::size_t substituted_length(std::string_view text, const PlaceholderMap& placeholders) {
    std::size_t length = 0;
    for (;;) {
        auto open = text.find("${");
        if (open == std::string_view::npos)
            return length + text.size();
        length += open;
        auto close = text.find('}', open + 2);
        if (close == std::string_view::npos)
            return length + text.size() - open;
        auto name = text.substr(open + 2, close - open - 2);
        if (auto it = placeholders.find(name); it != placeholders.end())
            length += it->second.size();
        else
            length += close - open + 1;
        text.remove_prefix(close + 1);
    }
}

// The total is ARG_MAX, or 128 KiB when sysconf cannot tell, less the current environment: each
// string with its terminating zero and pointer, plus one closing null pointer. The per-argument
// room is 32 pages, e.g. 131072 bytes with 4096-byte pages.
std::pair<std::size_t, std::size_t> kernel_argument_limits() {
    const long arg_max = ::sysconf(_SC_ARG_MAX);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::size_t total = arg_max > 0 ? static_cast<std::size_t>(arg_max) : std::size_t{128} * 1024;
    std::size_t environment = sizeof(char*);
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry)
        environment += std::strlen(*entry) + 1 + sizeof(char*);
    // An environment larger than the total leaves 0, so the first argument counted fails the total
    // check.
    total = total > environment ? total - environment : 0;
    const std::size_t each = static_cast<std::size_t>(page > 0 ? page : 4096) * 32;
    return {total, each};
}

// Replacement text is appended as it is and never scanned again, so a value that contains "${" is
// not expanded a second time.
std::string substitute_placeholders(std::string_view text, const PlaceholderMap& placeholders) {
    std::string out;
    out.reserve(text.size());
    for (;;) {
        auto open = text.find("${");
        if (open == std::string_view::npos) {
            out.append(text);
            return out;
        }
        out.append(text.substr(0, open));
        auto close = text.find('}', open + 2);
        if (close == std::string_view::npos) {
            out.append(text.substr(open));
            return out;
        }
        auto name = text.substr(open + 2, close - open - 2);
        if (auto it = placeholders.find(name); it != placeholders.end())
            out.append(it->second);
        else
            out.append(text.substr(open, close - open + 1));
        text.remove_prefix(close + 1);
    }
}

// Example: "-DignoreList=a.jar, b.jar" with "x.jar" becomes "-DignoreList=a.jar, b.jar,x.jar". A
// list already naming it (entries compared after trimming) is left alone, and an empty list
// becomes just the name.
void add_to_ignore_lists(std::vector<std::string>& args, std::string_view jar_name) {
    static constexpr std::string_view prefix = "-DignoreList=";
    for (auto& arg : args) {
        if (!arg.starts_with(prefix))
            continue;
        std::string_view rest = std::string_view(arg).substr(prefix.size());
        bool named = false;
        for (std::size_t start = 0;;) {
            auto comma = rest.find(',', start);
            auto piece = rest.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
            if (text::trim(piece) == jar_name)
                named = true;
            if (comma == std::string_view::npos)
                break;
            start = comma + 1;
        }
        if (named)
            continue;
        arg = rest.empty() ? fmt::format("{}{}", prefix, jar_name) : fmt::format("{}{},{}", prefix, rest, jar_name);
    }
}

Result<LaunchCommand> build_launch_args(const LaunchInputs& in) {
    const auto& settings = in.settings;
    const state::StoredServer* quick_play = find_quick_play_server(in.account.servers, settings);
    LaunchFeatures features = launch_features(settings, in.monitor, quick_play != nullptr);

    VELMORA_TRY(std::string classpath, build_classpath(in, features));

    PlaceholderMap map{
        {"auth_player_name", in.account.username},
        {"version_name", in.version.id},
        {"game_directory", in.game_folder.string()},
        {"assets_root", (in.game_folder / "assets").string()},
        {"assets_index_name", in.version.assets},
        {"auth_uuid", in.account.uuid.simple()},
        {"auth_access_token", in.account.access_token},
        {"auth_session", in.account.access_token},
        {"clientid", in.account.identifier.hyphenated()},
        {"auth_xuid", ""},
        {"user_type", "mojang"},
        {"version_type", in.version.type},
        {"launcher_name", "Velmora"},
        {"launcher_version", in.launcher_version},
        {"user_properties", "{}"},
        {"library_directory", in.libraries_folder.string()},
        {"classpath_separator", std::string(1, in.traits.classpath_separator)},
        {"classpath", classpath},
        {"natives_directory", in.natives_folder.string()},
    };
    if (quick_play != nullptr)
        map.emplace("quickPlayMultiplayer", quick_play->address);
    if (features.at("has_custom_resolution")) {
        bool full = settings.fullscreen;
        map.emplace("resolution_width", std::to_string(full ? in.monitor->width : settings.window_width));
        map.emplace("resolution_height", std::to_string(full ? in.monitor->height : settings.window_height));
    }
    if (in.version.logging)
        map.emplace("path", (in.game_folder / "assets/log_configs" / in.version.logging->config_id).string());

    const auto [total_limit, each_limit] = in.argument_limits.value_or(kernel_argument_limits());
    // Starts with the program path, its terminating zero and two pointers.
    std::size_t used = in.java.native().size() + 1 + 2 * sizeof(char*);
    // Counted before anything is expanded: a file asking for gigabytes of text is refused, not built.
    auto within_each = [&](std::size_t length) -> Status {
        // The terminating zero counts against the per-argument room, so the longest argument
        // allowed is each_limit - 1 bytes.
        if (length >= each_limit)
            return fail(LauncherError::launch(
                fmt::format("An argument of the game's command line would be longer than the system allows ({} bytes)",
                            each_limit - 1)));
        return {};
    };
    auto fits = [&](std::size_t length) -> Status {
        VELMORA_TRY_VOID(within_each(length));
        // Each argument costs its bytes, its terminating zero and its pointer: "-Xmx4096M" adds 9
        // + 1 + 8 = 18 with 8-byte pointers.
        used += length + 1 + sizeof(char*);
        if (used > total_limit)
            return fail(LauncherError::launch(
                fmt::format("The game's command line would be longer than the system allows ({} bytes)", total_limit)));
        return {};
    };
    std::vector<std::string> args;
    auto add = [&](std::string arg) -> Status {
        VELMORA_TRY_VOID(fits(arg.size()));
        args.push_back(std::move(arg));
        return {};
    };
    auto add_substituted = [&](std::string_view text) -> Status {
        VELMORA_TRY_VOID(fits(substituted_length(text, map)));
        args.push_back(substitute_placeholders(text, map));
        return {};
    };
    // These three are pushed first and counted just after, so an overlong agent path or auth
    // server fails the build like any other argument. -Xms is half the heap but at least 512: 4096
    // gives -Xms2048M and 800 gives -Xms512M.
    args.push_back(fmt::format("-Xmx{}M", settings.memory_mb));
    args.push_back(fmt::format("-Xms{}M", std::max<std::uint32_t>(512, settings.memory_mb / 2)));
    args.push_back(fmt::format("-javaagent:{}={}", in.agent_jar.string(), in.auth_server));
    for (const auto& arg : args)
        VELMORA_TRY_VOID(fits(arg.size()));
    // Either the version's JVM arguments or the user's own options go in, never both. The user's
    // options are added as split, without placeholder expansion.
    if (settings.use_version_jvm_args) {
        ArgumentRules rules(features, in.traits);
        for (const auto& arg : in.version.jvm_arguments) {
            VELMORA_TRY_VOID(not_stopped(in.stop));
            if (rules.allow(arg.rules))
                VELMORA_TRY_VOID(add_substituted(arg.value));
        }
    } else if (settings.jvm_args && !text::is_blank(*settings.jvm_args)) {
        for (auto& option : split_jvm_args(*settings.jvm_args))
            VELMORA_TRY_VOID(add(std::move(option)));
    }
    if (in.version.logging && !in.version.logging->argument.empty())
        VELMORA_TRY_VOID(add_substituted(in.version.logging->argument));
    // The classpath is appended only when no earlier argument is "-cp" or "-classpath", so a
    // version that passes it through its own arguments does not get a second one.
    if (std::none_of(args.begin(), args.end(), [](const std::string& a) { return a == "-cp" || a == "-classpath"; })) {
        VELMORA_TRY_VOID(add("-cp"));
        VELMORA_TRY_VOID(add(classpath));
    }
    // The jar's name joins each ignore list: counted as if every list grew by it and a comma.
    const std::string jar_name = client_jar_path(in.version, in.versions_folder).filename().string();
    for (const auto& arg : args)
        if (arg.starts_with("-DignoreList="))
            VELMORA_TRY_VOID(fits(jar_name.size()));
    add_to_ignore_lists(args, jar_name);
    // A list that grew is still one argument.
    for (const auto& arg : args)
        if (arg.starts_with("-DignoreList="))
            VELMORA_TRY_VOID(within_each(arg.size()));

    // Added only after every JVM-side argument, the ignore-list changes included, because the
    // arguments after it go to the game.
    VELMORA_TRY_VOID(add(in.version.main_class));
    // A fresh ArgumentRules, so no cached answer carries over from the JVM argument list.
    ArgumentRules game_rules(features, in.traits);
    for (const auto& arg : in.version.game_arguments) {
        VELMORA_TRY_VOID(not_stopped(in.stop));
        if (game_rules.allow(arg.rules))
            VELMORA_TRY_VOID(add_substituted(arg.value));
    }
    if (settings.fullscreen)
        VELMORA_TRY_VOID(add("--fullscreen"));
    // The game folder becomes the command's working folder.
    return LaunchCommand{in.java, std::move(args), in.game_folder};
}

// Past kLoggedCommandLineLimit bytes the line is cut, and the number of bytes dropped is appended.
std::string logged_command_line(const LaunchCommand& command, const LaunchAccount& account) {
    std::string line = masked_command_line(command, account);
    if (line.size() <= kLoggedCommandLineLimit)
        return line;
    std::size_t cut = kLoggedCommandLineLimit;
    // Never inside a character: back to the first byte of the one at the cut.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80)
        --cut;
    const std::size_t rest = line.size() - cut;
    line.resize(cut);
    line += fmt::format(" … ({} more bytes)", rest);
    return line;
}

// The program and each argument are masked separately and then joined with single spaces, the
// access token first and then the web token. An empty token masks nothing, since replace_all
// returns its text unchanged for an empty pattern.
std::string masked_command_line(const LaunchCommand& command, std::string_view access_token,
                                std::string_view web_token) {
    auto mask = [&](std::string part) {
        return replace_all(replace_all(std::move(part), access_token, "***"), web_token, "***");
    };
    std::string line = mask(command.program.string());
    for (const auto& arg : command.args) {
        line += ' ';
        line += mask(arg);
    }
    return line;
}

} // namespace velmora::launch
