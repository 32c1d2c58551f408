/*
 * Converts the stored account, its server list and the sealed-secrets payload to and from JSON.
 * Writing builds each object key by key. Reading goes through json::decode_record, where each
 * json::field names a key and a member, optionally with a decoder such as uuid_field,
 * skin_model_value or servers_value, or with json::or_default for keys that carry a default. Skin
 * model names are matched exactly in the stored file, but case-insensitively in the site's text.
 */
#include "auth/account_json.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace velmora::auth {

namespace {

// Reads the key as a string, then parses it. A string that is not a UUID fails with both the key
// and the quoted text, so the error shows which field was bad.
Result<Uuid> uuid_field(const json::Value& object, std::string_view key) {
    VELMORA_TRY(std::string text, json::string_field(object, key));
    auto uuid = Uuid::parse(text);
    if (!uuid)
        return fail(LauncherError::json(fmt::format("{}: invalid UUID {}", key, debug_quote(text))));
    return *uuid;
}

// This match is exact and case-sensitive, unlike skin_model_from_site: in the stored file "Slim"
// is an error, not slim.
Result<SkinModel> skin_model_value(const json::Value& value) {
    VELMORA_TRY(std::string text, json::as_string(value));
    if (text == "classic")
        return SkinModel::Classic;
    if (text == "slim")
        return SkinModel::Slim;
    return fail(LauncherError::json(fmt::format("unknown variant `{}`, expected one of `classic`, `slim`", text)));
}

// Only "primary" carries a default (false); slug, title and address must be present.
Result<StoredServer> server_from_json(const json::Value& value) {
    using S = StoredServer;
    return json::decode_record<S>(value, json::field("slug", &S::slug), json::field("title", &S::title),
                                  json::field("address", &S::address),
                                  json::field("primary", &S::primary, json::or_default(false)));
}

// The first element that fails to decode ends the read with that element's error, so no partial
// list comes back. An empty array gives an empty vector.
Result<std::vector<StoredServer>> servers_value(const json::Value& value) {
    VELMORA_TRY_VOID(json::expect_array(value));
    std::vector<StoredServer> out;
    for (const auto& item : value) {
        VELMORA_TRY(auto server, server_from_json(item));
        out.push_back(std::move(server));
    }
    return out;
}

} // namespace

// Every value other than Slim is named "classic", which is also what skin_model_value reads back.
std::string_view skin_model_name(SkinModel model) {
    return model == SkinModel::Slim ? "slim" : "classic";
}

SkinModel skin_model_from_site(std::string_view text) {
    return text::eq_ignore_ascii_case(text, "slim") ? SkinModel::Slim : SkinModel::Classic;
}

// The name is looked up by the enumerator's position, so this array must follow AccountAccess's
// declaration order. For example, PassMissing is fourth (index 3) and gives "passMissing". A new
// enumerator needs its name at the same place here.
std::string_view access_name(AccountAccess access) {
    static constexpr std::string_view names[] = {"allowed",  "signedOut", "verificationRequired", "passMissing",
                                                 "disabled", "blocked",   "nicknameRequired"};
    return names[static_cast<int>(access)];
}

json::Value server_to_json(const StoredServer& server) {
    json::Value out = json::Value::object();
    out["slug"] = server.slug;
    out["title"] = server.title;
    out["address"] = server.address;
    out["primary"] = server.primary;
    return out;
}

json::Value servers_to_json(const std::vector<StoredServer>& servers) {
    json::Value out = json::Value::array();
    for (const auto& server : servers)
        out.push_back(server_to_json(server));
    return out;
}

// Optional fields are written as JSON null rather than left out, so the strict reader finds each
// key it requires.
json::Value account_to_json(const Account& a) {
    json::Value out = json::Value::object();
    out["identifier"] = a.identifier.hyphenated();
    out["username"] = a.username;
    out["uuid"] = a.uuid.hyphenated();
    out["accessToken"] = a.access_token;
    out["clientToken"] = a.client_token;
    out["webToken"] = a.web_token;
    out["refreshToken"] = a.refresh_token;
    out["webTokenExpiresAt"] = a.web_token_expires_at;
    out["tokenType"] = a.token_type;
    out["userId"] = a.user_id;
    out["servers"] = servers_to_json(a.servers);
    out["discordId"] = json::or_null(a.discord_id);
    out["discordUsername"] = json::or_null(a.discord_username);
    out["discordGlobalName"] = json::or_null(a.discord_global_name);
    out["discordAvatar"] = json::or_null(a.discord_avatar);
    out["role"] = json::or_null(a.role);
    out["status"] = json::or_null(a.status);
    out["hasGamePass"] = a.has_game_pass;
    out["canJoin"] = json::or_null(a.can_join);
    out["canChangeUsernameOnce"] = a.can_change_username_once;
    out["activeSkinUrl"] = json::or_null(a.active_skin_url);
    // Only "classic" or "slim" can be written here, the two texts skin_model_value accepts.
    out["activeSkinModel"] =
        a.active_skin_model ? json::Value(std::string(skin_model_name(*a.active_skin_model))) : json::Value(nullptr);
    out["backendBaseUrl"] = a.backend_base_url;
    return out;
}

// Only refreshToken, webTokenExpiresAt, servers and hasGamePass carry defaults. Every other key,
// including the optional ones written as null, must be present. Servers are read through
// servers_value, and activeSkinModel through skin_model_value wrapped in json::optional.
Result<Account> account_from_json(std::string_view text) {
    VELMORA_TRY(json::Value root, json::parse_strict(text));
    using A = Account;
    return json::decode_record<A>(
        root, json::field("identifier", &A::identifier, uuid_field), json::field("username", &A::username),
        json::field("uuid", &A::uuid, uuid_field), json::field("accessToken", &A::access_token),
        json::field("clientToken", &A::client_token), json::field("webToken", &A::web_token),
        json::field("refreshToken", &A::refresh_token, json::or_default(std::string())),
        json::field("webTokenExpiresAt", &A::web_token_expires_at, json::or_default(std::int64_t{0})),
        json::field("tokenType", &A::token_type), json::field("userId", &A::user_id),
        json::field("servers", &A::servers, json::or_default(std::vector<StoredServer>{}, servers_value)),
        json::field("discordId", &A::discord_id), json::field("discordUsername", &A::discord_username),
        json::field("discordGlobalName", &A::discord_global_name), json::field("discordAvatar", &A::discord_avatar),
        json::field("role", &A::role), json::field("status", &A::status),
        json::field("hasGamePass", &A::has_game_pass, json::or_default(false)), json::field("canJoin", &A::can_join),
        json::field("canChangeUsernameOnce", &A::can_change_username_once),
        json::field("activeSkinUrl", &A::active_skin_url),
        json::field("activeSkinModel", &A::active_skin_model, json::optional(skin_model_value)),
        json::field("backendBaseUrl", &A::backend_base_url));
}

// This compact text is what account_store seals with the data protector.
std::string device_secrets_to_json(const DeviceSecrets& secrets) {
    json::Value out = json::Value::object();
    out["accessToken"] = secrets.access_token;
    out["refreshToken"] = secrets.refresh_token;
    return json::to_compact(out);
}

// Both tokens are required; a payload missing either one fails.
Result<DeviceSecrets> device_secrets_from_json(std::string_view text) {
    VELMORA_TRY(json::Value root, json::parse_strict(text));
    using S = DeviceSecrets;
    return json::decode_record<S>(root, json::field("accessToken", &S::access_token),
                                  json::field("refreshToken", &S::refresh_token));
}

} // namespace velmora::auth
