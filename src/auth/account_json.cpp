#include "auth/account_json.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace velmora::auth {

namespace {

json::Value optional_text(const std::optional<std::string>& value) {
    return value ? json::Value(*value) : json::Value(nullptr);
}

LauncherError field_error(std::string_view key, const LauncherError& error) {
    return LauncherError::json(fmt::format("{}: {}", key, error.message()));
}

Result<Uuid> uuid_field(const json::Value& object, std::string_view key) {
    VELMORA_TRY(std::string text, json::string_field(object, key));
    auto uuid = Uuid::parse(text);
    if (!uuid)
        return fail(LauncherError::json(fmt::format("{}: invalid UUID {}", key, debug_quote(text))));
    return *uuid;
}

Result<SkinModel> skin_model_value(const json::Value& value) {
    VELMORA_TRY(std::string text, json::as_string(value));
    if (text == "classic")
        return SkinModel::Classic;
    if (text == "slim")
        return SkinModel::Slim;
    return fail(LauncherError::json(fmt::format("unknown variant `{}`, expected one of `classic`, `slim`", text)));
}

Result<StoredServer> server_from_json(const json::Value& value) {
    VELMORA_TRY_VOID(json::expect_object(value));
    StoredServer server;
    VELMORA_TRY(server.slug, json::string_field(value, "slug"));
    VELMORA_TRY(server.title, json::string_field(value, "title"));
    VELMORA_TRY(server.address, json::string_field(value, "address"));
    VELMORA_TRY(server.primary, json::defaulted_field(value, "primary", false, json::as_bool));
    return server;
}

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

std::string_view skin_model_name(SkinModel model) {
    return model == SkinModel::Slim ? "slim" : "classic";
}

SkinModel skin_model_from_site(std::string_view text) {
    return text::eq_ignore_ascii_case(text, "slim") ? SkinModel::Slim : SkinModel::Classic;
}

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
    out["discordId"] = optional_text(a.discord_id);
    out["discordUsername"] = optional_text(a.discord_username);
    out["discordGlobalName"] = optional_text(a.discord_global_name);
    out["discordAvatar"] = optional_text(a.discord_avatar);
    out["role"] = optional_text(a.role);
    out["status"] = optional_text(a.status);
    out["hasGamePass"] = a.has_game_pass;
    out["canJoin"] = a.can_join ? json::Value(*a.can_join) : json::Value(nullptr);
    out["canChangeUsernameOnce"] = a.can_change_username_once;
    out["activeSkinUrl"] = optional_text(a.active_skin_url);
    out["activeSkinModel"] =
        a.active_skin_model ? json::Value(std::string(skin_model_name(*a.active_skin_model))) : json::Value(nullptr);
    out["backendBaseUrl"] = a.backend_base_url;
    return out;
}

Result<Account> account_from_json(std::string_view text) {
    VELMORA_TRY(json::Value root, json::parse_strict(text));
    VELMORA_TRY_VOID(json::expect_object(root));
    Account a;
    VELMORA_TRY(a.identifier, uuid_field(root, "identifier"));
    VELMORA_TRY(a.username, json::string_field(root, "username"));
    VELMORA_TRY(a.uuid, uuid_field(root, "uuid"));
    VELMORA_TRY(a.access_token, json::string_field(root, "accessToken"));
    VELMORA_TRY(a.client_token, json::string_field(root, "clientToken"));
    VELMORA_TRY(a.web_token, json::string_field(root, "webToken"));
    VELMORA_TRY(a.refresh_token, json::defaulted_field(root, "refreshToken", std::string(), json::as_string));
    VELMORA_TRY(a.web_token_expires_at,
                json::defaulted_field(root, "webTokenExpiresAt", std::int64_t{0}, json::as_i64));
    VELMORA_TRY(a.token_type, json::string_field(root, "tokenType"));
    VELMORA_TRY(a.user_id, json::string_field(root, "userId"));
    VELMORA_TRY(a.servers, json::defaulted_field(root, "servers", std::vector<StoredServer>{}, servers_value));
    VELMORA_TRY(a.discord_id, json::optional_string_field(root, "discordId"));
    VELMORA_TRY(a.discord_username, json::optional_string_field(root, "discordUsername"));
    VELMORA_TRY(a.discord_global_name, json::optional_string_field(root, "discordGlobalName"));
    VELMORA_TRY(a.discord_avatar, json::optional_string_field(root, "discordAvatar"));
    VELMORA_TRY(a.role, json::optional_string_field(root, "role"));
    VELMORA_TRY(a.status, json::optional_string_field(root, "status"));
    VELMORA_TRY(a.has_game_pass, json::defaulted_field(root, "hasGamePass", false, json::as_bool));
    VELMORA_TRY(a.can_join, json::optional_bool_field(root, "canJoin"));
    VELMORA_TRY(a.can_change_username_once, json::bool_field(root, "canChangeUsernameOnce"));
    VELMORA_TRY(a.active_skin_url, json::optional_string_field(root, "activeSkinUrl"));
    const json::Value* model = json::find(root, "activeSkinModel");
    if (model != nullptr && !model->is_null()) {
        auto parsed = skin_model_value(*model);
        if (!parsed)
            return fail(field_error("activeSkinModel", parsed.error()));
        a.active_skin_model = *parsed;
    }
    VELMORA_TRY(a.backend_base_url, json::string_field(root, "backendBaseUrl"));
    return a;
}

std::string device_secrets_to_json(const DeviceSecrets& secrets) {
    json::Value out = json::Value::object();
    out["accessToken"] = secrets.access_token;
    out["refreshToken"] = secrets.refresh_token;
    return json::to_compact(out);
}

Result<DeviceSecrets> device_secrets_from_json(std::string_view text) {
    VELMORA_TRY(json::Value root, json::parse_strict(text));
    VELMORA_TRY_VOID(json::expect_object(root));
    DeviceSecrets secrets;
    VELMORA_TRY(secrets.access_token, json::string_field(root, "accessToken"));
    VELMORA_TRY(secrets.refresh_token, json::string_field(root, "refreshToken"));
    return secrets;
}

} // namespace velmora::auth
