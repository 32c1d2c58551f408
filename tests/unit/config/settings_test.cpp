/*
 * Tests loading and saving the launcher settings kept in config.json in a scratch folder.
 * load_settings takes the folder and the machine's memory in MB. It falls back to every default
 * when the file is missing or refused, never writes the file, and records the given memory in
 * systemMemoryMb. save_settings writes pretty JSON and creates missing folders. Results are
 * compared as compact JSON from settings_to_json, so every field, in record order, takes part in
 * each comparison.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "common/read_watch.hpp"
#include "common/test_files.hpp"
#include "config/settings.hpp"
#include "core/json.hpp"

using namespace velmora;
using config::Settings;
using velmora::testing::fresh_dir;

namespace {

// Binary mode keeps the bytes exactly as given, such as the byte-order mark and the trailing white
// space in the table below.
void write(const std::filesystem::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
}

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string compact(const Settings& s) {
    return json::to_compact(config::settings_to_json(s));
}

} // namespace

TEST(Settings, DefaultsWithoutFileMatchTheRecordExactly) {
    auto dir = fresh_dir("defaults");
    EXPECT_EQ(compact(config::load_settings(dir, 16384)),
              R"({"javaPath":null,"javaAuto":true,"memoryMb":4096,"systemMemoryMb":16384,"windowWidth":854,)"
              R"("windowHeight":480,"fullscreen":false,"jvmArgs":null,"useVersionJvmArgs":true,"server":null,)"
              R"("animations":"on","locale":"ru"})");
    EXPECT_FALSE(std::filesystem::exists(dir / "config.json")); // start-up never writes the file
}

TEST(Settings, MemoryCapFollowsTheMachine) {
    struct Case {
        std::uint32_t system_mb;
        std::optional<std::uint32_t> file_memory; // nullopt: no file
        std::uint32_t expected;
    };
    // The rows fit one rule: memoryMb is kept between 2048 and four fifths of the machine's memory
    // rounded down, and that upper end is never below 2048. For 4096 MB, 4096 × 4/5 = 3276.8,
    // which gives 3276, and 5120 gives exactly 4096. With 0 the default 4096 stands and a file's
    // 100000 stops at 16384. A file's 1024 is raised to 2048.
    const Case cases[] = {
        {0, std::nullopt, 4096},    {1, std::nullopt, 2048},    {2048, std::nullopt, 2048}, {2560, std::nullopt, 2048},
        {4096, std::nullopt, 3276}, {5119, std::nullopt, 4095}, {5120, std::nullopt, 4096}, {16384, 1024, 2048},
        {16384, 100000, 13107},     {0, 100000, 16384},         {16384, 2048, 2048},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << "system " << c.system_mb << " MB, file " << ::testing::PrintToString(c.file_memory));
        auto dir = fresh_dir("cap");
        if (c.file_memory)
            write(dir / "config.json", R"({"memoryMb":)" + std::to_string(*c.file_memory) + "}");
        auto s = config::load_settings(dir, c.system_mb);
        EXPECT_EQ(s.memory_mb, c.expected) << c.system_mb;
        EXPECT_EQ(s.system_memory_mb, c.system_mb);
    }
}

TEST(Settings, ConfigFileReadingTable) {
    struct Case {
        const char* name;
        std::string text;
        std::function<void(Settings&)> expect; // applied to the defaults; empty: all defaults
    };
    // A file is taken whole or not at all. One bad value, a duplicate stored key (even with the
    // same value), a number that is not a plain non-negative integer, a byte-order mark or
    // trailing content gives all defaults. Unknown keys are skipped, repeated ones included.
    const Case cases[] = {
        {"only locale", R"({"locale":"en"})", [](Settings& s) { s.locale = config::Locale::En; }},
        {"unknown animation", R"({"animations":"fast"})", {}},
        {"duplicate key", R"({"locale":"en","locale":"en"})", {}},
        {"duplicate stored key among others", R"({"x":1,"memoryMb":3000,"x":2,"memoryMb":3000})", {}},
        {"repeated unknown key is skipped", R"({"theme":1,"locale":"en","theme":{"a":1,"a":2}})",
         [](Settings& s) { s.locale = config::Locale::En; }},
        {"repeated unknown key with a bad value", R"({"theme":1,"theme":2,"locale":"de"})", {}},
        {"repeated unknown key and trailing content", R"({"theme":1,"theme":2} x)", {}},
        {"fractional memory", R"({"memoryMb":4096.5})", {}},
        {"integral float", R"({"memoryMb":4096.0})", {}},
        {"exponent", R"({"memoryMb":5e9})", {}},
        {"too large for u32", R"({"memoryMb":5000000000})", {}},
        {"negative", R"({"windowWidth":-1})", {}},
        {"byte-order mark", "\xEF\xBB\xBF{\"locale\":\"en\"}", {}},
        {"trailing content", R"({"locale":"en"} x)", {}},
        {"trailing white space", "{\"locale\":\"en\"}\n\t ", [](Settings& s) { s.locale = config::Locale::En; }},
        {"locale case", R"({"locale":"EN"})", {}},
        {"not utf-8", "{\"javaPath\":\"\xFF\"}", {}},
        {"a number", "42", {}},
        {"empty file", "", {}},
        {"system memory ignored", R"({"systemMemoryMb":1,"fullscreen":true})",
         [](Settings& s) { s.fullscreen = true; }},
        {"unknown keys skipped", R"({"theme":{"x":[1]},"server":"main"})", [](Settings& s) { s.server = "main"; }},
        {"empty text is not null", R"({"javaPath":"","jvmArgs":" -Xss2m "})",
         [](Settings& s) {
             s.java_path = "";
             s.jvm_args = " -Xss2m ";
         }},
        {"window clamped", R"({"windowWidth":100,"windowHeight":9000})",
         [](Settings& s) {
             // The width is clamped to 320..7680 and the height to 240..4320, as this row and the
             // next show.
             s.window_width = 320;
             s.window_height = 4320;
         }},
        {"window upper and lower", R"({"windowWidth":99999,"windowHeight":0})",
         [](Settings& s) {
             s.window_width = 7680;
             s.window_height = 240;
         }},
        {"array form", R"(["/opt/java",false,3000,1024,768,true])",
         [](Settings& s) {
             // In the array form, values follow the record's order with systemMemoryMb left out,
             // so six values fill javaPath through fullscreen. That leaves eleven fields, so the
             // next row's twelve values are one too many.
             s.java_path = "/opt/java";
             s.java_auto = false;
             s.memory_mb = 3000;
             s.window_width = 1024;
             s.window_height = 768;
             s.fullscreen = true;
         }},
        {"array too long", R"([null,true,4096,854,480,false,null,true,null,"on","ru",1])", {}},
        {"wrong type", R"({"javaAuto":"yes"})", {}},
        {"server number", R"({"server":5})", {}},
    };
    for (const auto& c : cases) {
        auto dir = fresh_dir("table");
        write(dir / "config.json", c.text);
        Settings expected;
        if (c.expect)
            c.expect(expected);
        // load_settings records the machine size it was given, so the expected record needs that
        // size as well.
        expected.system_memory_mb = 16384;
        EXPECT_EQ(compact(config::load_settings(dir, 16384)), compact(expected)) << c.name;
        EXPECT_EQ(slurp(dir / "config.json"), c.text) << c.name; // loading never rewrites
    }
}

TEST(Settings, SavedFileIsPrettyWithoutFinalLineBreak) {
    // The nested folder does not exist yet, so save_settings has to create it.
    auto dir = fresh_dir("save") / "nested";
    Settings s;
    s.java_path = "C:\\Java\\bin \"x\"";
    s.server = "тест";
    s.system_memory_mb = 8000;
    s.animations = config::Animations::System;
    s.locale = config::Locale::En;
    ASSERT_TRUE(config::save_settings(dir, s));
    // The expected text has a two-space indent, one key per line in record order, and non-ASCII
    // text written as it is rather than escaped. There is no line break after the closing brace.
    EXPECT_EQ(slurp(dir / "config.json"), "{\n"
                                          "  \"javaPath\": \"C:\\\\Java\\\\bin \\\"x\\\"\",\n"
                                          "  \"javaAuto\": true,\n"
                                          "  \"memoryMb\": 4096,\n"
                                          "  \"systemMemoryMb\": 8000,\n"
                                          "  \"windowWidth\": 854,\n"
                                          "  \"windowHeight\": 480,\n"
                                          "  \"fullscreen\": false,\n"
                                          "  \"jvmArgs\": null,\n"
                                          "  \"useVersionJvmArgs\": true,\n"
                                          "  \"server\": \"тест\",\n"
                                          "  \"animations\": \"system\",\n"
                                          "  \"locale\": \"en\"\n"
                                          "}");
    // What was written reads back (systemMemoryMb aside, which is never read).
    auto back = config::settings_from_text(slurp(dir / "config.json"));
    ASSERT_TRUE(back);
    back->system_memory_mb = 8000;
    EXPECT_EQ(*back, s);
}

TEST(Settings, ReaderErrorsNameTheProblem) {
    // Each error has the Json kind and a message naming the refused value and what was expected.
    auto e = config::settings_from_json(json::Value::parse(R"({"locale":"de"})"));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), LauncherError::Kind::Json);
    EXPECT_EQ(e.error().display(), "json: unknown variant `de`, expected `ru` or `en`");
    auto m = config::settings_from_json(json::Value::parse(R"({"memoryMb":-1})"));
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().display(), "json: invalid value: integer `-1`, expected u32");
}

TEST(Settings, MeasuresTheMachine) {
    // Any Linux machine reports its memory; the exact figure is the kernel's.
    EXPECT_GT(config::measure_system_memory_mb(), 0u);
}

TEST(Settings, AConfigFileFarLargerThanAnySettingsIsUnreadableAndGivesTheDefaults) {
    auto dir = fresh_dir("huge");
    const auto file = dir / "config.json";
    write(file, R"({"locale":"en"})");
    ASSERT_EQ(config::load_settings(dir, 16384).locale, config::Locale::En);
    // 1.5 GiB, sparse: the settings of the file's start are not taken, and the file is not read at all.
    ASSERT_EQ(::truncate(file.c_str(), off_t{3} << 29), 0);
    velmora::testing::mark_unread(file);
    auto s = config::load_settings(dir, 16384);
    EXPECT_EQ(s.locale, config::Locale::Ru);
    EXPECT_EQ(s.memory_mb, 4096u);
    // The size check shows that loading neither shortened nor replaced the file.
    EXPECT_EQ(std::filesystem::file_size(file), std::uintmax_t{3} << 29);
    const bool reads_show = velmora::testing::reads_leave_a_mark(dir);
    if (reads_show) {
        EXPECT_FALSE(velmora::testing::read_since_marked(file)) << "refused only after reading";
    }
    // Valid settings padded past the bound are refused as well.
    write(file, R"({"locale":"en")" + std::string(std::size_t{9} << 20, ' ') + "}");
    EXPECT_EQ(config::load_settings(dir, 16384).locale, config::Locale::Ru);
    // The skip comes last so that every check above still runs where access times record nothing.
    if (!reads_show)
        GTEST_SKIP() << "this file system records no reads in access times";
}
