#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/stop.hpp"

namespace velmora::state {

// A signal of a game's run (its stop, the end of the run, a drain request): a stop, waited on beside the game's
// pipes without a deadline, so it is made with its descriptor or the launcher ends. Its reason is never read.
std::shared_ptr<StopSource> game_signal();

// The game slot: empty; running with its stop signal; or running with the stop already sent.
struct GameSlot {
    enum class State { Empty, Running, StopRequested };
    State state = State::Empty;
    std::shared_ptr<StopSource> stop; // present only in Running
};

// What runs beside a started game (its output pumps and exit watcher; launch provides it). Ending it stops those
// threads and joins them; the game itself keeps running (it outlives the launcher).
class GameThreads {
public:
    virtual ~GameThreads() = default;
};

struct GameSlotCell {
    std::mutex mutex;
    GameSlot slot;
    // The last started game's threads: replaced by the next start, ended with the cell (declared last, so it goes
    // first, while the slot it empties is still there). Never ended under `mutex`: its watcher takes it.
    std::unique_ptr<GameThreads> run;
};

} // namespace velmora::state
