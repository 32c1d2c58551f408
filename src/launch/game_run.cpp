#include "launch/game_run.hpp"

namespace velmora::launch {

namespace {

void watch_then_join(ExitGate& gate, GameWatch watch, std::jthread out, std::jthread err) {
    if (gate.wait())
        (void)watch_game_exit(std::move(watch));
    // The pumps end with the game's output (a child of the game may hold it longer) or when the run ends.
    out.join();
    err.join();
}

} // namespace

GameRun::GameRun(GameWatch watch, platform::UniqueFd out, platform::UniqueFd err, std::shared_ptr<ExitGate> gate)
    : gate_(std::move(gate)), stop_(watch.stop), leave_(state::game_signal()) {
    // The watcher waits for both pumps to read what the game printed before it sends the exit.
    watch.drain = std::make_shared<OutputDrain>(2);
    auto pump = [leave = leave_, events = watch.events, drain = watch.drain](platform::UniqueFd stream) {
        return std::jthread([leave, events, drain, stream = std::move(stream)]() mutable {
            pump_game_output(std::move(stream), events, Stop(leave.get()), drain);
        });
    };
    std::jthread out_pump = pump(std::move(out));
    std::jthread err_pump = pump(std::move(err));
    watcher_ = std::jthread(
        [gate = gate_, watch = std::move(watch), out = std::move(out_pump), err = std::move(err_pump)]() mutable {
            watch_then_join(*gate, std::move(watch), std::move(out), std::move(err));
        });
}

GameRun::~GameRun() {
    gate_->leave();
    leave_->raise();
    // Without a stop request in the slot, the watcher takes this as the launcher leaving: the game is not killed.
    stop_->raise();
    watcher_.join();
}

} // namespace velmora::launch
