#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "auth/account.hpp"
#include "auth/session.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "net/http_client.hpp"

namespace velmora::auth {

struct GameProfile {
    std::string id; // a UUID, with or without hyphens
    std::string name;
};

// The site's reply to a game-session request; lives only while the launch copies its tokens.
struct GameSession {
    std::string access_token;
    std::string client_token;
    std::int64_t expires_in = 0; // required, not used
    GameProfile selected_profile;
};

// Every listed key is required; others are ignored. Failures are `Json`.
Result<GameSession> decode_game_session(const json::Value& value);

// POST game-session with the bearer token, no body, no retry.
Result<GameSession> request_game_session(const net::HttpClient& client, std::string_view bearer);

// Requests the game session (one token refresh and one retry after a 401), checks that it is for the account's own
// profile and puts its tokens into the account. A refresh stays in the account even when a later step fails, and
// goes to `keep` (when given) before the retry.
Status obtain_game_session(const net::HttpClient& client, Account& account, const Clock& clock = {},
                           const KeepTokens& keep = {});

} // namespace velmora::auth
