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
    bool sent() const;             // non-blocking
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

struct GameSlotCell {
    std::mutex mutex;
    GameSlot slot;
};

} // namespace velmora::state
