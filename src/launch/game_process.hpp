#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "launch/arguments.hpp"
#include "launch/resourcepacks.hpp"
#include "platform/folder_lock.hpp"
#include "platform/process.hpp"
#include "state/account.hpp"
#include "state/events.hpp"
#include "state/game_slot.hpp"
#include "state/paths.hpp"

namespace velmora::launch {

inline constexpr std::string_view kGameLogEvent = "game://log";
inline constexpr std::string_view kGameExitEvent = "game://exit";
// In the game data folder: locked by a launcher while it starts a game, and holding the started game's pid and start
// time, which say whether that game still runs.
inline constexpr std::string_view kGameLockFile = "velmora-game.lock";

// Lets the exit watcher wait, once the game has ended, until the output pumps have read what the game wrote before it
// ended, so game://exit comes after those lines (a crash's lines before its exit), its last line without a line feed
// included. Only what the pipes held at the request counts: a child the game left behind may keep writing.
class OutputDrain {
public:
    explicit OutputDrain(int pumps) : pending_(pumps) {}
    void request() { requested_->raise(); }
    Stop requested() const { return Stop(requested_.get()); }
    void report(); // once by each pump: drained, or ended
    void wait();   // until every pump has reported

private:
    std::shared_ptr<StopSource> requested_ = state::game_signal();
    std::mutex mutex_;
    std::condition_variable changed_;
    int pending_;
};

// Everything the exit watcher owns while the game runs.
struct GameWatch {
    platform::Child child;
    std::shared_ptr<StopSource> stop;    // the receiver side of the slot's stop signal
    state::GameSlotCell* slot = nullptr; // outlives the watcher: the cell holds the game's threads
    std::shared_ptr<state::EventSink> events;
    std::filesystem::path shared_data; // playtime.json
    Clock clock;
    std::chrono::steady_clock::time_point started;
    std::shared_ptr<OutputDrain> drain; // waited for before game://exit, when given
};

// Holds the exit watcher back until the caller has sent `running`, so game://exit can never come before it.
class ExitGate {
public:
    void open();  // the watcher may report from now on
    void leave(); // the run ends: the watcher gives up waiting
    // Blocks until open() (true) or leave() (false), whichever comes first.
    bool wait();

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    bool opened_ = false;
    bool leaving_ = false;
};

// A running game whose exit watcher has not been let go. The caller sends the `running` progress first and then
// calls start_exit_watcher. Dropping the handle lets the watcher go too, so the slot is always emptied once the game
// ends.
class StartedGame {
public:
    StartedGame(pid_t pid, std::shared_ptr<ExitGate> gate) : pid_(pid), gate_(std::move(gate)) {}
    StartedGame(StartedGame&&) noexcept = default;
    StartedGame& operator=(StartedGame&&) noexcept;
    StartedGame(const StartedGame&) = delete;
    StartedGame& operator=(const StartedGame&) = delete;
    ~StartedGame();

    pid_t pid() const { return gate_ ? pid_ : -1; }

private:
    friend void start_exit_watcher(StartedGame game);
    pid_t pid_ = -1;
    std::shared_ptr<ExitGate> gate_;
};

// What starting the game works with: the account slot (held while the game starts), the folders, the sink of the
// game's output and exit, the game slot and the clock of the play time.
struct SpawnContext {
    const state::AccountCell& account;
    const state::LauncherPaths& paths;
    std::shared_ptr<state::EventSink> events;
    state::GameSlotCell& game;
    Clock clock;
    // The game folder's lock (take_game_lock): the started game is recorded in it, then it is dropped.
    std::optional<platform::FolderLock>* game_lock = nullptr;
};

// The lock that tells whether a game runs in `game_data`: nullopt while one does (the game recorded in the lock file
// still runs, also one started by an earlier launcher; the game alone counts, not what it leaves behind), or while
// another launcher is starting one. Io when the lock file cannot be opened or is not the launcher's own file (it has
// other names: a hard link; nothing is written into it). A file system that has no locks
// (ENOLCK, EOPNOTSUPP) is warned about and the launch goes on without the lock; the recorded game still counts.
Result<std::optional<platform::FolderLock>> take_game_lock(const std::filesystem::path& game_data,
                                                           platform::LockCall lock_call = nullptr);

// Under the account mutex: checks the generation, enables the required resource packs, starts the game in its own
// session with stdin from /dev/null and piped output, records the game in the game folder's lock (context.game_lock,
// dropped here once the game is recorded; the game never inherits it), and puts the stop signal and the game's GameRun
// (its two output pumps and its exit watcher, held back until start_exit_watcher) into the game slot, replacing the
// last game's. Nothing is started and the slot stays empty on failure.
Result<StartedGame> spawn_game(const SpawnContext& context, std::uint64_t generation, LaunchCommand command,
                               const std::vector<std::string>& required_resourcepacks,
                               const LinkCheck& ensure_no_filesystem_links = files::ensure_no_filesystem_links);

// Lets the game's exit watcher (already waiting on its own thread) report from now on; returns at once.
void start_exit_watcher(StartedGame game);

// Waits for the game's exit or the stop signal (then kills the game and waits for it), empties the slot, counts
// the play time and sends game://exit. Returns the code it sent: the exit code (128 + N for a death by signal N),
// 0 after a stop, -1 when waiting failed. Woken by the stop signal without a stop request in the slot (the run
// ends with the launcher), it leaves the game running and returns nullopt, having sent nothing.
std::optional<std::int32_t> watch_game_exit(GameWatch watch);

// Forwards each line (LF, or CR LF, removed) as one game://log event until the stream ends. Bytes that are not
// UTF-8 become U+FFFD and reading goes on. A line longer than 1 MiB arrives in pieces of at most 1 MiB, never cut
// inside a UTF-8 sequence. Once `leave` is raised, it stops without reading further. Once `drain` (when given) is
// requested, it reads what the stream holds at that moment, sends the line it holds without a line feed (if any) and
// reports.
void pump_game_output(platform::UniqueFd stream, std::shared_ptr<state::EventSink> events, const Stop& leave = {},
                      std::shared_ptr<OutputDrain> drain = nullptr);
bool emit_game_log(state::EventSink& events, std::string line);

// The body of launch_stop_game: fires the stop signal once; nothing when no game runs or the stop was sent.
void request_game_stop(state::GameSlotCell& cell);

} // namespace velmora::launch
