#include "auth/game_session.hpp"

#include "auth/session.hpp"
#include "net/backend.hpp"

namespace velmora::auth {

namespace {

Result<GameProfile> decode_game_profile(const json::Value& v) {
    VELMORA_TRY_VOID(json::expect_object(v));
    GameProfile p;
    VELMORA_TRY(p.id, json::string_field(v, "id"));
    VELMORA_TRY(p.name, json::string_field(v, "name"));
    return p;
}

bool is_unauthorized(const LauncherError& error) {
    return error.kind() == LauncherError::Kind::BackendStatus && error.status() == 401;
}

} // namespace

Result<GameSession> decode_game_session(const json::Value& v) {
    VELMORA_TRY_VOID(json::expect_object(v));
    GameSession s;
    VELMORA_TRY(s.access_token, json::string_field(v, "access_token"));
    VELMORA_TRY(s.client_token, json::string_field(v, "client_token"));
    VELMORA_TRY(s.expires_in, json::i64_field(v, "expires_in"));
    VELMORA_TRY(const json::Value* profile, json::require(v, "selected_profile"));
    auto decoded = decode_game_profile(*profile);
    if (!decoded)
        return fail(LauncherError::json("selected_profile: " + decoded.error().message()));
    s.selected_profile = std::move(*decoded);
    return s;
}

Result<GameSession> request_game_session(const net::HttpClient& client, std::string_view bearer) {
    VELMORA_TRY(json::Value reply, net::post_json(client, "/api/v1/launcher/game-session", bearer, std::nullopt));
    return decode_game_session(reply);
}

Status obtain_game_session(const net::HttpClient& client, Account& account, const Clock& clock) {
    VELMORA_TRY(GameSession session,
                with_one_refresh<GameSession>(
                    client, account, clock,
                    [&](std::string_view bearer) { return request_game_session(client, bearer); }, is_unauthorized));
    VELMORA_TRY(Uuid uuid, parse_profile_uuid(session.selected_profile.id));
    if (uuid != account.uuid || session.selected_profile.name != account.username)
        return fail(LauncherError::security("The game session belongs to another profile."));
    account.access_token = std::move(session.access_token);
    account.client_token = std::move(session.client_token);
    return {};
}

} // namespace velmora::auth
