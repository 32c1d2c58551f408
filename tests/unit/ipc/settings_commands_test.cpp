#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "ipc_fixture.hpp"

using namespace velmora;
using test::Harness;
using test::J;

namespace {

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

constexpr const char* kDefaults = R"({"javaPath":null,"javaAuto":true,"memoryMb":4096,"systemMemoryMb":16384,)"
                                  R"("windowWidth":854,"windowHeight":480,"fullscreen":false,"jvmArgs":null,)"
                                  R"("useVersionJvmArgs":true,"server":null,"animations":"on","locale":"ru"})";

} // namespace

TEST(SettingsCommands, GetAnswersTheCurrentRecord) {
    Harness h("get");
    auto r = h.reply("settings_get", J("{}"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(json::to_compact(r.value), kDefaults);
}

TEST(SettingsCommands, PatchesThatAreStored) {
    struct Case {
        const char* patch;
        const char* changed; // the members that differ from the defaults, merged in
    };
    const Case cases[] = {
        {R"({"memoryMb":100000})", R"({"memoryMb":100000})"}, // no clamping until the next start
        {R"({"windowWidth":1,"windowHeight":99999})", R"({"windowWidth":1,"windowHeight":99999})"},
        {R"({"javaPath":"/opt/jdk/bin/java","javaAuto":false})",
         R"({"javaPath":"/opt/jdk/bin/java","javaAuto":false})"},
        {R"({"systemMemoryMb":1})", "{}"},
        {R"({"unknown":{"deep":true},"locale":"en"})", R"({"locale":"en"})"},
        {R"({"animations":"system","server":""})", R"({"animations":"system","server":""})"},
        {"null", "{}"},
        {"[1,2]", "{}"},
        {"\"text\"", "{}"},
        {R"({"jvmArgs":"-Xss4m"})", R"({"jvmArgs":"-Xss4m"})"},
    };
    for (const auto& c : cases) {
        Harness h("set");
        json::Value expected = J(kDefaults);
        const json::Value changed = J(c.changed);
        for (auto& [k, v] : changed.items())
            expected[k] = v;
        json::Value args = json::Value::object();
        args["patch"] = J(c.patch);
        auto r = h.reply("settings_set", args);
        ASSERT_TRUE(r.ok) << c.patch << " " << r.value;
        EXPECT_EQ(json::to_compact(r.value), json::to_compact(expected)) << c.patch;
        // The file is the pretty form of the same record; a following get agrees.
        EXPECT_EQ(slurp(h.app->paths.shared_data / "config.json"), json::to_pretty(expected)) << c.patch;
        EXPECT_EQ(h.reply("settings_get", J("{}")).value, expected) << c.patch;
    }
}

TEST(SettingsCommands, PatchesThatDoNotFitChangeNothing) {
    struct Case {
        const char* patch;
        const char* error; // whole display text, or a prefix ending in '*'
    };
    const Case cases[] = {
        {R"({"locale":"de"})", "json: unknown variant `de`, expected `ru` or `en`"},
        {R"({"memoryMb":-1})", "json: invalid value: integer `-1`, expected u32"},
        {R"({"memoryMb":5000000000})", "json: invalid value: integer `5000000000`, expected u32"},
        {R"({"memoryMb":4096.5})", "json: *"},
        {R"({"memoryMb":5e9})", "json: *"},
        {R"({"server":5})", "json: invalid type: integer `5`, expected a string"},
        {R"({"fullscreen":null})", "json: *"},
        {R"({"animations":"On"})", "json: *"},
        {R"({"javaAuto":true,"locale":"de"})", "json: *"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.patch);
        Harness h("reject");
        // Start from a stored record so "unchanged" means byte-identical, not merely absent.
        auto first = J(R"({"patch":{"locale":"en","memoryMb":3000}})");
        ASSERT_TRUE(h.reply("settings_set", first).ok);
        auto file = h.app->paths.shared_data / "config.json";
        std::string before = slurp(file);
        auto settings_before = h.reply("settings_get", J("{}")).value;

        json::Value args = json::Value::object();
        args["patch"] = J(c.patch);
        auto r = h.reply("settings_set", args);
        ASSERT_FALSE(r.ok) << c.patch;
        auto text = r.value.get<std::string>();
        std::string expected = c.error;
        if (expected.ends_with('*'))
            EXPECT_TRUE(text.starts_with(expected.substr(0, expected.size() - 1))) << text;
        else
            EXPECT_EQ(text, expected);
        EXPECT_EQ(slurp(file), before) << c.patch;
        EXPECT_EQ(h.reply("settings_get", J("{}")).value, settings_before) << c.patch;
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(h.app->paths.shared_data),
                                std::filesystem::directory_iterator{}),
                  2) // config.json and logs, no temporary file left
            << c.patch;
    }
}

TEST(SettingsCommands, AFailedWriteKeepsTheOldSettings) {
    Harness h("io");
    // A folder where config.json belongs: the rename cannot replace it.
    std::filesystem::create_directories(h.app->paths.shared_data / "config.json" / "x");
    auto r = h.reply("settings_set", J(R"({"patch":{"locale":"en"}})"));
    ASSERT_FALSE(r.ok);
    EXPECT_TRUE(r.value.get<std::string>().starts_with("io: ")) << r.value;
    EXPECT_EQ(json::to_compact(h.reply("settings_get", J("{}")).value), kDefaults);
}
