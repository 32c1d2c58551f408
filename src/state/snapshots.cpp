#include "state/app_state.hpp"

namespace velmora::state {

config::Settings settings_snapshot(const AppState& state) {
    std::lock_guard lock(state.settings_mutex);
    return state.settings;
}

std::pair<std::uint64_t, std::optional<Account>> account_snapshot(const AppState& state) {
    std::lock_guard lock(state.account_mutex);
    return {state.account.sign_in_generation, state.account.account};
}

} // namespace velmora::state
