/*
 * Tests spawn_game, start_exit_watcher, watch_game_exit, request_game_stop, pump_game_output and
 * take_game_lock with real child processes: shell scripts, a small Java program compiled once with
 * javac, and a Python script. Recorder is the event sink: it collects game log lines and exit
 * codes under a mutex and lets a test block until enough of them arrive. App bundles the launcher
 * state that spawn_game needs with a scratch folder and a sign-in generation of 7. A launch is
 * spawn followed by start_exit_watcher on the returned handle; the watcher sends the exit event,
 * empties the game slot and may record play time. The thread tests compare live thread counts
 * before and after the launcher state is destroyed, and the lock tests use folder_free and
 * spawn_locked to ask whether another launcher would be refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fmt/format.h>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <thread>

#include "common/log_capture.hpp"
#include "common/processes.hpp"
#include "launch/game_process.hpp"
#include "playtime/playtime.hpp"
#include "scratch.hpp"

using namespace velmora;
using namespace velmora::launch;
using namespace std::chrono_literals;

namespace {

// Records game://log and game://exit; tests wait on it.
class Recorder : public state::EventSink {
public:
    // Called before the first line is taken (a page that is not reading yet); it may block.
    std::function<void()> before_lines;

    // The hook is moved out under the lock and run outside it. It therefore runs once, on the
    // first log event, and it may block without holding the mutex that the wait functions need.
    bool emit(std::string_view event, const json::Value& payload) override {
        if (event == kGameLogEvent) {
            std::function<void()> hook;
            {
                std::lock_guard lock(mutex_);
                hook = std::exchange(before_lines, nullptr);
            }
            if (hook)
                hook();
        }
        std::lock_guard lock(mutex_);
        if (event == kGameLogEvent) {
            // Lines are stored in arrival order, and that order is what the tests compare.
            lines_.push_back(payload.get<std::string>());
        } else if (event == kGameExitEvent) {
            exits_.push_back(payload.get<std::int32_t>());
            // Records how many lines came before the exit event, so a test can check that the exit
            // did not overtake the game's output.
            lines_at_exit_ = lines_.size();
        }
        changed_.notify_all();
        // Every event is accepted.
        return true;
    }
    // Returns the first exit code, or nullopt when none arrived within the limit.
    std::optional<std::int32_t> wait_exit(std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return !exits_.empty(); });
        return exits_.empty() ? std::nullopt : std::optional(exits_.front());
    }
    // Returns every line received so far. On a timeout that can be fewer than count, so callers
    // compare sizes themselves.
    std::vector<std::string> wait_lines(std::size_t count, std::chrono::milliseconds limit = 20s) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, limit, [&] { return lines_.size() >= count; });
        return lines_;
    }
    std::size_t exit_count() {
        std::lock_guard lock(mutex_);
        return exits_.size();
    }
    std::size_t lines_at_exit() {
        std::lock_guard lock(mutex_);
        return lines_at_exit_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::string> lines_;
    std::vector<std::int32_t> exits_;
    std::size_t lines_at_exit_ = 0;
};

// What spawn_game works with, owned by the test.
struct SpawnParts {
    state::LauncherPaths paths;
    std::shared_ptr<state::EventSink> events;
    // The game slot that spawn_game fills and the watcher empties; slot_state reads it under its
    // mutex.
    state::GameSlotCell game;
    state::AccountCell account;
    Clock clock;
};

struct App {
    SpawnParts state;
    std::shared_ptr<Recorder> events = std::make_shared<Recorder>();
    // Generation 7 matches spawn's default, so a spawn goes ahead unless a test passes another
    // generation.
    App() {
        auto root = scratch_dir("app");
        state.paths.game_data = root / "game";
        state.paths.shared_data = root / "shared";
        std::filesystem::create_directories(state.paths.game_data);
        std::filesystem::create_directories(state.paths.shared_data);
        state.events = events;
        state.account.lock()->sign_in_generation = 7;
    }
    state::GameSlot::State slot_state() {
        std::lock_guard lock(state.game.mutex);
        return state.game.slot.state;
    }
    // game_lock, when given, is the folder lock that spawn_game receives; spawn_locked shows that
    // it is emptied once the game is recorded.
    Result<StartedGame> spawn(LaunchCommand cmd, std::vector<std::string> packs = {}, std::uint64_t generation = 7,
                              std::optional<platform::FolderLock>* game_lock = nullptr) {
        return spawn_game({state.account, state.paths, state.events, state.game, state.clock, game_lock}, generation,
                          std::move(cmd), packs);
    }
    // The game folder is the working directory, which is why the scripts can use relative names
    // such as options.txt or started.
    LaunchCommand sh(std::string script) { return {"/bin/sh", {"-c", std::move(script)}, state.paths.game_data}; }
};

// A stand-in game, compiled with the machine's javac once per run.
const std::filesystem::path& java_game_classes() {
    // A function-local static, so the compile runs once per test process. On a javac failure the
    // folder is still returned, and the later java runs fail in their own tests.
    static const std::filesystem::path dir = [] {
        auto d = velmora::testing::program_dir("java-game");
        // With "daemon" the program starts a child that inherits its output, prints the child's
        // pid and exits with 4. With "sleep" it starts a child that does not inherit its output
        // and sleeps. With any other argument it writes the sample output to both streams and
        // exits with that argument as the code.
        write_text(d / "Game.java", R"(
public class Game {
    public static void main(String[] args) throws Exception {
        java.io.PrintStream out = System.out;
        if (args[0].equals("daemon")) {
            // A child that keeps the game's output open after the game has ended.
            Process child = new ProcessBuilder("sleep", "60").inheritIO().start();
            out.println("child " + child.pid());
            out.flush();
            System.exit(4);
        }
        if (args[0].equals("sleep")) {
            Process child = new ProcessBuilder("sleep", "60").start();
            out.println("child " + child.pid());
            out.flush();
            Thread.sleep(60000);
            return;
        }
        out.write("plain line\r\n".getBytes("UTF-8"));
        out.write(new byte[] {'b', 'a', 'd', (byte) 0xFF, (byte) 0xC3, '!', '\n'});
        out.write("\u043f\u043e\u0441\u043b\u0435\n".getBytes("UTF-8"));
        out.write(("x".repeat(100000) + "\n").getBytes("UTF-8"));
        out.write("no line feed at the end".getBytes("UTF-8"));
        out.flush();
        System.err.println("to stderr");
        System.err.flush();
        System.exit(Integer.parseInt(args[0]));
    }
}
)");
        // Both paths are wrapped in single quotes so the shell keeps them whole.
        std::string cmd = "javac -d '" + d.string() + "' '" + (d / "Game.java").string() + "'";
        if (std::system(cmd.c_str()) != 0)
            ADD_FAILURE() << "javac failed";
        return d;
    }();
    return dir;
}

} // namespace

TEST(GameProcess, JavaGameOutputArrivesLineByLineAndTheExitCodeIsSent) {
    App app;
    // Argument "3" makes the program print its sample output and exit with code 3.
    LaunchCommand cmd{"/usr/bin/java", {"-cp", java_game_classes().string(), "Game", "3"}, app.state.paths.game_data};
    auto game = app.spawn(cmd);
    ASSERT_TRUE(game) << game.error().display();
    EXPECT_EQ(app.slot_state(), state::GameSlot::State::Running);
    // Ownership of the handle moves to the watcher; from here on the exit event is the only sign
    // of the end.
    start_exit_watcher(std::move(*game));

    EXPECT_EQ(app.events->wait_exit(), 3);
    EXPECT_EQ(app.slot_state(), state::GameSlot::State::Empty);
    // Six lines: five from standard output and one from standard error.
    auto lines = app.events->wait_lines(6);
    // Standard error interleaves freely; standard output keeps its order.
    auto err = std::find(lines.begin(), lines.end(), "to stderr");
    ASSERT_NE(err, lines.end());
    lines.erase(err);
    // This shows the pump's rules: a CR LF loses the CR, the 100000-byte line arrives whole
    // because it is under the bound, and the last text without a line feed still becomes a line at
    // the end of output.
    std::vector<std::string> expected{"plain line",
                                      "bad\xEF\xBF\xBD\xEF\xBF\xBD!", // each bad byte becomes U+FFFD
                                      "\xD0\xBF\xD0\xBE\xD1\x81\xD0\xBB\xD0\xB5", std::string(100000, 'x'),
                                      "no line feed at the end"};
    EXPECT_EQ(lines, expected);
    // A short session is not counted.
    EXPECT_FALSE(std::filesystem::exists(app.state.paths.shared_data / "playtime.json"));
}

// The process ends long before the watcher starts. Until then no exit is sent and the slot stays
// Running, so the caller's `running` event cannot come after the exit.
TEST(GameProcess, ExitIsNotReportedBeforeTheWatcherIsStarted) {
    App app;
    auto game = app.spawn(app.sh("exit 0"));
    ASSERT_TRUE(game);
    std::this_thread::sleep_for(100ms); // the game is long gone; the caller sends `running` here
    EXPECT_EQ(app.events->exit_count(), 0u);
    EXPECT_EQ(app.slot_state(), state::GameSlot::State::Running);
    start_exit_watcher(std::move(*game));
    EXPECT_EQ(app.events->wait_exit(), 0);
}

// Destroying a handle that was never passed on still starts the watcher, so exit 5 is reported and
// the slot is emptied.
TEST(GameProcess, DroppedHandleStillStartsTheWatcher) {
    App app;
    {
        auto game = app.spawn(app.sh("exit 5"));
        ASSERT_TRUE(game);
    }
    EXPECT_EQ(app.events->wait_exit(), 5);
    EXPECT_EQ(app.slot_state(), state::GameSlot::State::Empty);
}

TEST(GameProcess, SignalDeathIsReportedAs128PlusSignal) {
    App app;
    auto game = app.spawn(app.sh("kill -SEGV $$"));
    ASSERT_TRUE(game);
    start_exit_watcher(std::move(*game));
    // The shell kills itself with SIGSEGV, which is 11 on Linux, so the reported code is 128 + 11
    // = 139.
    EXPECT_EQ(app.events->wait_exit(), 128 + SIGSEGV);
}

TEST(GameProcess, StoppingASleepingJavaGameEndsItAndItsChild) {
    App app;
    request_game_stop(app.state.game); // nothing runs: no effect
    EXPECT_EQ(app.slot_state(), state::GameSlot::State::Empty);

    LaunchCommand cmd{
        "/usr/bin/java", {"-cp", java_game_classes().string(), "Game", "sleep"}, app.state.paths.game_data};
    auto game = app.spawn(cmd);
    ASSERT_TRUE(game) << game.error().display();
    pid_t pid = game->pid();
    EXPECT_EQ(velmora::testing::group_and_session(pid).second, pid); // its own session: it outlives the launcher
    start_exit_watcher(std::move(*game));
    auto lines = app.events->wait_lines(1);
    ASSERT_EQ(lines.size(), 1u);
    ASSERT_TRUE(lines[0].starts_with("child "));
    // The Java program prints "child " followed by the pid, so the number starts at offset 6.
    pid_t child = std::stoi(lines[0].substr(6));

    // A second request while the first is under way must not cause a second exit event, as checked
    // below.
    request_game_stop(app.state.game);
    request_game_stop(app.state.game);
    // A game ended by a stop request is reported with code 0.
    EXPECT_EQ(app.events->wait_exit(), 0);
    EXPECT_EQ(app.slot_state(), state::GameSlot::State::Empty);
    // Both the game and the child it started are gone, so the stop reaches the whole session and
    // not only the game's pid.
    EXPECT_TRUE(velmora::testing::process_gone(pid));
    EXPECT_TRUE(velmora::testing::process_gone(child));
    std::this_thread::sleep_for(50ms); // a second exit event would arrive about now
    EXPECT_EQ(app.events->exit_count(), 1u);
}

TEST(GameProcess, LongSessionsCountForPlayTimeAlsoWhenStopped) {
    App app;
    // The watcher's state as spawn_game leaves it, with a start two minutes ago.
    GameWatch watch{};
    // The child runs in a session of its own, like a game, with both outputs sent to null, so no
    // pumps are needed.
    auto child = platform::spawn_process({"/bin/sh",
                                          {"-c", "sleep 30"},
                                          {},
                                          platform::ChildOutput::Null,
                                          platform::ChildOutput::Null,
                                          platform::ChildGrouping::Session});
    ASSERT_TRUE(child);
    watch.child = std::move(*child);
    watch.stop = state::game_signal();
    {
        std::lock_guard lock(app.state.game.mutex);
        // The slot holds the same stop signal as the watch, which is how request_game_stop reaches
        // this child.
        app.state.game.slot = {state::GameSlot::State::Running, watch.stop};
    }
    watch.slot = &app.state.game;
    watch.events = app.events;
    watch.shared_data = app.state.paths.shared_data;
    watch.started = std::chrono::steady_clock::now() - 120s;
    // The stop is requested before watching begins, and the slot shows StopRequested until the
    // exit is handled.
    request_game_stop(app.state.game);
    EXPECT_EQ(app.slot_state(), state::GameSlot::State::StopRequested);

    // watch_game_exit runs on this thread and returns the exit code itself, besides sending it as
    // an event.
    EXPECT_EQ(watch_game_exit(std::move(watch)), 0);
    EXPECT_EQ(app.slot_state(), state::GameSlot::State::Empty);
    EXPECT_EQ(app.events->wait_exit(), 0);
    auto p = playtime::load_playtime(app.state.paths.shared_data);
    EXPECT_EQ(p.sessions, 1u);
    // The recorded time is at least the 120 s added to the start; the upper bound of 130 s leaves
    // room for the time spent stopping and waiting.
    EXPECT_GE(p.total_seconds, 120u);
    EXPECT_LT(p.total_seconds, 130u);
    EXPECT_TRUE(p.last_played_at);
}

TEST(GameProcess, PlayTimeFailureStillSendsTheExit) {
    App app;
    auto child = platform::spawn_process({"/bin/sh",
                                          {"-c", "exit 2"},
                                          {},
                                          platform::ChildOutput::Null,
                                          platform::ChildOutput::Null,
                                          platform::ChildGrouping::Session});
    ASSERT_TRUE(child);
    // shared_data points at a regular file, so nothing can be created below it and saving play
    // time must fail.
    write_text(app.state.paths.shared_data / "blocker", "x");
    // Positional initialisation follows GameWatch's member order, and the two members after
    // shared_data are left empty and null. The start lies 90 s back so that a play-time record is
    // due.
    GameWatch watch{std::move(*child),
                    state::game_signal(),
                    &app.state.game,
                    app.events,
                    app.state.paths.shared_data / "blocker",
                    {},
                    std::chrono::steady_clock::now() - 90s,
                    nullptr};
    // The play-time failure changes neither the returned code nor the exit event.
    EXPECT_EQ(watch_game_exit(std::move(watch)), 2);
    EXPECT_EQ(app.events->wait_exit(), 2);
}

TEST(GameProcess, MovedGenerationStartsNothing) {
    App app;
    write_text(app.state.paths.game_data / "options.txt", "lang:en\n");
    // Generation 6 against the account's 7 refuses the launch. options.txt still holds its old
    // text despite the required pack, so the check comes before options.txt is touched.
    auto game = app.spawn(app.sh("touch started"), {"file/P.zip"}, 6);
    ASSERT_FALSE(game);
    EXPECT_EQ(game.error().kind(), LauncherError::Kind::Auth);
    EXPECT_EQ(game.error().display(), "The account changed. Retry with the current account.");
    EXPECT_EQ(read_text(app.state.paths.game_data / "options.txt"), "lang:en\n");
    EXPECT_EQ(app.slot_state(), state::GameSlot::State::Empty);
}

TEST(GameProcess, ProgramThatCannotStart) {
    App app;
    // The message names the program path and carries the OS error text and number from the failed
    // start.
    auto game = app.spawn({"/nonexistent/java", {}, app.state.paths.game_data});
    ASSERT_FALSE(game);
    EXPECT_EQ(game.error().display(),
              "Could not start Minecraft (/nonexistent/java): No such file or directory (os error 2)");
    EXPECT_EQ(app.slot_state(), state::GameSlot::State::Empty);
}

TEST(GameProcess, RequiredResourcePacksAreEnabledBeforeTheStart) {
    App app;
    auto options = app.state.paths.game_data / "options.txt";
    write_text(options, "resourcePacks:[\"vanilla\"]\n");
    // The script prints options.txt, so its single line shows the file as it was when the game
    // started.
    auto game = app.spawn(app.sh("cat options.txt"), {"file/Pack.zip"});
    ASSERT_TRUE(game);
    start_exit_watcher(std::move(*game));
    EXPECT_EQ(app.events->wait_exit(), 0);
    // The required pack is added after the existing entries in the JSON list.
    EXPECT_EQ(app.events->wait_lines(1), std::vector<std::string>{"resourcePacks:[\"vanilla\",\"file/Pack.zip\"]"});

    App readonly;
    auto ro = readonly.state.paths.game_data / "options.txt";
    write_text(ro, "lang:en\n");
    ::chmod(ro.c_str(), 0444);
    auto refused = readonly.spawn(readonly.sh("touch started"), {"file/Pack.zip"});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), LauncherError::Kind::Launch);
    EXPECT_FALSE(std::filesystem::exists(readonly.state.paths.game_data / "started"));
    EXPECT_EQ(readonly.slot_state(), state::GameSlot::State::Empty);

    // No required entries: options.txt is not even read, so a value that is no list cannot stop the game.
    App none;
    write_text(none.state.paths.game_data / "options.txt", "resourcePacks:1\n");
    auto started = none.spawn(none.sh("exit 0"), {});
    ASSERT_TRUE(started) << started.error().display();
    start_exit_watcher(std::move(*started));
    EXPECT_EQ(none.events->wait_exit(), 0);
    // The file is left exactly as written.
    EXPECT_EQ(read_text(none.state.paths.game_data / "options.txt"), "resourcePacks:1\n");
}

TEST(GameProcess, PumpSplitsLinesOfAnyLength) {
    struct Case {
        std::string bytes;
        std::vector<std::string> lines;
    };
    // Only a CR directly before an LF belongs to the terminator, and an empty input gives no
    // lines. In "a\r\r\n\rb\n\n", "a\r\r\n" gives "a\r", "\rb\n" gives "\rb" and the last "\n"
    // gives "", with nothing after it.
    const Case cases[] = {
        {"a\r\nb\nc", {"a", "b", "c"}},
        {"a\r\r\n\rb\n\n", {"a\r", "\rb", ""}},
        {"a\r\nb\r", {"a", "b\r"}}, // only a CR before an LF belongs to the terminator
        {"\xFF\n\xE2\x82\nok\n", {"\xEF\xBF\xBD", "\xEF\xBF\xBD", "ok"}},
        {std::string(50000, 'y') + "\n" + std::string(20000, 'z'), {std::string(50000, 'y'), std::string(20000, 'z')}},
        {"", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.bytes.substr(0, 40)));
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        auto events = std::make_shared<Recorder>();
        // The write runs on its own thread because the larger inputs exceed a pipe's buffer, and
        // only the pump reading the other end lets the write complete. Closing the write end gives
        // the pump its end of input.
        std::thread writer([&, fd = fds[1]] {
            (void)!::write(fd, c.bytes.data(), c.bytes.size());
            ::close(fd);
        });
        // The read end is handed over; the recorder gets the lines through the same sink as a real
        // game.
        pump_game_output(platform::UniqueFd(fds[0]), events);
        writer.join();
        EXPECT_EQ(events->wait_lines(c.lines.size(), 1s), c.lines);
    }
}

TEST(GameProcess, PumpPassesOverLongLinesOnInPiecesOfTheBound) {
    // M is the line bound of 1 MiB. A longer line is passed on in pieces of at most M bytes.
    constexpr std::size_t M = std::size_t{1} << 20;
    const std::string e_acute = "\xC3\xA9", euro = "\xE2\x82\xAC";
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> lines;
    };
    // A UTF-8 sequence that would cross the bound ends the piece before the sequence, so the piece
    // is M - 1 or M - 2 bytes and the sequence starts the next one. A CR that is byte M stays
    // content, because the piece is full before the LF is seen.
    const Case cases[] = {
        {"exactly the bound", std::string(M, 'a') + "\n", {std::string(M, 'a')}},
        {"the bound and a CR LF", std::string(M, 'a') + "\r\nb", {std::string(M, 'a'), "b"}},
        {"one byte over", std::string(M + 1, 'a') + "\n", {std::string(M, 'a'), "a"}},
        {"three bounds without LF",
         std::string(3 * M + 5, 'x'),
         {std::string(M, 'x'), std::string(M, 'x'), std::string(M, 'x'), std::string(5, 'x')}},
        {"a sequence across the bound",
         std::string(M - 1, 'a') + e_acute + "b\n",
         {std::string(M - 1, 'a'), e_acute + "b"}},
        {"a three-byte sequence across the bound",
         std::string(M - 2, 'a') + euro + "\n",
         {std::string(M - 2, 'a'), euro}},
        {"a CR at the bound is content", std::string(M - 1, 'a') + "\rb\n", {std::string(M - 1, 'a') + "\r", "b"}},
        {"a last CR without LF", std::string(M, 'a') + "\r", {std::string(M, 'a'), "\r"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        auto events = std::make_shared<Recorder>();
        std::thread writer([&, fd = fds[1]] {
            (void)!::write(fd, c.bytes.data(), c.bytes.size());
            ::close(fd);
        });
        pump_game_output(platform::UniqueFd(fds[0]), events);
        writer.join();
        // ASSERT on the count first, so the loop below never indexes past the shorter vector.
        auto lines = events->wait_lines(c.lines.size(), 1s);
        ASSERT_EQ(lines.size(), c.lines.size()) << c.name;
        for (std::size_t i = 0; i < lines.size(); ++i)
            EXPECT_TRUE(lines[i] == c.lines[i]) << c.name << ": line " << i << " has " << lines[i].size() << " bytes";
    }
}

namespace {

// Returns -1 unless there is exactly one line of the form "child N".
pid_t child_pid(const std::vector<std::string>& lines) {
    return lines.size() == 1 && lines[0].starts_with("child ") ? std::stoi(lines[0].substr(6)) : -1;
}

// Ends what a test left running in a game's session; collects the game when it was left running too.
void end_session(pid_t game, bool collect) {
    ::kill(-game, SIGKILL);
    // Pass collect only when no watcher has reaped the game, or the game would be left as a
    // zombie.
    if (collect)
        ::waitpid(game, nullptr, 0);
}

} // namespace

namespace {

// The stand-in java game in `mode`, started with its exit watcher in a launcher of its own.
struct JavaGameRun {
    // The App lives on the heap so that a test can destroy the launcher state with reset, while
    // the Recorder lives on through events.
    std::unique_ptr<App> app = std::make_unique<App>();
    std::shared_ptr<Recorder> events = app->events;
    pid_t pid = -1;
};

std::optional<JavaGameRun> start_java_game(const char* mode) {
    JavaGameRun run;
    auto game = run.app->spawn(
        {"/usr/bin/java", {"-cp", java_game_classes().string(), "Game", mode}, run.app->state.paths.game_data});
    // EXPECT and not ASSERT, because a function that returns a value cannot ASSERT; callers ASSERT
    // on the optional instead.
    EXPECT_TRUE(game) << game.error().display();
    if (!game)
        return std::nullopt;
    run.pid = game->pid();
    start_exit_watcher(std::move(*game));
    return run;
}

} // namespace

TEST(GameRunThreads, TheGamesThreadsAreJoinedWhenTheLauncherEndsAfterTheGame) {
    const std::size_t before = velmora::testing::baseline_thread_count();
    // In daemon mode the game exits with 4 while its child keeps the output pipes open.
    auto run = start_java_game("daemon");
    ASSERT_TRUE(run);
    auto& [app, events, pid] = *run;
    EXPECT_EQ(events->wait_exit(), 4);
    EXPECT_EQ(app->slot_state(), state::GameSlot::State::Empty);
    const pid_t daemon = child_pid(events->wait_lines(1));
    ASSERT_GT(daemon, 0);
    // The game has ended, but its child still holds the output: the pumps wait on it.
    EXPECT_GT(velmora::testing::thread_count(), before);

    // Destroying the App ends the launcher state, and that must join the pump threads although the
    // child still holds the pipes.
    app.reset();
    // Joined means gone as the launcher's end returns, with no wait.
    EXPECT_EQ(velmora::testing::live_thread_count(), before);
    EXPECT_EQ(events->exit_count(), 1u);
    // collect is false because the watcher has already reaped the game.
    end_session(pid, false);
}

TEST(GameRunThreads, TheLauncherEndingFirstJoinsTheThreadsAndLeavesTheGameRunning) {
    const std::size_t before = velmora::testing::baseline_thread_count();
    // In sleep mode the game keeps running, and its child does not hold the game's output.
    auto run = start_java_game("sleep");
    ASSERT_TRUE(run);
    auto& [app, events, pid] = *run;
    ASSERT_GT(child_pid(events->wait_lines(1)), 0);

    // The launcher ends first. Its threads must be joined at once, while the game itself must be
    // left running.
    app.reset();
    // Joined means gone as the launcher's end returns, with no wait.
    EXPECT_EQ(velmora::testing::live_thread_count(), before);
    EXPECT_EQ(velmora::testing::group_and_session(pid).second, pid) << "the game outlives the launcher";
    EXPECT_EQ(events->exit_count(), 0u) << "no exit is reported for a game that still runs";
    // collect is true: no watcher reaped the game, so it is killed and waited for here.
    end_session(pid, true);
}

TEST(GameRunThreads, AHandleNeverLetGoEndsWithTheLauncher) {
    // The launch failed between the start and `running` and the state ended with the handle still held.
    const std::size_t before = velmora::testing::baseline_thread_count();
    auto app = std::make_unique<App>();
    auto events = app->events;
    // The handle is never given to a watcher and outlives the App that made it.
    auto game = app->spawn(app->sh("exec sleep 30"));
    ASSERT_TRUE(game);
    const pid_t pid = game->pid();
    app.reset();
    // Joined means gone as the launcher's end returns, with no wait.
    EXPECT_EQ(velmora::testing::live_thread_count(), before);
    EXPECT_EQ(events->exit_count(), 0u);
    // Assigning an error destroys the old handle after its launcher state has gone; this must
    // neither start a watcher nor send an exit.
    game = fail(LauncherError::launch("dropped")); // letting go later changes nothing
    end_session(pid, true);
}

TEST(GameRunThreads, TheNextGameEndsTheLastOnesThreads) {
    // Each game leaves a child holding its output, so its pumps would wait for that child.
    App app;
    const std::size_t before = velmora::testing::baseline_thread_count();
    std::vector<pid_t> games;
    for (int code : {1, 2, 3}) {
        auto events = std::make_shared<Recorder>();
        app.state.events = events;
        // The background sleep keeps this game's output pipes open after the game exits with code.
        auto game = app.spawn(app.sh("sleep 30 & exit " + std::to_string(code)));
        ASSERT_TRUE(game);
        games.push_back(game->pid());
        start_exit_watcher(std::move(*game));
        // Only this game's session is left, as the start returns: its two pumps and the watcher that joins them.
        EXPECT_EQ(velmora::testing::live_thread_count(), before + 3) << "game " << code;
        ASSERT_EQ(events->wait_exit(), code);
    }
    for (pid_t game : games)
        end_session(game, false);
}

namespace {

// Whether a launcher could start a game in `app`'s folder now (a new launcher reads the same file).
bool folder_free(App& app, platform::LockCall lock_call = nullptr) {
    // A lock value means no running game holds the folder. The taken lock is dropped again when
    // lock goes out of scope.
    auto lock = take_game_lock(app.state.paths.game_data, lock_call);
    EXPECT_TRUE(lock) << lock.error().display();
    return lock && lock->has_value();
}

// Starts `script` as the game the way a launch does: under the folder's lock, which records it.
Result<StartedGame> spawn_locked(App& app, std::string script, platform::LockCall lock_call = nullptr) {
    auto lock = take_game_lock(app.state.paths.game_data, lock_call);
    if (!lock)
        return fail(lock.error());
    if (!*lock)
        return fail(LauncherError::launch("the folder is not free"));
    // The lock is passed to spawn_game, which records the game in it; afterwards the optional must
    // be empty.
    auto game = app.spawn(app.sh(std::move(script)), {}, 7, &*lock);
    EXPECT_FALSE(*lock) << "the launcher's lock is dropped once the game is recorded";
    return game;
}

// Fails every lock call with ENOLCK, the answer of a file system that cannot lock.
int refuse_locks(int, int) {
    errno = ENOLCK;
    return -1;
}

} // namespace

TEST(GameLock, TheGameAloneKeepsTheFolderNotWhatItLeavesBehind) {
    struct Case {
        const char* name;
        platform::LockCall lock_call;
    };
    // Each scenario runs twice: once with the real lock call, and once where locking always fails
    // and only the recorded game decides.
    for (const Case& c : {Case{"flock", nullptr}, Case{"a file system without locks", refuse_locks}}) {
        SCOPED_TRACE(c.name);
        // A game (or a wrapper named as Java) that leaves a child running and exits: the folder is free at once.
        App leaver;
        auto game = spawn_locked(leaver, "sleep 30 & exit 0", c.lock_call);
        ASSERT_TRUE(game) << game.error().display();
        const pid_t left = game->pid();
        start_exit_watcher(std::move(*game));
        ASSERT_EQ(leaver.events->wait_exit(), 0);
        // The game has exited while its child still runs; the folder must be free anyway, because
        // only the recorded game counts.
        EXPECT_TRUE(folder_free(leaver, c.lock_call));
        end_session(left, false);

        // A game that still runs refuses every launcher, also one started after the first was closed; once it
        // ends, the folder is free.
        App runner;
        auto running = spawn_locked(runner, "exec sleep 30", c.lock_call);
        ASSERT_TRUE(running) << running.error().display();
        start_exit_watcher(std::move(*running));
        // A new take of the lock finds the running game and is refused.
        EXPECT_FALSE(folder_free(runner, c.lock_call));
        request_game_stop(runner.state.game);
        ASSERT_EQ(runner.events->wait_exit(), 0);
        EXPECT_TRUE(folder_free(runner, c.lock_call));
    }
}

TEST(GameLock, OnlyTheRecordedProcessWithItsOwnStartTimeCounts) {
    const pid_t self = ::getpid();
    const auto started = platform::process_start_time(self);
    ASSERT_TRUE(started);
    struct Case {
        const char* name;
        std::string record;
        bool free;
    };
    // A record is "pid start-time". It counts only while a process with that pid exists and has
    // the same start time. Start time + 1 gives a live pid with a different start, which is how a
    // reused pid looks.
    const Case cases[] = {
        {"nothing recorded", "", true},
        {"the recorded game runs", fmt::format("{} {}\n", self, *started), false},
        {"its pid reused by a later process", fmt::format("{} {}\n", self, *started + 1), true},
        {"no such process", fmt::format("{} {}\n", std::numeric_limits<pid_t>::max(), *started), true},
        {"not a record", "velmora\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App app;
        write_text(app.state.paths.game_data / std::string(kGameLockFile), c.record);
        EXPECT_EQ(folder_free(app), c.free);
    }
}

// A game whose first thread ends while another runs on: the first thread shows as a zombie, the game still runs.
TEST(GameLock, AGameWhoseFirstThreadHasEndedWhileAnotherRunsStillHoldsTheFolder) {
    App app;
    auto game = spawn_locked(app, "exec python3 -c 'import ctypes, threading, time\n"
                                  "threading.Thread(target=time.sleep, args=(60,)).start()\n"
                                  "ctypes.CDLL(None).syscall(60, 0)'");
    ASSERT_TRUE(game) << game.error().display();
    const pid_t pid = game->pid();
    start_exit_watcher(std::move(*game));
    // Waits for the first thread's end: its state letter turns to Z.
    const auto stat_path = "/proc/" + std::to_string(pid) + "/stat";
    // The state letter is the field after the command name's closing parenthesis, at close + 2.
    // rfind is used because the name itself may contain ')'.
    auto first_thread_ended = [&] {
        std::ifstream in(stat_path);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto close = text.rfind(')');
        return close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z';
    };
    // Polls every 5 ms for up to 20 s.
    for (auto deadline = std::chrono::steady_clock::now() + 20s;
         !first_thread_ended() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(first_thread_ended());
    // The start time can still be read while the first thread is a zombie, so the game counts as
    // running.
    EXPECT_TRUE(platform::process_start_time(pid)) << "its other thread runs";
    EXPECT_FALSE(folder_free(app)) << "a second launch finds the game running";
    request_game_stop(app.state.game);
    ASSERT_EQ(app.events->wait_exit(), 0);
    EXPECT_TRUE(folder_free(app));
}

TEST(GameLock, ALockFileWithAnotherNameIsRefusedAndTheOtherFileKeepsItsBytes) {
    App app;
    const auto elsewhere = app.state.paths.shared_data / "elsewhere.txt";
    write_text(elsewhere, "the player's own text\n");
    const auto lock_file = app.state.paths.game_data / std::string(kGameLockFile);
    // The lock file's name is a second hard link to the player's file.
    std::filesystem::create_hard_link(elsewhere, lock_file);
    auto game = spawn_locked(app, "exit 0");
    ASSERT_FALSE(game);
    // The refusal names the lock file's path, and the other file's bytes stay unchanged.
    EXPECT_NE(game.error().display().find(lock_file.string()), std::string::npos) << game.error().display();
    EXPECT_EQ(read_text(elsewhere), "the player's own text\n");
}

// Whatever stands at the lock file's name instead of the launcher's own file is named as what it is, and nothing is
// started; a FIFO or a device is never opened.
TEST(GameLock, TheRefusalNamesWhatStandsAtTheLockFilesName) {
    struct Case {
        const char* name;
        std::function<bool(const std::filesystem::path& at, const std::filesystem::path& elsewhere)> make;
        const char* kind;
    };
    const Case cases[] = {
        {"fifo", [](const auto& at, const auto&) { return ::mkfifo(at.c_str(), 0644) == 0; }, "(a FIFO)"},
        {"folder", [](const auto& at, const auto&) { return std::filesystem::create_directory(at); }, "(a folder)"},
        {"device", [](const auto& at, const auto&) { return ::mknod(at.c_str(), S_IFCHR | 0644, makedev(1, 3)) == 0; },
         "(a device)"},
        {"symbolic link",
         [](const auto& at, const auto& elsewhere) {
             std::filesystem::create_symlink(elsewhere, at);
             return true;
         },
         "(a symbolic link)"},
        {"hard link",
         [](const auto& at, const auto& elsewhere) {
             std::filesystem::create_hard_link(elsewhere, at);
             return true;
         },
         "(a link to another file)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App app;
        const auto elsewhere = app.state.paths.shared_data / "elsewhere.txt";
        write_text(elsewhere, "the player's own text\n");
        const auto lock_file = app.state.paths.game_data / std::string(kGameLockFile);
        // make returns false only when creating the object failed, which is expected only for the
        // device case.
        if (!c.make(lock_file, elsewhere)) {
            // mknod needs CAP_MKNOD: the case is left out where the tests run without it.
            EXPECT_EQ(std::string(c.name), "device") << std::strerror(errno);
            continue;
        }
        // take_game_lock is called directly because the refusal must come before any game is
        // started.
        auto lock = take_game_lock(app.state.paths.game_data);
        ASSERT_FALSE(lock);
        const std::string shown = lock.error().display();
        // The message must contain the path, the fixed wording and the kind of object found in its
        // place.
        EXPECT_NE(shown.find(lock_file.string() + " is not the launcher's own " + c.kind + "; remove it"),
                  std::string::npos)
            << shown;
        EXPECT_EQ(read_text(elsewhere), "the player's own text\n");
    }
}

TEST(GameLock, AFileSystemWithoutLocksIsWarnedAboutAndTheLaunchGoesOn) {
    App app;
    velmora::testing::LogCapture logs;
    auto lock = take_game_lock(app.state.paths.game_data, refuse_locks);
    ASSERT_TRUE(lock) << lock.error().display();
    ASSERT_TRUE(lock->has_value());
    // The lock is granted without being held, so the launch goes on while the warning below is
    // logged once.
    EXPECT_FALSE((*lock)->locked());
    EXPECT_EQ(logs.lines("going on without the game folder's lock").size(), 1u);
}

TEST(GameProcess, TheExitComesAfterEveryLineTheGamePrintedBeforeItEnded) {
    struct Case {
        const char* name;
        std::string script;
        std::int32_t code;
        std::size_t lines; // printed by the game itself before it ended
        std::string last;  // the last of them, when it matters
    };
    const Case cases[] = {
        // The sink takes no line until the game has ended: what it printed is all still in the pipe then.
        {"a burst just before the end", "seq 1 5000; exit 3", 3, 5000, ""},
        // A child left behind keeps writing: only what was there when the game ended is waited for.
        {"a child that goes on writing", "(while :; do echo child; sleep 0.01; done) & seq 1 2000; exit 4", 4, 2000,
         ""},
        // A child left behind holds the pipe open: the last words, without a line feed, still come before the exit.
        {"last words without a line feed", "sleep 60 & printf 'first\\nlast words without a line feed'; exit 3", 3, 2,
         "last words without a line feed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        App app;
        // The game's end, as a pidfd opened before the watcher can collect it: readable once the game has ended.
        std::promise<int> ended_fd;
        // The first log event blocks until the pidfd is readable, so the sink takes no line before
        // the game has ended. The future is shared so the hook stays copyable, and its value is
        // set only after the spawn, once the pid is known.
        app.events->before_lines = [ended = ended_fd.get_future().share()] {
            pollfd p{ended.get(), POLLIN, 0};
            (void)::poll(&p, 1, -1);
        };
        auto game = app.spawn(app.sh(c.script));
        ASSERT_TRUE(game) << game.error().display();
        const pid_t pid = game->pid();
        // pidfd_open is called through syscall. It is opened before the watcher starts, so the pid
        // cannot be reaped and reused before it is opened.
        fs::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
        ASSERT_TRUE(ended) << std::strerror(errno);
        ended_fd.set_value(ended.get());
        start_exit_watcher(std::move(*game));
        EXPECT_EQ(app.events->wait_exit(60s), c.code);
        // At least, not exactly, because a writing child may add lines before the exit is sent.
        EXPECT_GE(app.events->lines_at_exit(), c.lines);
        if (!c.last.empty()) {
            // A zero wait: when the exit has been sent, these lines must already be there.
            auto lines = app.events->wait_lines(c.lines, 0s);
            ASSERT_EQ(app.events->lines_at_exit(), c.lines);
            EXPECT_EQ(lines[0], "first");
            EXPECT_EQ(lines[c.lines - 1], c.last);
        }
        // collect is false because the watcher reaped the game; this only kills what it left in
        // its session.
        end_session(pid, false);
    }
}
