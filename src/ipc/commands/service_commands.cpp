/*
 * Screenshot and launcher-update bodies that take no action on the state they are given. Each
 * fails at once with a not-implemented error carrying its own command's name.
 */
#include "ipc/command_bodies.hpp"

// Not built yet: every body answers NotImplemented.

namespace velmora::ipc {

Reply screenshots_list(state::AppState&) {
    return fail(LauncherError::not_implemented("screenshots_list"));
}

Reply screenshots_read(state::AppState&, const std::string&) {
    return fail(LauncherError::not_implemented("screenshots_read"));
}

Reply screenshots_thumbnail(state::AppState&, const std::string&) {
    return fail(LauncherError::not_implemented("screenshots_thumbnail"));
}

Reply screenshots_reveal(state::AppState&, const std::string&) {
    return fail(LauncherError::not_implemented("screenshots_reveal"));
}

Reply screenshots_save_as(state::AppState&, const std::string&, const std::string&) {
    return fail(LauncherError::not_implemented("screenshots_save_as"));
}

Reply screenshots_delete(state::AppState&, const std::string&) {
    return fail(LauncherError::not_implemented("screenshots_delete"));
}

// This answers an error, never the null that the update check gives when no update is offered.
Reply launcher_update_check(state::AppState&) {
    return fail(LauncherError::not_implemented("launcher_update_check"));
}

Reply launcher_update_install(state::AppState&) {
    return fail(LauncherError::not_implemented("launcher_update_install"));
}

} // namespace velmora::ipc
