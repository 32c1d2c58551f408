#include "auth/device_sign_in.hpp"

#include <algorithm>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <limits>
#include <mutex>
#include <thread>
#include <unistd.h>

#include "auth/account_store.hpp"
#include "auth/session.hpp"
#include "config/log.hpp"
#include "core/text.hpp"
#include "net/backend.hpp"
#include "platform/data_protection.hpp"
#include "state/events.hpp"

namespace velmora::auth {

namespace {

using steady = std::chrono::steady_clock;

constexpr std::string_view untrusted_text = "The device authorization URL is not a trusted Thornvale HTTPS URL.";
constexpr std::string_view changed_text = "The account changed. Retry with the current account.";
constexpr std::string_view expired_text = "The launcher connection code expired. Try again.";
constexpr std::string_view declined_text = "The launcher connection was declined on the site.";
constexpr std::string_view replaced_text = "This sign-in was cancelled or replaced.";

struct Origin {
    std::string host;
    std::uint16_t port = 443;
};

// https URLs only; host lower-cased, an absent or empty port counts as 443.
std::optional<Origin> https_origin(const boost::urls::url_view& view) {
    if (view.scheme_id() != boost::urls::scheme::https || !view.has_authority())
        return std::nullopt;
    boost::urls::url url(view);
    url.normalize_authority();
    Origin origin{std::string(url.encoded_host()), 443};
    if (origin.host.empty())
        return std::nullopt;
    if (url.has_port() && !url.port().empty()) {
        std::string_view port = url.port();
        if (port.size() > 5 || url.port_number() == 0)
            return std::nullopt;
        origin.port = url.port_number();
    }
    return origin;
}

steady::time_point saturating_deadline(steady::time_point now, std::uint64_t seconds) {
    auto room = std::chrono::duration_cast<std::chrono::seconds>(steady::time_point::max() - now).count();
    if (room <= 0 || seconds >= static_cast<std::uint64_t>(room))
        return steady::time_point::max();
    return now + std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

// The pause before the next attempt; one that would end after the deadline ends at the deadline instead, which
// leads to the same expiry without sleeping through an absurd interval.
steady::duration pause_length(std::uint64_t interval, steady::time_point now, steady::time_point deadline) {
    if (now >= deadline)
        return steady::duration::zero();
    steady::duration left = deadline - now;
    // Whole seconds left, rounded down: an interval above that ends past the deadline, one at or below it does not.
    auto left_seconds = std::chrono::duration_cast<std::chrono::seconds>(left).count();
    if (interval > static_cast<std::uint64_t>(left_seconds))
        return left;
    return std::min<steady::duration>(std::chrono::seconds(static_cast<std::int64_t>(interval)), left);
}

bool generation_moved(const state::AccountCell& cell, std::uint64_t generation) {
    return cell.lock()->sign_in_generation != generation;
}

enum class PollStep { Done, Wait, SlowDown };

// The outcome table of one token request.
Result<PollStep> classify(const LauncherError& error) {
    if (error.kind() == LauncherError::Kind::BackendStatus) {
        const std::string& code = error.message();
        if (error.status() == 400 && code == "authorization_pending")
            return PollStep::Wait;
        if (error.status() == 429 && code == "slow_down")
            return PollStep::SlowDown;
        if ((error.status() == 400 && code == "expired_token") || (error.status() == 401 && code == "invalid_token"))
            return fail(LauncherError::auth(std::string(expired_text)));
        if (error.status() == 403 && code == "access_denied")
            return fail(LauncherError::auth(std::string(declined_text)));
    }
    return fail(error);
}

Account new_account(const SignInContext& context, const std::optional<Account>& prior, const LauncherTokens& tokens,
                    const LauncherProfile& profile, const Uuid& uuid) {
    Account a;
    a.identifier = prior ? prior->identifier : Uuid::new_v4();
    a.username = profile.username;
    a.uuid = uuid;
    a.web_token = tokens.access_token;
    a.refresh_token = tokens.refresh_token;
    a.web_token_expires_at = saturating_add(context.clock.unix_seconds(), tokens.expires_in);
    a.token_type = tokens.token_type;
    a.user_id = prior ? prior->user_id : std::string();
    if (prior && !prior->servers.empty())
        a.servers = prior->servers;
    else
        a.servers.push_back(
            {"main", std::string(context.default_server_title), std::string(context.default_server_address), true});
    if (profile.discord) {
        a.discord_id = profile.discord->id;
        a.discord_username = profile.discord->username;
        a.discord_global_name = profile.discord->global_name;
        a.discord_avatar = profile.discord->avatar_hash;
    }
    a.status = "ACTIVE";
    a.has_game_pass = profile.has_game_pass;
    a.can_join = profile.can_join;
    a.can_change_username_once = false;
    std::tie(a.active_skin_url, a.active_skin_model) = profile_skin(profile);
    a.backend_base_url = context.client.site_base_url();
    return a;
}

} // namespace

Result<DeviceAuthorization> decode_device_authorization(const json::Value& v) {
    using D = DeviceAuthorization;
    return json::decode_record<D>(v, json::field("device_code", &D::device_code),
                                  json::field("user_code", &D::user_code),
                                  json::field("verification_uri", &D::verification_uri),
                                  json::field("verification_uri_complete", &D::verification_uri_complete),
                                  json::field("expires_in", &D::expires_in), json::field("interval", &D::interval));
}

std::optional<std::string> trusted_confirmation_url(std::string_view site_base_url, std::string_view address) {
    auto base = boost::urls::parse_absolute_uri(site_base_url);
    auto target = boost::urls::parse_absolute_uri(address);
    if (!base || !target)
        return std::nullopt;
    auto site = https_origin(*base);
    auto origin = https_origin(*target);
    if (!site || !origin || site->host != origin->host || site->port != origin->port)
        return std::nullopt;
    if (!target->encoded_user().empty() || target->has_password())
        return std::nullopt;
    if (target->encoded_path() != "/launcher/connect" || target->has_fragment())
        return std::nullopt;
    std::string out = "https://" + origin->host;
    if (origin->port != 443)
        out += ":" + std::to_string(origin->port);
    out += "/launcher/connect";
    if (target->has_query())
        out += "?" + std::string(target->encoded_query());
    return out;
}

std::string device_name(const std::optional<std::string>& host_name) {
    if (!host_name || !text::is_valid_utf8(*host_name) || text::is_blank(*host_name))
        return "Velmora";
    return "Velmora on " + *host_name;
}

std::optional<std::string> machine_host_name() {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0)
        return std::nullopt;
    return std::string(buffer);
}

std::string secret_store_unavailable_text(const LauncherError& error) {
    return "The keyring that keeps the launcher's sign-in is not available (" + error.message() +
           "). Start or unlock the keyring (for example GNOME Keyring), then sign in again.";
}

SignInEnvironment default_sign_in_environment() {
    return {
        std::make_shared<platform::XdgOpener>(),
        [] { return steady::now(); },
        [](steady::duration d, const Stop& wake) { (void)wake.wait_for(d); },
        [] { return machine_host_name(); },
        [] { return platform::user_data_protector().prepare(); },
    };
}

Result<json::Value> sign_in(const SignInContext& context, const SignInEnvironment& env) {
    const net::HttpClient& client = context.client;
    const AccountContext& accounts = context.accounts;
    // Tokens are only ever kept sealed: without a keyring the player must learn it before approving the code on the
    // site, not after. Nothing has changed yet (no request, no generation move, account.json untouched).
    if (env.secret_store) {
        if (auto ready = env.secret_store(); !ready)
            return fail(LauncherError::auth(secret_store_unavailable_text(ready.error())));
    }
    std::uint64_t generation = 0;
    // Raised when a sign-out or a newer sign-in moves the counter on: it wakes the pause between polls.
    const auto moved = std::make_shared<StopSource>(LauncherError::auth(std::string(changed_text)));
    {
        auto slot = accounts.cell.lock();
        generation = slot->sign_in_generation + 1;
        slot->move_generation(generation);
        slot->sign_in_moved = moved;
    }

    json::Value device_body = json::Value::object();
    device_body["device_name"] = device_name(env.host_name());
    VELMORA_TRY(json::Value device_reply, net::post_json(client, "/api/v1/launcher/device", std::nullopt, device_body));
    VELMORA_TRY(DeviceAuthorization device, decode_device_authorization(device_reply));

    auto trusted = trusted_confirmation_url(client.site_base_url(), device.verification_uri_complete);
    if (!trusted)
        return fail(LauncherError::auth(std::string(untrusted_text)));

    Result<platform::OpenVerdict> started = fail(LauncherError::other("not started"));
    {
        auto slot = accounts.cell.lock();
        if (slot->sign_in_generation != generation)
            return fail(LauncherError::auth(std::string(changed_text)));
        log::info("velmora_lib::ipc::commands", "launcher device connection started");
        json::Value payload = json::Value::object();
        payload["userCode"] = device.user_code;
        payload["expiresIn"] = device.expires_in;
        (void)accounts.events.emit("account://device-auth", payload);
        started = env.opener->start(*trusted);
    }
    // The handler's verdict can take seconds: it is awaited after the account mutex is released.
    Status opened = started ? (*started)() : Status(fail(started.error()));
    if (!opened)
        return fail(LauncherError::auth("Could not open " + net::site_host(client.site_base_url()) + ": " +
                                        opened.error().message()));

    const steady::time_point deadline = saturating_deadline(env.monotonic_now(), device.expires_in);
    std::uint64_t interval = std::max<std::uint64_t>(device.interval, 1);
    json::Value token_body = json::Value::object();
    token_body["device_code"] = device.device_code;

    LauncherTokens tokens;
    for (;;) {
        if (generation_moved(accounts.cell, generation))
            return fail(LauncherError::auth(std::string(changed_text)));
        if (env.monotonic_now() >= deadline)
            return fail(LauncherError::auth(std::string(expired_text)));
        auto reply = net::post_secret_json(client, "/api/v1/launcher/device/token", token_body);
        Result<LauncherTokens> granted = reply ? decode_tokens(*reply) : fail(std::move(reply).error());
        if (granted) {
            tokens = std::move(*granted);
            break;
        }
        VELMORA_TRY(PollStep step, classify(granted.error()));
        if (step == PollStep::SlowDown)
            interval = interval > std::numeric_limits<std::uint64_t>::max() - 5
                           ? std::numeric_limits<std::uint64_t>::max()
                           : interval + 5;
        // A sign-out, a newer sign-in or the launcher's exit ends the pause; the loop's checks then end the poll.
        env.sleep(pause_length(interval, env.monotonic_now(), deadline), Stop(moved.get()).then(client.stop()));
    }

    VELMORA_TRY(LauncherProfile profile, fetch_profile(client, tokens.access_token));
    std::optional<Account> prior = accounts.cell.snapshot().account;
    VELMORA_TRY(Uuid uuid, parse_profile_uuid(profile.uuid));
    Account account = new_account(context, prior, tokens, profile, uuid);

    Status keyring = prepare_account_save(account);
    {
        auto slot = accounts.cell.lock();
        if (slot->sign_in_generation != generation)
            return fail(LauncherError::auth(std::string(replaced_text)));
        slot->move_generation(generation + 1);
        VELMORA_TRY_VOID(keyring);
        VELMORA_TRY_VOID(save_account(accounts.paths, account));
        slot->account = std::move(account);
        emit_account_changed(accounts, slot->account);
    }
    return current_account_summary(accounts);
}

} // namespace velmora::auth
