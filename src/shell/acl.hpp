#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora::shell {

// One row of the access table: a component and the commands the window may call on it.
struct AclGrant {
    std::string_view component;
    std::span<const std::string_view> commands;
    std::string_view window; // every grant names the window "main"
};

std::span<const AclGrant> access_table();

// "plugin:<component>|<command>" split into its two parts; nullopt when the name is not of that form.
struct PluginCommand {
    std::string component;
    std::string command;
};
std::optional<PluginCommand> parse_plugin_command(std::string_view name);

// Checked before any plugin command runs. The refusal text ends with " not allowed by ACL".
Status check_access(std::string_view window_label, const PluginCommand& command);

// The opener's URL scope: "mailto:*", "tel:*", "http://*", "https://*".
bool opener_scope_allows(std::string_view url);

} // namespace velmora::shell
