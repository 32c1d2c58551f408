/*
 * Checks launcher start-up and shutdown against real folders in a fresh test directory. Each
 * start-up test points AppData and LocalAppData at that directory through FakeEnv and calls
 * app::load_app_state. It then inspects the folders, settings, account slot and log that start-up
 * leaves. The shutdown test spawns a real shell as the game and checks that app_shutdown stops the
 * launcher's threads while the game keeps running.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "app/startup.hpp"
#include "common/processes.hpp"
#include "common/test_files.hpp"
#include "config/log.hpp"
#include "core/error.hpp"
#include "files/files.hpp"
#include "ipc/app_state.hpp"
#include "ipc/domain_context.hpp"
#include "launch/game_process.hpp"

using namespace velmora;
namespace stdfs = std::filesystem;

namespace {

// Joins every file in the log folder so a line can be found without knowing the log file names.
// The order is whatever the directory iterator yields, which does not matter for the substring
// searches done here.
std::string read_logs(const stdfs::path& dir) {
    std::string all;
    for (const auto& entry : stdfs::directory_iterator(dir))
        all += velmora::testing::read_text(entry.path());
    return all;
}

} // namespace

TEST(LoadAppState, BuildsTheStateFromTheFolders) {
    auto dir = velmora::testing::fresh_dir("load");
    auto logs = dir / "logs";
    // The logger writes into the test folder with log_starting off, so the captured text comes
    // only from load_app_state. The log::uninstall call at the end removes it before later tests
    // run.
    log::Options options;
    options.logs_dir = logs;
    options.log_starting = false;
    log::install(std::move(options));

    auto root = dir / "roaming" / "Velmora";
    // A file nested two levels down makes the legacy backgrounds folder non-empty, so the check
    // below shows it is removed with everything inside it.
    stdfs::create_directories(root / "shared data" / "backgrounds" / "deep");
    std::ofstream(root / "shared data" / "backgrounds" / "deep" / "a.png") << "x";
    // The stored width of 100 comes back as 320 in the snapshot, while the file keeps 100. The
    // raised value therefore lives only in memory, and loading does not rewrite config.json.
    std::ofstream(root / "shared data" / "config.json") << R"({"locale":"en","windowWidth":100})";

    velmora::testing::FakeEnv env{
        {{"AppData", (dir / "roaming").string()}, {"LocalAppData", (dir / "local").string()}}};
    auto app = app::load_app_state({.getenv = env.fn(), .system_memory_mb = 16384});
    ASSERT_TRUE(app) << app.error().display();

    EXPECT_FALSE(stdfs::exists(root / "shared data" / "backgrounds"));
    EXPECT_TRUE(stdfs::is_directory((*app)->paths.downloads));
    EXPECT_EQ((*app)->settings_snapshot().locale, config::Locale::En);
    EXPECT_EQ((*app)->settings_snapshot().window_width, 320u);
    EXPECT_EQ((*app)->settings_snapshot().system_memory_mb, 16384u);
    EXPECT_EQ(velmora::testing::read_text(root / "shared data" / "config.json"),
              R"({"locale":"en","windowWidth":100})");
    // With no account file, the slot is empty and its generation counter starts at 0.
    EXPECT_FALSE((*app)->account_snapshot().second.has_value());
    EXPECT_EQ((*app)->account_snapshot().first, 0u);
    EXPECT_NE((*app)->http, nullptr);
    EXPECT_FALSE((*app)->launch_running.load());
    EXPECT_FALSE((*app)->cancel_requested.raised());

    auto text = read_logs(logs);
    // The root path appears in the log through debug_quote, so the expected text quotes it the
    // same way.
    EXPECT_NE(text.find(" INFO velmora_lib::state: launcher directories ready root=" + debug_quote(root.string()) +
                        " signed_in=false\n"),
              std::string::npos)
        << text;
    log::uninstall();
}

TEST(LoadAppState, AMissingBackgroundsFolderIsNothing) {
    auto dir = velmora::testing::fresh_dir("nobg");
    velmora::testing::FakeEnv env{{{"AppData", (dir / "r").string()}, {"LocalAppData", (dir / "l").string()}}};
    // With system memory reported as 0, the memory setting comes out as 4096 MB. Having no
    // backgrounds folder to remove must not be an error.
    auto app = app::load_app_state({.getenv = env.fn(), .system_memory_mb = 0});
    ASSERT_TRUE(app) << app.error().display();
    EXPECT_EQ((*app)->settings_snapshot().memory_mb, 4096u); // unknown memory caps at 16384
}

TEST(LoadAppState, OnlyTheBackgroundsFolderIsRemoved) {
    auto dir = velmora::testing::fresh_dir("bg-kinds");
    auto shared = dir / "r" / "Velmora" / "shared data";
    stdfs::create_directories(shared);
    stdfs::create_directories(dir / "elsewhere");
    std::ofstream(dir / "elsewhere" / "keep.png") << "x";
    velmora::testing::FakeEnv env{{{"AppData", (dir / "r").string()}, {"LocalAppData", (dir / "l").string()}}};

    // A plain file of that name is not the legacy folder.
    std::ofstream(shared / "backgrounds") << "mine";
    ASSERT_TRUE(app::load_app_state({.getenv = env.fn(), .system_memory_mb = 16384}));
    EXPECT_EQ(velmora::testing::read_text(shared / "backgrounds"), "mine");

    // A link in its place goes, without touching what it points at.
    stdfs::remove(shared / "backgrounds");
    stdfs::create_directory_symlink(dir / "elsewhere", shared / "backgrounds");
    ASSERT_TRUE(app::load_app_state({.getenv = env.fn(), .system_memory_mb = 16384}));
    // symlink_status looks at the link itself, so this shows the link entry is gone. The next
    // check shows removal did not follow it into the target folder.
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(shared / "backgrounds")));
    EXPECT_TRUE(stdfs::exists(dir / "elsewhere" / "keep.png"));
}

TEST(LoadAppState, AFolderThatCannotBeMadeStopsStartUp) {
    auto dir = velmora::testing::fresh_dir("blocked");
    stdfs::create_directories(dir / "r" / "Velmora");
    // A regular file named shared data sits where a directory is needed, so creating the launcher
    // folders fails. load_app_state returns an Io error rather than a state.
    std::ofstream(dir / "r" / "Velmora" / "shared data") << "";
    velmora::testing::FakeEnv env{{{"AppData", (dir / "r").string()}, {"LocalAppData", (dir / "l").string()}}};
    auto app = app::load_app_state({.getenv = env.fn(), .system_memory_mb = std::nullopt});
    ASSERT_FALSE(app);
    EXPECT_EQ(app.error().kind(), LauncherError::Kind::Io);
}

TEST(LoadAppState, ALinkAboveTheLauncherFoldersIsTrustedButNotOneInside) {
    auto dir = velmora::testing::fresh_dir("linked-home");
    stdfs::create_directories(dir / "real-home");
    // Both variables point at a directory link, so every launcher folder sits below a link.
    stdfs::create_directory_symlink(dir / "real-home", dir / "home");
    velmora::testing::FakeEnv env{{{"AppData", (dir / "home").string()}, {"LocalAppData", (dir / "home").string()}}};
    auto app = app::load_app_state({.getenv = env.fn(), .system_memory_mb = 16384});
    ASSERT_TRUE(app) << app.error().display();

    const auto& game = (*app)->paths.game_data;
    // A link above the launcher folders does not stop files being created below them. A link made
    // inside game data is refused with the message checked below.
    EXPECT_TRUE(files::ensure_parent_dir(game / "mods" / "a.jar")) << "a symlinked home must not block every file";
    stdfs::create_directory_symlink(dir / "real-home", game / "linked");
    auto refused = files::ensure_no_filesystem_links(game / "linked" / "a.jar");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("Filesystem link is not allowed: "));
}

TEST(AppShutdown, EndsTheGamesThreadsAndLeavesTheGameRunning) {
    auto dir = velmora::testing::fresh_dir("shutdown");
    ipc::AppState app;
    app.paths.game_data = dir / "game";
    app.paths.shared_data = dir / "shared";
    stdfs::create_directories(app.paths.game_data);
    stdfs::create_directories(app.paths.shared_data);
    const std::size_t before = velmora::testing::baseline_thread_count();
    // The shell prints a line and then execs sleep, so the pid stays the same process until the
    // test kills it.
    auto game = launch::spawn_game(ipc::spawn_context(app), 0,
                                   {"/bin/sh", {"-c", "echo started; exec sleep 30"}, app.paths.game_data}, {});
    ASSERT_TRUE(game) << game.error().display();
    const pid_t pid = game->pid();
    launch::start_exit_watcher(std::move(*game));

    app::app_shutdown(app);
    EXPECT_TRUE(velmora::testing::threads_down_to(before)) << velmora::testing::thread_count() << " threads";
    // The second element of the pair is compared with the pid. It matches when the game leads its
    // own session, apart from the launcher.
    EXPECT_EQ(velmora::testing::group_and_session(pid).second, pid) << "the game outlives the launcher";
    // The slot is read under its mutex and must still say Running, since shutdown ended the
    // watcher before any exit. The test then kills the game's whole process group with the
    // negative pid and reaps it with waitpid.
    std::lock_guard lock(app.game.mutex);
    EXPECT_EQ(app.game.slot.state, state::GameSlot::State::Running) << "no exit was seen";
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(LoadAppState, LeftoversOfKilledWritesAreRemovedAndNothingElse) {
    auto dir = velmora::testing::fresh_dir("leftovers");
    auto shared = dir / "r" / "Velmora" / "shared data";
    auto game = dir / "r" / "Velmora" / "game data";
    auto local = dir / "l" / "Velmora";
    velmora::testing::FakeEnv env{{{"AppData", (dir / "r").string()}, {"LocalAppData", (dir / "l").string()}}};
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Each leftover follows a name an interrupted write leaves behind: name.uuid.tmp in shared
    // data, dotted and state files in their game folders, a .part download, and a
    // .name.uuid.partial unpack folder.
    const std::vector<stdfs::path> leftovers = {
        shared / ("config." + uuid + ".tmp"),
        shared / ("account." + uuid + ".tmp"),
        shared / ("playtime." + uuid + ".tmp"),
        shared / ("runtime-state." + uuid + ".tmp"),
        shared / ("authlib-injector." + uuid + ".tmp"),
        game / (".options-" + uuid + ".tmp"),
        game / "config" / "velmora" / ("modpack-state." + uuid + ".tmp"),
        game / "config" / "optionalmods" / ("disabled-mods." + uuid + ".tmp"),
        // A Java installation killed during its download and during its unpacking.
        local / "cache/downloads/java/jre17.tar.gz.part",
        local / "runtime" / (".jre17." + uuid + ".partial") / "jdk-17/bin/java",
    };
    // Each kept path misses a pattern by one detail: no uuid, an unknown prefix, no leading dot,
    // the wrong folder, or no partial marker. They show that the cleanup matches exact names
    // rather than any .tmp file.
    const std::vector<stdfs::path> kept = {
        shared / "config.json.tmp",
        shared / ("notes." + uuid + ".tmp"),
        game / ("options." + uuid + ".tmp"),
        game / "config" / ("modpack-state." + uuid + ".tmp"),
        local / "cache/downloads/java/jre17.tar.gz",
        local / "runtime/jre17/jdk-17/bin/java",
    };
    for (const auto& path : leftovers)
        velmora::testing::write_text(path, "cut");
    for (const auto& path : kept)
        velmora::testing::write_text(path, "kept");
    ASSERT_TRUE(app::load_app_state({.getenv = env.fn(), .system_memory_mb = 16384}));
    for (const auto& path : leftovers)
        EXPECT_FALSE(stdfs::exists(path)) << path;
    // The whole .partial folder must go, not only the file inside it.
    EXPECT_FALSE(stdfs::exists(local / "runtime" / (".jre17." + uuid + ".partial")));
    for (const auto& path : kept)
        EXPECT_TRUE(stdfs::exists(path)) << path;
}
