#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "launch/arguments.hpp"
#include "launch/resourcepacks.hpp"
#include "platform/process.hpp"
#include "state/account.hpp"
#include "state/events.hpp"
#include "state/game_slot.hpp"
#include "state/paths.hpp"

namespace velmora::launch {

inline constexpr std::string_view kGameLogEvent = "game://log";
inline constexpr std::string_view kGameExitEvent = "game://exit";

// Everything the exit watcher owns while the game runs.
struct GameWatch {
    platform::Child child;
    std::shared_ptr<state::OneShot> stop; // the receiver side of the slot's stop signal
    std::shared_ptr<state::GameSlotCell> slot;
    std::shared_ptr<state::EventSink> events;
    std::filesystem::path shared_data; // playtime.json
    Clock clock;
    std::chrono::steady_clock::time_point started;
};

// A running game whose exit watcher has not been started. The caller sends the `running` progress first and then
// calls start_exit_watcher, so game://exit can never come before it. Dropping the handle starts the watcher too,
// so the slot is always emptied once the game ends.
class StartedGame {
public:
    explicit StartedGame(std::unique_ptr<GameWatch> watch) : watch_(std::move(watch)) {}
    StartedGame(StartedGame&&) noexcept = default;
    StartedGame& operator=(StartedGame&&) noexcept;
    StartedGame(const StartedGame&) = delete;
    StartedGame& operator=(const StartedGame&) = delete;
    ~StartedGame();

    pid_t pid() const { return watch_ ? watch_->child.pid() : -1; }

private:
    friend void start_exit_watcher(StartedGame game);
    std::unique_ptr<GameWatch> watch_;
};

// What starting the game works with: the account slot (held while the game starts), the folders, the sink of the
// game's output and exit, the game slot and the clock of the play time.
struct SpawnContext {
    const state::AccountCell& account;
    const state::LauncherPaths& paths;
    std::shared_ptr<state::EventSink> events;
    std::shared_ptr<state::GameSlotCell> game;
    Clock clock;
};

// Under the account mutex: checks the generation, enables the required resource packs, starts the game in its own
// session with stdin from /dev/null and piped output, starts the two output pumps and puts the stop signal into the
// game slot. Nothing is started and the slot stays empty on failure.
Result<StartedGame> spawn_game(const SpawnContext& context, std::uint64_t generation, LaunchCommand command,
                               const std::vector<std::string>& required_resourcepacks,
                               const LinkCheck& ensure_no_filesystem_links = files::ensure_no_filesystem_links);

// Runs watch_game_exit on its own thread and returns at once.
void start_exit_watcher(StartedGame game);

// Waits for the game's exit or the stop signal (then kills the game and waits for it), empties the slot, counts
// the play time and sends game://exit. Returns the code it sent: the exit code (128 + N for a death by signal N),
// 0 after a stop, -1 when waiting failed.
std::int32_t watch_game_exit(GameWatch watch);

// Forwards each line (LF, or CR LF, removed) as one game://log event until the stream ends. Bytes that are not
// UTF-8 become U+FFFD and reading goes on. A line longer than 1 MiB arrives in pieces of at most 1 MiB, never cut
// inside a UTF-8 sequence.
void pump_game_output(platform::UniqueFd stream, std::shared_ptr<state::EventSink> events);
bool emit_game_log(state::EventSink& events, std::string line);

// The body of launch_stop_game: fires the stop signal once; nothing when no game runs or the stop was sent.
void request_game_stop(state::GameSlotCell& cell);

} // namespace velmora::launch
