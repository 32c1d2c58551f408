/*
 * Holds a fixed table of the plugin commands that each component grants, along with the checks
 * made against it. A call name is first split by parse_plugin_command into component and command.
 * check_access then looks for a row whose component and window label both match exactly and whose
 * list contains the command. Every row names the window "main", so a call from any other window is
 * refused. opener_scope_allows separately limits the addresses the opener may open to four URL
 * prefixes.
 */
#include "shell/acl.hpp"

#include <array>
#include <fmt/format.h>

namespace velmora::shell {

namespace {

using namespace std::string_view_literals;

// Each list's element type is deduced as string_view from the sv literals. These arrays are
// static, so the spans the table holds into them stay valid for the whole program.
constexpr std::array app{"bundle_type"sv,       "identifier"sv,      "name"sv,
                         "register_listener"sv, "remove_listener"sv, "supports_multiple_windows"sv,
                         "version"sv,           "shell_version"sv};
constexpr std::array dialog{"open"sv, "save"sv};
constexpr std::array event{"emit"sv, "emit_to"sv, "listen"sv, "unlisten"sv};
constexpr std::array image{"from_bytes"sv, "from_path"sv, "new"sv, "rgba"sv, "size"sv};
constexpr std::array menu{"append"sv,
                          "create_default"sv,
                          "get"sv,
                          "insert"sv,
                          "is_checked"sv,
                          "is_enabled"sv,
                          "items"sv,
                          "new"sv,
                          "popup"sv,
                          "prepend"sv,
                          "remove"sv,
                          "remove_at"sv,
                          "set_accelerator"sv,
                          "set_as_app_menu"sv,
                          "set_as_help_menu_for_nsapp"sv,
                          "set_as_window_menu"sv,
                          "set_as_windows_menu_for_nsapp"sv,
                          "set_checked"sv,
                          "set_enabled"sv,
                          "set_icon"sv,
                          "set_text"sv,
                          "text"sv};
constexpr std::array notification{"batch"sv,
                                  "cancel"sv,
                                  "check_permissions"sv,
                                  "create_channel"sv,
                                  "delete_channel"sv,
                                  "get_active"sv,
                                  "get_pending"sv,
                                  "is_permission_granted"sv,
                                  "list_channels"sv,
                                  "notify"sv,
                                  "permission_state"sv,
                                  "register_action_types"sv,
                                  "register_listener"sv,
                                  "remove_active"sv,
                                  "request_permission"sv,
                                  "show"sv};
constexpr std::array opener{"open_url"sv, "reveal_item_in_dir"sv};
constexpr std::array path{"basename"sv, "dirname"sv,   "extname"sv, "is_absolute"sv,
                          "join"sv,     "normalize"sv, "resolve"sv, "resolve_directory"sv};
constexpr std::array process{"restart"sv};
constexpr std::array resources{"close"sv};
constexpr std::array tray{"get_by_id"sv,
                          "new"sv,
                          "remove_by_id"sv,
                          "set_icon"sv,
                          "set_icon_as_template"sv,
                          "set_icon_with_as_template"sv,
                          "set_menu"sv,
                          "set_show_menu_on_left_click"sv,
                          "set_temp_dir_path"sv,
                          "set_title"sv,
                          "set_tooltip"sv,
                          "set_visible"sv};
constexpr std::array webview{"get_all_webviews"sv, "internal_toggle_devtools"sv, "webview_position"sv,
                             "webview_size"sv};
constexpr std::array window{"activity_name"sv,
                            "available_monitors"sv,
                            "current_monitor"sv,
                            "cursor_position"sv,
                            "get_all_windows"sv,
                            "inner_position"sv,
                            "inner_size"sv,
                            "internal_toggle_maximize"sv,
                            "is_always_on_top"sv,
                            "is_closable"sv,
                            "is_decorated"sv,
                            "is_enabled"sv,
                            "is_focused"sv,
                            "is_fullscreen"sv,
                            "is_maximizable"sv,
                            "is_maximized"sv,
                            "is_minimizable"sv,
                            "is_minimized"sv,
                            "is_resizable"sv,
                            "is_visible"sv,
                            "monitor_from_point"sv,
                            "outer_position"sv,
                            "outer_size"sv,
                            "primary_monitor"sv,
                            "scale_factor"sv,
                            "scene_identifier"sv,
                            "start_dragging"sv,
                            "theme"sv,
                            "title"sv};

// The declared count must match the rows: more rows fail to compile, and fewer leave trailing
// grants with empty names and no commands.
constexpr std::array<AclGrant, 13> table{{
    {"app", app, "main"},
    {"dialog", dialog, "main"},
    {"event", event, "main"},
    {"image", image, "main"},
    {"menu", menu, "main"},
    {"notification", notification, "main"},
    {"opener", opener, "main"},
    {"path", path, "main"},
    {"process", process, "main"},
    {"resources", resources, "main"},
    {"tray", tray, "main"},
    {"webview", webview, "main"},
    {"window", window, "main"},
}};

bool matches_glob_prefix(std::string_view url, std::string_view prefix) {
    return url.size() > prefix.size() && url.starts_with(prefix);
}

} // namespace

// A read-only view over the static table, valid for the whole program.
std::span<const AclGrant> access_table() {
    return table;
}

std::optional<PluginCommand> parse_plugin_command(std::string_view name) {
    constexpr std::string_view prefix = "plugin:";
    if (!name.starts_with(prefix))
        return std::nullopt;
    auto rest = name.substr(prefix.size());
    auto bar = rest.find('|');
    // "plugin:window|title" gives window and title, while "plugin:|x", "plugin:x|" and "plugin:x"
    // give nullopt. Only the first '|' splits, so "plugin:a|b|c" yields the command "b|c", which
    // no table row lists.
    if (bar == std::string_view::npos || bar == 0 || bar + 1 == rest.size())
        return std::nullopt;
    return PluginCommand{std::string(rest.substr(0, bar)), std::string(rest.substr(bar + 1))};
}

Status check_access(std::string_view window_label, const PluginCommand& command) {
    // A linear scan of all 13 rows; a row that matches the component but not the command lets the
    // loop go on to the next row.
    for (const auto& grant : table) {
        if (grant.component != command.component || grant.window != window_label)
            continue;
        for (auto name : grant.commands)
            if (name == command.command)
                return {};
    }
    // Reached when no row matched, for example window.close, since the window row lists no
    // "close".
    return fail(LauncherError::other(fmt::format("{}.{} not allowed by ACL", command.component, command.command)));
}

bool opener_scope_allows(std::string_view url) {
    // Each entry is a glob whose only wildcard is the trailing "*": the address must start with the fixed part.
    for (std::string_view prefix : {"mailto:"sv, "tel:"sv, "http://"sv, "https://"sv})
        if (matches_glob_prefix(url, prefix))
            return true;
    // No prefix matched: either another scheme, or a bare prefix with nothing after it.
    return false;
}

} // namespace velmora::shell
