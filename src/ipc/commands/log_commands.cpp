#include "ipc/command_bodies.hpp"

// Not built yet: every body answers NotImplemented.

namespace velmora::ipc {

Reply logs_tail(state::AppState&) {
    return fail(LauncherError::not_implemented("logs_tail"));
}

Reply logs_share(state::AppState&) {
    return fail(LauncherError::not_implemented("logs_share"));
}

Reply open_folder(state::AppState&, const std::string&) {
    return fail(LauncherError::not_implemented("open_folder"));
}

} // namespace velmora::ipc
