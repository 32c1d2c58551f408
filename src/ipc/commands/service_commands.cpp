#include "ipc/command_bodies.hpp"

// Not built yet: every body answers NotImplemented.

namespace velmora::ipc {

Reply server_status(state::AppState&) {
    return fail(LauncherError::not_implemented("server_status"));
}

Reply news_list(state::AppState&) {
    return fail(LauncherError::not_implemented("news_list"));
}

} // namespace velmora::ipc
