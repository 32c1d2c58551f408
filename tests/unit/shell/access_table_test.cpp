/*
 * Tests the command access list: the static grant table, parsing of "plugin:component|command"
 * names, check_access verdicts for each window, and the URL schemes the opener accepts. Each case
 * feeds one string through the parser or checker and compares a yes or no.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/acl.hpp"

namespace velmora::shell {
namespace {

TEST(AccessTable, Grants114CommandsAllToTheMainWindow) {
    // Every component and command pair is keyed as component|command, so a pair granted twice
    // shows up as a duplicate, and with no duplicates the total of 114 is the number of distinct
    // grants.
    std::size_t count = 0;
    std::set<std::string> seen;
    for (const auto& grant : access_table()) {
        EXPECT_EQ(grant.window, "main") << grant.component;
        for (auto command : grant.commands) {
            ++count;
            EXPECT_TRUE(seen.insert(std::string(grant.component) + "|" + std::string(command)).second)
                << "duplicate " << grant.component << "|" << command;
        }
    }
    EXPECT_EQ(count, 114u);
}

struct AccessCase {
    const char* name;
    bool allowed;
};

TEST(AccessTable, ChecksEveryPluginCallBeforeItRuns) {
    const AccessCase cases[] = {
        {"plugin:window|start_dragging", true},
        {"plugin:window|internal_toggle_maximize", true},
        {"plugin:window|is_maximized", true},
        {"plugin:process|restart", true},
        {"plugin:dialog|save", true},
        {"plugin:opener|open_url", true},
        {"plugin:notification|notify", true},
        {"plugin:notification|is_permission_granted", true},
        {"plugin:event|listen", true},
        {"plugin:process|exit", false},
        {"plugin:dialog|message", false},
        {"plugin:dialog|confirm", false},
        {"plugin:window|minimize", false},
        {"plugin:window|close", false},
        {"plugin:window|set_size", false},
        {"plugin:window|show", false},
        {"plugin:updater|check", false},
        {"plugin:updater|download_and_install", false},
        {"plugin:Window|start_dragging", false},
        {"plugin:window|start_dragging ", false},
        {"plugin:shell|execute", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every name here parses, so the verdict alone decides: a component in the wrong case or a
        // trailing space is refused by the table, not by the parser.
        auto parsed = parse_plugin_command(c.name);
        ASSERT_TRUE(parsed) << c.name;
        auto verdict = check_access("main", *parsed);
        EXPECT_EQ(verdict.has_value(), c.allowed) << c.name;
        if (!verdict) {
            EXPECT_TRUE(verdict.error().display().ends_with(" not allowed by ACL")) << verdict.error().display();
        }
    }
}

TEST(AccessTable, GrantsNothingToAnotherWindow) {
    auto parsed = parse_plugin_command("plugin:window|start_dragging");
    ASSERT_TRUE(parsed);
    // The same granted command is refused for a window other than main, since every grant names
    // main.
    EXPECT_FALSE(check_access("other", *parsed));
}

TEST(AccessTable, ParsesOnlyWellFormedPluginNames) {
    // Parsing needs the plugin: prefix, a component, a | and a command, with both parts non-empty.
    EXPECT_FALSE(parse_plugin_command("settings_get"));
    EXPECT_FALSE(parse_plugin_command("plugin:"));
    EXPECT_FALSE(parse_plugin_command("plugin:window"));
    EXPECT_FALSE(parse_plugin_command("plugin:|show"));
    EXPECT_FALSE(parse_plugin_command("plugin:window|"));
    auto parsed = parse_plugin_command("plugin:opener|open_url");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->component, "opener");
    EXPECT_EQ(parsed->command, "open_url");
}

TEST(OpenerScope, AllowsOnlyMailTelephoneAndWebAddresses) {
    const std::pair<const char*, bool> cases[] = {
        {"https://thornvale.example/account", true},
        {"http://127.0.0.1:8080/", true},
        {"mailto:help@thornvale.example", true},
        {"tel:+123456", true},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"ftp://example.com/", false},
        {"velmora://localhost/index.html", false},
        {"steam://run/1", false},
        {"", false},
        {"https://", false},
    };
    // Only https, http, mailto and tel pass, and an https URL with no host is refused as well.
    for (const auto& [url, allowed] : cases)
        EXPECT_EQ(opener_scope_allows(url), allowed) << url;
}

} // namespace
} // namespace velmora::shell
