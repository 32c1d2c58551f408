#pragma once

#include <memory>
#include <thread>

#include "launch/game_process.hpp"
#include "platform/process.hpp"
#include "state/game_slot.hpp"

namespace velmora::launch {

// The threads of one started game: the pumps of its standard output and error, and its exit watcher, which waits at
// `gate` before it watches and joins both pumps before it ends. It lives in the game slot. Ending it (the next game's
// start, the hosts' exit path, the application state's end) stops pumping and watching and joins every thread; a
// game still running keeps running and is not reported, as when the launcher quits.
class GameRun final : public state::GameThreads {
public:
    GameRun(GameWatch watch, platform::UniqueFd out, platform::UniqueFd err, std::shared_ptr<ExitGate> gate);
    GameRun(const GameRun&) = delete;
    GameRun& operator=(const GameRun&) = delete;
    ~GameRun() override;

private:
    std::shared_ptr<ExitGate> gate_;
    std::shared_ptr<StopSource> stop_;  // the watcher's wake (the slot's stop signal)
    std::shared_ptr<StopSource> leave_; // the pumps' wake
    std::jthread watcher_;
};

} // namespace velmora::launch
