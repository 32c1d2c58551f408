/*
 * Tests how play time is decoded, loaded and added to, each test in a fresh folder.
 * decode_playtime is checked against a table of accepted and rejected texts. load_playtime and
 * add_session_playtime are driven through real files, a fixed clock and, where a warning matters,
 * a logger that writes into a folder the test reads back. The expectations fix the stored form:
 * three keys in order, pretty printed, counters that stop at their maximum, and short sessions
 * left unwritten.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "common/test_files.hpp"
#include "config/log.hpp"
#include "playtime/playtime.hpp"

using namespace velmora;
using namespace velmora::playtime;
using velmora::testing::fresh_dir;

namespace {

// Writes the text as given, so an empty text leaves a file that exists but is empty.
void write(const std::filesystem::path& file, std::string_view text) {
    std::ofstream(file, std::ios::binary) << text;
}

std::string read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Always reports unix_seconds plus 700 ms. The tests expect the stored time in whole seconds:
// 1765000000.7 s is stored as 1765000000, and -10 s gives -9.3 s, which is still before 1970.
Clock fixed_clock(std::int64_t unix_seconds) {
    Clock c;
    c.now = [unix_seconds] {
        return std::chrono::system_clock::time_point(std::chrono::seconds(unix_seconds)) +
               std::chrono::milliseconds(700);
    };
    return c;
}

// Captures the log file lines of a test. The logger stays installed (a replaced one is never freed, so it is left
// reachable for the leak checker).
struct LogCapture {
    // Each capture gets its own fresh folder, so text() sees only this test's log files.
    std::filesystem::path dir = fresh_dir("playtime");
    LogCapture() {
        log::Options o;
        o.logs_dir = dir;
        // The first check expects the log to be empty, so installing the logger must not write a
        // line of its own.
        o.log_starting = false;
        log::install(o);
    }
    // Joins every file in the folder, so a search for one line does not depend on the log file's
    // name.
    std::string text() {
        std::string all;
        for (const auto& e : std::filesystem::directory_iterator(dir))
            all += read(e.path());
        return all;
    }
};

} // namespace

TEST(Playtime, DecodingRules) {
    struct Case {
        const char* text;
        std::optional<Playtime> expected;
    };
    // Missing keys default to zero or null, unknown keys are ignored and surrounding spaces are
    // allowed. An empty text, a repeated key, a negative, fractional, string or null count, a
    // sessions value of 2^32, a negative time, text after the object and a top-level array are
    // each rejected. lastPlayedAt may be null but totalSeconds may not.
    const Case cases[] = {
        {"{}", Playtime{}},
        {R"({"sessions":2})", Playtime{0, std::nullopt, 2}},
        {R"({"totalSeconds":5,"lastPlayedAt":null,"sessions":1,"version":3})", Playtime{5, std::nullopt, 1}},
        {R"( {"lastPlayedAt":1700000000} )", Playtime{0, 1700000000, 0}},
        {"", std::nullopt},
        {R"({"sessions":1,"sessions":2})", std::nullopt},
        {R"({"totalSeconds":-1})", std::nullopt},
        {R"({"totalSeconds":1.5})", std::nullopt},
        {R"({"totalSeconds":"1"})", std::nullopt},
        {R"({"totalSeconds":null})", std::nullopt},
        {R"({"sessions":4294967296})", std::nullopt},
        {R"({"lastPlayedAt":-5})", std::nullopt},
        {R"({} {})", std::nullopt},
        {R"([])", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = decode_playtime(c.text);
        // Presence is compared first, so a case expected to fail is reported even when there is no
        // value to compare.
        EXPECT_EQ(r.has_value(), c.expected.has_value()) << c.text;
        if (r && c.expected) {
            EXPECT_EQ(*r, *c.expected) << c.text;
        }
    }
}

TEST(Playtime, MissingFileIsZeroSilentlyAndEmptyFileWarns) {
    LogCapture logs;
    auto dir = fresh_dir("playtime");
    // No file means nothing played yet: a zero count and no log line.
    EXPECT_EQ(load_playtime(dir), Playtime{});
    // A zero count still writes lastPlayedAt as an explicit null, not as a missing key.
    EXPECT_EQ(json::to_compact(playtime_to_json(load_playtime(dir))),
              R"({"totalSeconds":0,"lastPlayedAt":null,"sessions":0})");
    EXPECT_EQ(logs.text(), "");
    // An empty file cannot be decoded; it also resets to zero, but this time with a warning.
    write(dir / "playtime.json", "");
    EXPECT_EQ(load_playtime(dir), Playtime{});
    EXPECT_NE(logs.text().find("playtime could not be read; starting the count again"), std::string::npos);
}

TEST(Playtime, ShortSessionsAreNotWritten) {
    auto dir = fresh_dir("playtime");
    // 59 seconds returns success but writes nothing, while the next test counts 60 seconds.
    ASSERT_TRUE(add_session_playtime(dir, 59, fixed_clock(1000)));
    EXPECT_FALSE(std::filesystem::exists(dir / "playtime.json"));
}

TEST(Playtime, CountedSessionIsWrittenPrettyAndDropsUnknownKeys) {
    auto dir = fresh_dir("playtime");
    // The version key is read but not written back: 40 + 60 = 100 seconds and 1 + 1 = 2 sessions.
    write(dir / "playtime.json", R"({"totalSeconds":40,"sessions":1,"version":2})");
    ASSERT_TRUE(add_session_playtime(dir, 60, fixed_clock(1765000000)));
    EXPECT_EQ(read(dir / "playtime.json"),
              "{\n  \"totalSeconds\": 100,\n  \"lastPlayedAt\": 1765000000,\n  \"sessions\": 2\n}");
    // Written through a temporary file: nothing else is left in the folder.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST(Playtime, CountersSaturate) {
    auto dir = fresh_dir("playtime");
    // 18446744073709551600 + 100 passes 2^64 - 1, and 4294967295 + 1 passes 2^32 - 1, so both
    // counters are expected to stop at their maximum instead of wrapping to a small number.
    write(dir / "playtime.json", R"({"totalSeconds":18446744073709551600,"sessions":4294967295})");
    ASSERT_TRUE(add_session_playtime(dir, 100, fixed_clock(5)));
    auto p = load_playtime(dir);
    EXPECT_EQ(p.total_seconds, 18446744073709551615ull);
    EXPECT_EQ(p.sessions, 4294967295u);
    EXPECT_EQ(p.last_played_at, 5u);
}

TEST(Playtime, ClockBefore1970GivesNoLastPlayedAt) {
    auto dir = fresh_dir("playtime");
    // A time before the epoch is left out rather than stored as a negative or wrapped number.
    ASSERT_TRUE(add_session_playtime(dir, 60, fixed_clock(-10)));
    EXPECT_EQ(load_playtime(dir).last_played_at, std::nullopt);
}

TEST(Playtime, UnwritableFolderIsAnIoError) {
    auto dir = fresh_dir("playtime");
    write(dir / "file", "x");
    // A path under a regular file cannot be created as a folder, and the failure comes back as an
    // Io error.
    auto r = add_session_playtime(dir / "file" / "sub", 60, fixed_clock(5));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::Io);
}
