#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "core/fs.hpp"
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

// A patch is looked up member by member among the record's own keys, never among its own: one of 200,000 or of
// 1,000,000 keys is answered at once (the test runner's timeout is the bound; merged into one object key by key, the
// larger takes hours).
TEST(SettingsCommands, APatchOfManyKeysIsMergedInLinearTime) {
    for (int count : {200'000, 1'000'000}) {
        SCOPED_TRACE(count);
        Harness h("many");
        json::Value patch = json::Value::object();
        for (int i = 0; i < count; ++i)
            json::append_new_member(patch, "unknown" + std::to_string(i), i);
        json::append_new_member(patch, "locale", "en");
        json::Value args = json::Value::object();
        args["patch"] = std::move(patch);
        auto r = h.reply("settings_set", args);
        ASSERT_TRUE(r.ok) << r.value;
        json::Value expected = J(kDefaults);
        expected["locale"] = "en";
        EXPECT_EQ(r.value, expected);
        EXPECT_EQ(slurp(h.app->paths.shared_data / "config.json"), json::to_pretty(expected));
    }
}

// Settings whose file the next start could not read (it would fall back to the defaults and the next change would
// write them over the player's file) are refused before anything is written; up to the limit they are kept.
TEST(SettingsCommands, SettingsLargerThanTheStartUpReadsAreRefusedAndTheFileKept) {
    Harness h("large");
    ASSERT_TRUE(h.reply("settings_set", J(R"({"patch":{"locale":"en","jvmArgs":""}})")).ok);
    const auto file = h.app->paths.shared_data / "config.json";
    const std::string before = slurp(file);
    const std::size_t room = fs::kOwnFileLimitBytes - before.size(); // jvmArgs may grow by this much
    auto set_jvm_args = [&](std::size_t size) {
        json::Value args = json::Value::object();
        args["patch"] = json::Value{{"jvmArgs", std::string(size, 'x')}};
        return h.reply("settings_set", args);
    };

    auto refused = set_jvm_args(room + 1);
    ASSERT_FALSE(refused.ok);
    EXPECT_EQ(refused.value, fmt::format("io: The settings would take {} bytes in config.json, more than the 8 MiB the "
                                         "launcher reads; they were not changed.",
                                         fs::kOwnFileLimitBytes + 1));
    EXPECT_EQ(slurp(file), before);
    EXPECT_EQ(h.reply("settings_get", J("{}")).value["jvmArgs"], "");
    EXPECT_FALSE(std::filesystem::exists(h.app->paths.shared_data / "config.json.tmp"));

    // At the limit exactly: written, and read back whole by the next start.
    ASSERT_TRUE(set_jvm_args(room).ok);
    EXPECT_EQ(std::filesystem::file_size(file), fs::kOwnFileLimitBytes);
    auto next_start = config::load_settings(h.app->paths.shared_data, 16384);
    ASSERT_TRUE(next_start.jvm_args);
    EXPECT_EQ(next_start.jvm_args->size(), room);
    EXPECT_EQ(next_start.locale, config::Locale::En);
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
