// Drives the built velmora-headless binary through its stdin/stdout protocol.
#include <gtest/gtest.h>

#include <fstream>
// GCC 12 with the sanitizers reports std::regex's internals as maybe-uninitialized (a false positive).
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <regex>
#include <sstream>
#include <sys/wait.h>

#include "config/settings.hpp"
#include "core/json.hpp"
#include "ipc_fixture.hpp"

using namespace velmora;
namespace stdfs = std::filesystem;

namespace {

struct Run {
    int exit_code = -1;
    std::vector<json::Value> lines;
    stdfs::path app_data;
    stdfs::path local_app_data;
};

std::string slurp(const stdfs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string quoted(const stdfs::path& p) {
    return "'" + p.string() + "'";
}

// Runs the host in a fresh folder with the given request lines and optional VELMORA_LOG.
Run run_headless(const std::string& name, const std::vector<std::string>& requests,
                 const std::optional<std::string>& velmora_log = std::nullopt) {
    Run run;
    auto dir = test::fresh_dir("headless-" + name);
    run.app_data = dir / "roaming";
    run.local_app_data = dir / "local";
    std::ofstream in(dir / "in");
    for (const auto& r : requests)
        in << r << '\n';
    in.close();
    std::string command = "cd " + quoted(dir) + " && env -u VELMORA_LOG AppData=" + quoted(run.app_data) +
                          " LocalAppData=" + quoted(run.local_app_data);
    if (velmora_log)
        command += " VELMORA_LOG='" + *velmora_log + "'";
    command += " " + quoted(stdfs::path(VELMORA_BINARY_DIR) / "velmora-headless") + " < in > out 2> err";
    int status = std::system(command.c_str());
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::istringstream out(slurp(dir / "out"));
    for (std::string line; std::getline(out, line);)
        run.lines.push_back(json::Value::parse(line));
    return run;
}

std::string first_log_line(const Run& run) {
    auto logs = run.app_data / "Velmora" / "shared data" / "logs";
    std::vector<stdfs::path> files;
    for (const auto& e : stdfs::directory_iterator(logs))
        files.push_back(e.path());
    EXPECT_EQ(files.size(), 1u);
    if (files.empty())
        return {};
    EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(velmora\.log\.\d{4}-\d\d-\d\d)")));
    auto text = slurp(files[0]);
    return text.substr(0, text.find('\n'));
}

const std::regex kStartingLine(
    R"(^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO velmora_lib::config::logging: velmora starting version="1\.0\.7"$)");

} // namespace

TEST(HeadlessHost, FirstStartAnswersDefaultsCreatesFoldersAndLogs) {
    auto run = run_headless("first", {R"({"id":1,"command":"settings_get","args":{}})"});
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_EQ(run.lines.size(), 1u);

    auto system_mb = config::measure_system_memory_mb();
    auto memory_mb = std::min<std::uint32_t>(4096, config::memory_cap_mb(system_mb));
    EXPECT_EQ(json::to_compact(run.lines[0]),
              R"({"id":1,"ok":true,"value":{"javaPath":null,"javaAuto":true,"memoryMb":)" + std::to_string(memory_mb) +
                  R"(,"systemMemoryMb":)" + std::to_string(system_mb) +
                  R"(,"windowWidth":854,"windowHeight":480,"fullscreen":false,"jvmArgs":null,)"
                  R"("useVersionJvmArgs":true,"server":null,"animations":"on","locale":"ru"}})");

    auto root = run.app_data / "Velmora";
    auto local = run.local_app_data / "Velmora";
    for (const auto& folder : {root, local, root / "game data", root / "shared data", local / "cache",
                               local / "cache" / "downloads", local / "runtime", root / "shared data" / "logs"})
        EXPECT_TRUE(stdfs::is_directory(folder)) << folder;
    EXPECT_FALSE(stdfs::exists(root / "shared data" / "config.json"));

    auto line = first_log_line(run);
    EXPECT_TRUE(std::regex_match(line, kStartingLine)) << line;
}

TEST(HeadlessHost, LogFilterComesFromTheEnvironment) {
    auto quiet = run_headless("warn", {}, "warn");
    EXPECT_EQ(quiet.exit_code, 0);
    EXPECT_EQ(first_log_line(quiet), ""); // nothing at INFO

    auto bad = run_headless("bad-filter", {}, "info,velmora_lib=loud");
    EXPECT_EQ(bad.exit_code, 0);
    auto line = first_log_line(bad);
    EXPECT_TRUE(std::regex_match(line, kStartingLine)) << line;
    auto logs = bad.app_data / "Velmora" / "shared data" / "logs";
    auto text = slurp(stdfs::directory_iterator(logs)->path());
    EXPECT_NE(text.find("launcher directories ready"), std::string::npos);
}

TEST(HeadlessHost, ProtocolLinesInOrder) {
    auto run = run_headless("protocol", {
                                            "not json",
                                            R"({"id":7,"command":"Window_show","args":{}})",
                                            R"({"id":8,"command":"window_show","args":{}})",
                                            R"({"id":9,"command":"window_set_progress","args":{"fraction":0.125}})",
                                            R"({"id":10,"command":"window_toggle_maximize"})",
                                            R"({"id":"s","command":"settings_set","args":{"patch":{"locale":"de"}}})",
                                            R"({"id":11,"command":"window_close","args":{}})",
                                            R"({"id":12,"command":"settings_get","args":{}})",
                                        });
    EXPECT_EQ(run.exit_code, 0);
    std::vector<std::string> lines;
    for (const auto& l : run.lines)
        lines.push_back(json::to_compact(l));
    ASSERT_EQ(lines.size(), 11u) << ::testing::PrintToString(lines);
    EXPECT_TRUE(lines[0].starts_with(R"({"id":null,"ok":false,"error":")")) << lines[0];
    EXPECT_EQ(lines[1], R"({"id":7,"ok":false,"error":"command Window_show not found"})");
    EXPECT_EQ(lines[2], R"({"event":"host://window","payload":{"visible":true}})");
    EXPECT_EQ(lines[3], R"({"event":"host://window","payload":{"focused":true}})");
    EXPECT_EQ(lines[4], R"({"id":8,"ok":true,"value":null})");
    EXPECT_EQ(lines[5], R"({"event":"host://window","payload":{"progress":{"state":"normal","value":13}}})");
    EXPECT_EQ(lines[6], R"({"id":9,"ok":true,"value":null})");
    EXPECT_EQ(lines[7], R"({"event":"host://window","payload":{"maximized":true}})");
    EXPECT_EQ(lines[8], R"({"id":10,"ok":true,"value":null})");
    EXPECT_EQ(lines[9], R"({"id":"s","ok":false,"error":"json: unknown variant `de`, expected `ru` or `en`"})");
    EXPECT_EQ(lines[10], R"({"id":11,"ok":true,"value":null})"); // nothing is read after window_close
}

TEST(HeadlessHost, EndOfInputWaitsForRunningTasks) {
    // launch_start is a task; its answer (whatever the pipeline says) still arrives before the host exits.
    auto run = run_headless("eof", {R"({"id":1,"command":"launch_start","args":{}})"});
    EXPECT_EQ(run.exit_code, 0);
    ASSERT_FALSE(run.lines.empty());
    EXPECT_EQ(run.lines.back()["id"], 1);
}

TEST(HeadlessHost, VersionFlagAnswersBeforeAnyFolderWork) {
    auto dir = test::fresh_dir("headless-version");
    std::string command =
        "cd " + quoted(dir) + " && AppData=" + quoted(dir / "roaming") + " LocalAppData=" + quoted(dir / "local") +
        " " + quoted(stdfs::path(VELMORA_BINARY_DIR) / "velmora-headless") + " --version < /dev/null > out 2> err";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(slurp(dir / "out"), "velmora-headless 1.0.7\n");
    EXPECT_EQ(slurp(dir / "err"), "");
    EXPECT_FALSE(stdfs::exists(dir / "roaming"));
    EXPECT_FALSE(stdfs::exists(dir / "local"));
}

// Where the file system refuses locks (standing in: flock preloaded to answer ENOLCK), a back end cannot tell whether
// another one runs on the same folders: what interrupted work left (which that one may be using) stays, and the log
// says so. With locks, the same leftovers go.
TEST(HeadlessHost, WithoutLocksTheStartUpRemovesNothingAnotherLauncherMayBeUsing) {
    for (const bool locks : {true, false}) {
        SCOPED_TRACE(locks ? "locks" : "no locks");
        auto dir = test::fresh_dir(locks ? "headless-locks" : "headless-no-locks");
        const auto root = dir / "roaming" / "Velmora";
        const auto local = dir / "local" / "Velmora";
        const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
        const std::vector<stdfs::path> planted = {
            local / "runtime" / (".jre17." + uuid + ".partial") / "jdk/bin/java",
            local / "cache/downloads/java/jre17.tar.gz.part",
            root / "shared data" / ("config." + uuid + ".tmp"),
        };
        for (const auto& path : planted) {
            stdfs::create_directories(path.parent_path());
            std::ofstream(path) << "in use";
        }
        std::ofstream(dir / "in") << R"({"id":1,"command":"settings_get","args":{}})" << '\n';
        std::string command = "cd " + quoted(dir) + " && env -u VELMORA_LOG AppData=" + quoted(dir / "roaming") +
                              " LocalAppData=" + quoted(dir / "local");
        if (!locks)
            command += std::string(" ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD=") + VELMORA_NO_LOCKS_LIBRARY;
        command += " " + quoted(stdfs::path(VELMORA_BINARY_DIR) / "velmora-headless") + " < in > out 2> err";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << slurp(dir / "err");
        for (const auto& path : planted)
            EXPECT_EQ(stdfs::exists(path), !locks) << path;
        std::string log;
        for (const auto& e : stdfs::directory_iterator(root / "shared data" / "logs"))
            log += slurp(e.path());
        EXPECT_EQ(log.find("the data folder is not locked") != std::string::npos, !locks) << log;
    }
}
