#pragma once

#include <memory>
#include <mutex>
#include <optional>

namespace velmora::state {

// A one-shot signal a waiting thread can poll() on together with other descriptors (an eventfd).
class OneShot {
public:
    OneShot();
    ~OneShot();
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;

    void send();                   // idempotent
    int fd() const { return fd_; } // readable once sent
private:
    int fd_;
};

// The game slot: empty; running with its stop signal; or running with the stop already sent.
struct GameSlot {
    enum class State { Empty, Running, StopRequested };
    State state = State::Empty;
    std::shared_ptr<OneShot> stop; // present only in Running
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
