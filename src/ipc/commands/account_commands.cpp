#include "ipc/command_bodies.hpp"

// Not built yet: every body answers NotImplemented.

namespace velmora::ipc {

Reply account_state(state::AppState&) {
    return fail(LauncherError::not_implemented("account_state"));
}

Reply account_sign_out(state::AppState&) {
    return fail(LauncherError::not_implemented("account_sign_out"));
}

Reply account_refresh(state::AppState&) {
    return fail(LauncherError::not_implemented("account_refresh"));
}

Reply account_sign_in(state::AppState&) {
    return fail(LauncherError::not_implemented("account_sign_in"));
}

Reply skins_list(state::AppState&) {
    return fail(LauncherError::not_implemented("skins_list"));
}

Reply skins_import(state::AppState&, const std::string&, const std::string&, const std::string&) {
    return fail(LauncherError::not_implemented("skins_import"));
}

Reply skins_equip(state::AppState&, const std::string&) {
    return fail(LauncherError::not_implemented("skins_equip"));
}

Reply skins_delete(state::AppState&, const std::string&) {
    return fail(LauncherError::not_implemented("skins_delete"));
}

} // namespace velmora::ipc
