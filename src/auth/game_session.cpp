#include "auth/game_session.hpp"

#include "auth/session.hpp"
#include "net/backend.hpp"

namespace velmora::auth {

namespace {

Result<GameProfile> decode_game_profile(const json::Value& v) {
    return json::decode_record<GameProfile>(v, json::field("id", &GameProfile::id),
                                            json::field("name", &GameProfile::name));
}

bool is_unauthorized(const LauncherError& error) {
    return error.kind() == LauncherError::Kind::BackendStatus && error.status() == 401;
}

} // namespace

Result<GameSession> decode_game_session(const json::Value& v) {
    using S = GameSession;
    return json::decode_record<S>(
        v, json::field("access_token", &S::access_token), json::field("client_token", &S::client_token),
        json::field("expires_in", &S::expires_in),
        json::field("selected_profile", &S::selected_profile, json::required(decode_game_profile)));
}

Result<GameSession> request_game_session(const net::HttpClient& client, std::string_view bearer) {
    VELMORA_TRY(json::Value reply, net::post_json(client, "/api/v1/launcher/game-session", bearer, std::nullopt));
    return decode_game_session(reply);
}

Status obtain_game_session(const net::HttpClient& client, Account& account, const Clock& clock,
                           const KeepTokens& keep) {
    VELMORA_TRY(GameSession session, with_one_refresh<GameSession>(
                                         client, account, clock,
                                         [&](std::string_view bearer) { return request_game_session(client, bearer); },
                                         is_unauthorized, keep));
    VELMORA_TRY(Uuid uuid, parse_profile_uuid(session.selected_profile.id));
    if (uuid != account.uuid || session.selected_profile.name != account.username)
        return fail(LauncherError::security("The game session belongs to another profile."));
    account.access_token = std::move(session.access_token);
    account.client_token = std::move(session.client_token);
    return {};
}

} // namespace velmora::auth
