/*
 * Makes a game-run signal: a stop whose reason is cancellation, or the process aborts.
 */
#include "state/game_slot.hpp"

#include <cstdlib>

namespace velmora::state {

std::shared_ptr<StopSource> game_signal() {
    auto signal = std::make_shared<StopSource>(LauncherError::cancelled());
    if (signal->fd() < 0)
        std::abort();
    return signal;
}

} // namespace velmora::state
