#include "ipc/command_bodies.hpp"

// Not built yet: every body answers NotImplemented.

namespace velmora::ipc {

Reply build_status(state::AppState&) {
    return fail(LauncherError::not_implemented("build_status"));
}

Reply mods_list(state::AppState&) {
    return fail(LauncherError::not_implemented("mods_list"));
}

Reply mods_set_enabled(state::AppState&, const std::string&, bool) {
    return fail(LauncherError::not_implemented("mods_set_enabled"));
}

} // namespace velmora::ipc
