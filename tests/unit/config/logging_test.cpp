/*
 * Tests the logging module in three parts. The first is how a directive string from the
 * environment becomes a per-target level filter. The second is the exact text of a single log
 * line. The third is the daily log file in a scratch folder. The file tests drive the clock
 * through Options::now, a lambda that captures a local time point by reference, so changing that
 * variable changes what the log takes as the present. install opens the day's file and writes the
 * starting line, and uninstall ends logging to it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
// GCC 12 with the sanitizers reports std::regex's internals as maybe-uninitialized (a false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <sstream>

#include "common/test_files.hpp"
#include "config/log.hpp"

using namespace velmora;
using namespace std::chrono;

namespace {
// The log makes its folder itself.
std::filesystem::path fresh_dir(const std::string& name) {
    auto dir = velmora::testing::fresh_dir(name);
    // remove deletes the empty folder that fresh_dir just made and keeps only its unique name, so
    // install is always exercised creating it.
    std::filesystem::remove(dir);
    return dir;
}
std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}
} // namespace

TEST(LogFilter, DirectiveTable) {
    struct Case {
        std::optional<std::string> env;
        log::Level level;
        const char* target;
        bool enabled;
    };
    // The rows show these rules. Unset means debug for velmora_lib targets and info for the
    // others. An empty or comma-only value enables nothing, not even errors. A directive for a
    // path covers targets below it by :: segments, and the more specific target wins. Of two
    // directives for the same target, the later one wins. Level names ignore case. A bare target
    // enables every level.
    const Case cases[] = {
        {std::nullopt, log::Level::Debug, "velmora_lib::sync", true},
        {std::nullopt, log::Level::Debug, "hyper", false},
        {std::nullopt, log::Level::Info, "hyper", true},
        {"warn", log::Level::Info, "velmora_lib::config::logging", false},
        {"warn", log::Level::Warn, "velmora_lib", true},
        {"info,velmora_lib=loud", log::Level::Debug, "velmora_lib::x", true}, // rejected -> default
        {"", log::Level::Error, "velmora_lib", false},
        {",,", log::Level::Error, "velmora_lib", false},
        {"velmora_lib::sync=trace", log::Level::Trace, "velmora_lib::sync::runtime", true},
        {"velmora_lib::sync=trace", log::Level::Error, "velmora_lib::state", false},
        {"velmora_lib=warn,velmora_lib::sync=debug", log::Level::Debug, "velmora_lib::sync", true},
        {"velmora_lib=warn,velmora_lib::sync=debug", log::Level::Info, "velmora_lib::state", false},
        {"INFO", log::Level::Info, "x", true},
        {"velmora_lib", log::Level::Trace, "velmora_lib::a", true},
        {"info,velmora_lib=off", log::Level::Error, "velmora_lib::a", false},
        {std::string("\xFF"), log::Level::Debug, "velmora_lib", true},
        {"velmora_lib=debug,velmora_lib=warn", log::Level::Info, "velmora_lib::a", false},
        {"velmora_lib=warn,velmora_lib=debug", log::Level::Debug, "velmora_lib::a", true},
    };
    for (const auto& c : cases) {
        auto f = log::filter_from_env_value(c.env);
        EXPECT_EQ(f.enabled(c.level, c.target), c.enabled) << (c.env ? *c.env : "<unset>") << " " << c.target;
    }
}

TEST(LogLines, FormatAndEscaping) {
    // The 481937 microseconds must print as six fraction digits. The level is right-aligned to
    // five characters, which gives two spaces before INFO and one before DEBUG.
    auto t = sys_days{2026y / 3 / 7} + 9h + 14min + 2s + microseconds(481937);
    EXPECT_EQ(log::format_line(t, log::Level::Info, "velmora_lib::config::logging", "velmora starting",
                               {{"version", "1.0.7"}}),
              "2026-03-07T09:14:02.481937Z  INFO velmora_lib::config::logging: velmora starting version=\"1.0.7\"");
    EXPECT_EQ(
        log::format_line(t, log::Level::Debug, "velmora_lib", "m",
                         {{"root", "C:\\x \"y\""}, {"n", 3}, {"ok", false}, {"material", log::DebugForm{"Mica"}}}),
        "2026-03-07T09:14:02.481937Z DEBUG velmora_lib: m root=\"C:\\\\x \\\"y\\\"\" n=3 ok=false material=Mica");
}

TEST(LogFile, StartsWithStartingLineAndRollsAtUtcMidnight) {
    auto dir = fresh_dir("roll");
    // The clock starts at 23:59:59.900 on the last day of 2026, so install writes its starting
    // line to that day's file. One second later it is 00:00:00.900 UTC on the next day, so the
    // info line goes to the new year's file.
    auto now = sys_days{2026y / 12 / 31} + 23h + 59min + 59s + milliseconds(900);
    log::Options o;
    o.logs_dir = dir;
    o.now = [&] { return now; };
    log::install(o);
    now += seconds(1);
    log::info("velmora_lib::state", "second");
    log::install(o); // second start on the same day appends
    log::uninstall();
    auto first = slurp(dir / "velmora.log.2026-12-31");
    auto second = slurp(dir / "velmora.log.2027-01-01");
    EXPECT_TRUE(
        std::regex_match(first, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO )"
                                           R"(velmora_lib::config::logging: velmora starting version="1.0.7"\n)")))
        << first;
    EXPECT_NE(second.find("INFO velmora_lib::state: second\n"), std::string::npos);
    // The second start appends after the first run's lines.
    EXPECT_GT(second.find("velmora starting"), second.find("INFO velmora_lib::state: second"));
    std::filesystem::remove_all(dir);
}

TEST(LogFile, AFileThatCannotBeOpenedIsAnErrorNamingIt) {
    auto dir = fresh_dir("unopenable");
    // A folder where today's file belongs: even root cannot open it for writing.
    auto now = sys_days{2026y / 3 / 7} + 9h;
    std::filesystem::create_directories(dir / "velmora.log.2026-03-07");
    log::Options o;
    o.logs_dir = dir;
    o.now = [&] { return now; };
    auto installed = log::try_install(o);
    ASSERT_FALSE(installed);
    // The error names the full path and carries the system's text for the failed open.
    EXPECT_EQ(installed.error(),
              LauncherError::io_message("cannot open the log file " + (dir / "velmora.log.2026-03-07").string() +
                                        ": Is a directory (os error 21)"));
    std::filesystem::remove_all(dir);
}

TEST(LogFile, ALinkOrAFifoAtTheDaysNameIsRefusedAndAHardLinkReplaced) {
    auto now = sys_days{2026y / 3 / 7} + 9h;
    enum class Planted { SymbolicLink, Fifo, FifoWithReader, HardLink };
    for (Planted planted : {Planted::SymbolicLink, Planted::Fifo, Planted::FifoWithReader, Planted::HardLink}) {
        SCOPED_TRACE(static_cast<int>(planted));
        auto dir = fresh_dir("planted-log");
        std::filesystem::create_directories(dir);
        const auto file = dir / "velmora.log.2026-03-07";
        const auto other = dir / "other.txt";
        std::ofstream(other) << "the other file";
        ::chmod(other.c_str(), 0640);
        int reader = -1;
        if (planted == Planted::SymbolicLink)
            std::filesystem::create_symlink(other, file);
        if (planted == Planted::HardLink)
            std::filesystem::create_hard_link(other, file);
        if (planted == Planted::Fifo || planted == Planted::FifoWithReader) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
        }
        // With a read end open without blocking, a writer's open of the FIFO would succeed, so a
        // refusal here must come from checking the file's type and not from the open failing.
        if (planted == Planted::FifoWithReader)
            reader = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        log::Options o;
        o.logs_dir = dir;
        o.now = [&] { return now; };
        auto installed = log::try_install(o);
        if (reader >= 0)
            ::close(reader);
        // A hard link is not refused. The log ends up with its own file of one link at that name,
        // while the checks below show that other.txt keeps its text and its 0640 mode in every
        // case.
        if (planted == Planted::HardLink) {
            ASSERT_TRUE(installed) << installed.error().display();
            log::info("velmora_lib::state", "line");
            log::uninstall();
            EXPECT_NE(slurp(file).find("line"), std::string::npos);
            EXPECT_EQ(std::filesystem::hard_link_count(file), 1u);
        } else {
            ASSERT_FALSE(installed);
            EXPECT_EQ(installed.error(),
                      LauncherError::io_message("cannot open the log file " + file.string() + ": not a regular file"));
        }
        EXPECT_EQ(slurp(other), "the other file");
        struct stat st {};
        ASSERT_EQ(::stat(other.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0640u);
        std::filesystem::remove_all(dir);
    }
}
