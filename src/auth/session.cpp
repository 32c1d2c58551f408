#include "auth/session.hpp"

#include <limits>
#include <mutex>

#include "auth/account_store.hpp"
#include "config/log.hpp"
#include "core/text.hpp"
#include "net/backend.hpp"

namespace velmora::auth {

namespace {

Result<LauncherDiscord> decode_discord(const json::Value& v) {
    using D = LauncherDiscord;
    return json::decode_record<D>(v, json::field("id", &D::id), json::field("username", &D::username),
                                  json::field("global_name", &D::global_name),
                                  json::field("avatar_hash", &D::avatar_hash));
}

Result<LauncherSkin> decode_skin(const json::Value& v) {
    using S = LauncherSkin;
    return json::decode_record<S>(v, json::field("url", &S::url), json::field("model", &S::model));
}

Result<LauncherProfile> decode_profile(const json::Value& v) {
    using P = LauncherProfile;
    return json::decode_record<P>(v, json::field("uuid", &P::uuid), json::field("username", &P::username),
                                  json::field("has_game_pass", &P::has_game_pass),
                                  json::field("can_join", &P::can_join),
                                  json::field("discord", &P::discord, json::optional(decode_discord)),
                                  json::field("skin", &P::skin, json::optional(decode_skin)));
}

void apply_profile(Account& account, const LauncherProfile& profile, const Uuid& uuid, std::string_view site) {
    account.username = profile.username;
    account.uuid = uuid;
    account.status = "ACTIVE";
    account.has_game_pass = profile.has_game_pass;
    account.can_join = profile.can_join;
    if (profile.discord) {
        account.discord_id = profile.discord->id;
        account.discord_username = profile.discord->username;
        account.discord_global_name = profile.discord->global_name;
        account.discord_avatar = profile.discord->avatar_hash;
    } else {
        account.discord_id.reset();
        account.discord_username.reset();
        account.discord_global_name.reset();
        account.discord_avatar.reset();
    }
    account.can_change_username_once = false;
    std::tie(account.active_skin_url, account.active_skin_model) = profile_skin(profile);
    account.backend_base_url = std::string(site);
}

} // namespace

Result<LauncherTokens> decode_tokens(const json::Value& v) {
    using T = LauncherTokens;
    return json::decode_record<T>(v, json::field("access_token", &T::access_token),
                                  json::field("refresh_token", &T::refresh_token),
                                  json::field("token_type", &T::token_type), json::field("expires_in", &T::expires_in));
}

Result<LauncherProfile> decode_profile_envelope(const json::Value& v) {
    return json::required(decode_profile)(v, "profile");
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
    std::int64_t out = 0;
    if (__builtin_add_overflow(a, b, &out))
        return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
    return out;
}

Result<LauncherTokens> refresh_tokens(const net::HttpClient& client, std::string_view refresh_token) {
    if (text::is_blank(refresh_token))
        return fail(LauncherError::auth("Launcher device session has ended. Sign in again."));
    json::Value body = json::Value::object();
    body["refresh_token"] = std::string(refresh_token);
    // A scope that is never raised hides the caller's cancel from this one request.
    static const StopSource never(LauncherError::cancelled());
    net::CancelScope uncut(never);
    VELMORA_TRY(json::Value reply, net::post_secret_json(client, "/api/v1/launcher/token/refresh", body));
    return decode_tokens(reply);
}

void apply_tokens(Account& account, const LauncherTokens& tokens, const Clock& clock) {
    account.web_token = tokens.access_token;
    account.refresh_token = tokens.refresh_token;
    account.web_token_expires_at = saturating_add(clock.unix_seconds(), tokens.expires_in);
    account.token_type = tokens.token_type;
}

KeepTokens store_renewed_tokens(const AccountContext& accounts, std::uint64_t generation) {
    return [accounts, generation](const Account& account) -> Status {
        VELMORA_TRY(bool stored, store_account(accounts, generation, account));
        (void)stored;
        return {};
    };
}

Status renew_tokens(const net::HttpClient& client, Account& account, const Clock& clock, const KeepTokens& keep) {
    VELMORA_TRY(LauncherTokens tokens, refresh_tokens(client, account.refresh_token));
    apply_tokens(account, tokens, clock);
    if (keep)
        return keep(account);
    return {};
}

Result<LauncherProfile> fetch_profile(const net::HttpClient& client, std::string_view bearer) {
    VELMORA_TRY(json::Value reply, net::get_json(client, "/api/v1/launcher/profile", bearer));
    return decode_profile_envelope(reply);
}

Result<Uuid> parse_profile_uuid(std::string_view text) {
    std::string digits;
    for (char c : text)
        if (c != '-')
            digits.push_back(c);
    bool hex = digits.size() == 32;
    for (char c : digits)
        hex = hex && ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
    std::optional<Uuid> uuid = hex ? Uuid::parse(digits) : std::nullopt;
    if (!uuid)
        return fail(LauncherError::backend("Invalid UUID received from the site."));
    return *uuid;
}

std::pair<std::optional<std::string>, std::optional<SkinModel>> profile_skin(const LauncherProfile& profile) {
    if (!profile.skin)
        return {std::nullopt, std::nullopt};
    return {profile.skin->url, skin_model_from_site(profile.skin->model)};
}

bool is_rejected_session(const LauncherError& error) {
    return error.kind() == LauncherError::Kind::BackendStatus && (error.status() == 401 || error.status() == 403);
}

Status ensure_session(const net::HttpClient& client, Account& account, const Clock& clock, const KeepTokens& keep) {
    if (text::is_blank(account.web_token) || account.web_token_expires_at <= saturating_add(clock.unix_seconds(), 30))
        VELMORA_TRY_VOID(renew_tokens(client, account, clock, keep));
    VELMORA_TRY(LauncherProfile profile,
                with_one_refresh<LauncherProfile>(
                    client, account, clock, [&](std::string_view bearer) { return fetch_profile(client, bearer); },
                    is_rejected_session, keep));
    VELMORA_TRY(Uuid uuid, parse_profile_uuid(profile.uuid));
    apply_profile(account, profile, uuid, client.site_base_url());
    return {};
}

Result<json::Value> refresh_account(const SessionContext& session) {
    std::lock_guard held(session.session_lock);
    state::AccountSlot slot = session.accounts.cell.snapshot();
    std::optional<Account>& account = slot.account;
    const std::uint64_t generation = slot.sign_in_generation;
    if (!account)
        return json::Value(nullptr);
    // A pair the site issues on the way is kept even when a later step fails: the old one is retired.
    Account updated = std::move(*account);
    Status ensured =
        ensure_session(session.client, updated, session.clock, store_renewed_tokens(session.accounts, generation));
    if (!ensured) {
        if (!is_rejected_session(ensured.error()))
            return fail(std::move(ensured).error());
        log::info("velmora_lib::ipc::commands", "stored launcher session was rejected; signing out");
        VELMORA_TRY(bool stored, store_account(session.accounts, generation, std::nullopt));
        (void)stored;
        return current_account_summary(session.accounts);
    }
    VELMORA_TRY(bool stored, store_account(session.accounts, generation, std::move(updated)));
    (void)stored;
    return current_account_summary(session.accounts);
}

} // namespace velmora::auth
