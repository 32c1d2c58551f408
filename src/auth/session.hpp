#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "auth/account.hpp"
#include "auth/account_store.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "net/http_client.hpp"

namespace velmora::auth {

// Reply of the token refresh and of the sign-in poll.
struct LauncherTokens {
    std::string access_token;
    std::string refresh_token;
    std::string token_type;
    std::int64_t expires_in = 0;
};

struct LauncherDiscord {
    std::string id;
    std::string username;
    std::string global_name;
    std::string avatar_hash;
};

struct LauncherSkin {
    std::string url;
    std::string model;
};

struct LauncherProfile {
    std::string uuid;
    std::string username;
    bool has_game_pass = false;
    bool can_join = false;
    std::optional<LauncherDiscord> discord;
    std::optional<LauncherSkin> skin;
};

Result<LauncherTokens> decode_tokens(const json::Value& value);
// The envelope {"profile": ...}; gives the profile.
Result<LauncherProfile> decode_profile_envelope(const json::Value& value);

// a + b, held at the ends of the signed 64-bit range instead of overflowing.
std::int64_t saturating_add(std::int64_t a, std::int64_t b);

// POST token/refresh without a bearer; a blank refresh token fails with `Auth` before any request. A cancel does not
// cut this request short (closing the client still does): the site retires the old refresh token once it has read it.
Result<LauncherTokens> refresh_tokens(const net::HttpClient& client, std::string_view refresh_token);
// Sets webToken, refreshToken, webTokenExpiresAt (now + expires_in) and tokenType; nothing else.
void apply_tokens(Account& account, const LauncherTokens& tokens, const Clock& clock = {});
// GET profile with the bearer token as given.
Result<LauncherProfile> fetch_profile(const net::HttpClient& client, std::string_view bearer);
// Hyphens dropped, exactly 32 hex digits must remain; else `Backend` "Invalid UUID received from the site.".
Result<Uuid> parse_profile_uuid(std::string_view text);
std::pair<std::optional<std::string>, std::optional<SkinModel>> profile_skin(const LauncherProfile& profile);

// Called with the account as soon as a refresh has put a new token pair into it, before the next request: a caller
// whose later requests a cancel may cut short stores the pair here, since the site has retired the old one. Its
// failure ends the operation.
using KeepTokens = std::function<Status(const Account&)>;

// A KeepTokens that stores the account with its new pair at once while the sign-in generation is still `generation`;
// a newer sign-in or a sign-out keeps its own account (the caller's own store then reports that).
KeepTokens store_renewed_tokens(const AccountContext& accounts, std::uint64_t generation);

// refresh_tokens with the account's refresh token, apply_tokens, then `keep` (when given).
Status renew_tokens(const net::HttpClient& client, Account& account, const Clock& clock, const KeepTokens& keep);

// Runs `request` with the account's launcher token; when `refused` says the site turned that token down, refreshes
// the tokens into the account once and runs it again. A refresh stays in the account whatever the second answer.
template <class T>
Result<T> with_one_refresh(const net::HttpClient& client, Account& account, const Clock& clock,
                           const std::function<Result<T>(std::string_view bearer)>& request,
                           bool (*refused)(const LauncherError&), const KeepTokens& keep = {}) {
    Result<T> answer = request(account.web_token);
    if (answer || !refused(answer.error()))
        return answer;
    VELMORA_TRY_VOID(renew_tokens(client, account, clock, keep));
    return request(account.web_token);
}

// Makes the account's session usable (bearer valid for more than 30 s, refreshed otherwise) and copies a fresh
// profile into it, in place; one refresh and a second read after a 401/403. Never touches the slot, the file or the
// counter (`keep` may, after each refresh).
Status ensure_session(const net::HttpClient& client, Account& account, const Clock& clock = {},
                      const KeepTokens& keep = {});

// True for the `BackendStatus` 401/403 that means the site refused the session.
bool is_rejected_session(const LauncherError& error);

// What the commands on the stored account's session (its refresh, the skins) work with.
struct SessionContext {
    AccountContext accounts;
    const net::HttpClient& client;
    const Clock& clock;
    // Serialises work on the launcher session; held across the requests.
    std::mutex& session_lock;
};

// The body of account_refresh: under session_lock, refreshes and stores the stored account, signing out when the
// site rejects the session. Gives the stored account's view or null.
Result<json::Value> refresh_account(const SessionContext& session);

} // namespace velmora::auth
