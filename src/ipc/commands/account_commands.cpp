/*
 * Each body builds the matching domain context from the application state (account, session or
 * sign-in) and hands it to the auth module, answering that module's reply as it stands. Sign-out
 * alone also gets the launch's cancel source, which AppState says a sign-out raises. Sign-in is
 * run with the module's default environment.
 */
#include "auth/account_store.hpp"
#include "auth/device_sign_in.hpp"
#include "auth/session.hpp"
#include "auth/skins.hpp"
#include "ipc/app_state.hpp"
#include "ipc/command_bodies.hpp"
#include "ipc/domain_context.hpp"

namespace velmora::ipc {

Reply account_state(AppState& app) {
    return auth::current_account_summary(account_context(app));
}

// Sign-out's success is answered as null. Any error from the auth module goes back unchanged
// through VELMORA_TRY_VOID.
Reply account_sign_out(AppState& app) {
    VELMORA_TRY_VOID(auth::sign_out(account_context(app), app.cancel_requested));
    return json::Value(nullptr);
}

Reply account_refresh(AppState& app) {
    return auth::refresh_account(session_context(app));
}

Reply account_sign_in(AppState& app) {
    return auth::sign_in(sign_in_context(app), auth::default_sign_in_environment());
}

Reply skins_list(AppState& app) {
    return auth::list_skins(session_context(app));
}

Reply skins_import(AppState& app, const std::string& name, const std::string& texture, const std::string& model) {
    return auth::import_skin(session_context(app), name, texture, model);
}

Reply skins_equip(AppState& app, const std::string& id) {
    return auth::equip_skin(session_context(app), id);
}

Reply skins_delete(AppState& app, const std::string& id) {
    return auth::delete_skin(session_context(app), id);
}

} // namespace velmora::ipc
