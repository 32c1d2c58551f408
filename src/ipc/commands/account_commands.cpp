#include "auth/account_store.hpp"
#include "auth/device_sign_in.hpp"
#include "auth/session.hpp"
#include "auth/skins.hpp"
#include "ipc/command_bodies.hpp"

namespace velmora::ipc {

Reply account_state(state::AppState& app) {
    return auth::current_account_summary(app);
}

Reply account_sign_out(state::AppState& app) {
    VELMORA_TRY_VOID(auth::sign_out(app));
    return json::Value(nullptr);
}

Reply account_refresh(state::AppState& app) {
    return auth::refresh_account(app);
}

Reply account_sign_in(state::AppState& app) {
    return auth::sign_in(app, auth::default_sign_in_environment());
}

Reply skins_list(state::AppState& app) {
    return auth::list_skins(app);
}

Reply skins_import(state::AppState& app, const std::string& name, const std::string& texture,
                   const std::string& model) {
    return auth::import_skin(app, name, texture, model);
}

Reply skins_equip(state::AppState& app, const std::string& id) {
    return auth::equip_skin(app, id);
}

Reply skins_delete(state::AppState& app, const std::string& id) {
    return auth::delete_skin(app, id);
}

} // namespace velmora::ipc
