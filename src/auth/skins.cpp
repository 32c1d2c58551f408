#include "auth/skins.hpp"

#include <fmt/format.h>
#include <functional>
#include <memory>
#include <mutex>

#include "auth/account_store.hpp"
#include "auth/session.hpp"
#include "core/base64.hpp"
#include "net/backend.hpp"

namespace velmora::auth {

namespace {

// A skin is a 64 x 64 or 64 x 32 PNG; a texture of more bytes than this is no skin (even with a colour profile and
// text chunks) and is never uploaded.
constexpr std::size_t kSkinTextureLimitBytes = std::size_t{1} << 20;
constexpr std::string_view kDataPrefix = "data:";
constexpr std::string_view kBase64Marker = ";base64,";

std::uint32_t big_endian_at(std::string_view bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// The texture as the interface sends it: a base64 data address of a PNG whose image header says 64 x 64 or 64 x 32, of
// a bounded size. Checked before anything is sent, with the interface's own words.
Status check_skin_texture(std::string_view texture) {
    const auto invalid = [] { return fail(LauncherError::backend("Invalid skin texture. Use a 64x64 or 64x32 PNG.")); };
    // Whatever media type the file was read with (a "skin.png" the system calls something else): the bytes decide.
    const std::size_t comma = texture.find(',');
    if (!texture.starts_with(kDataPrefix) || comma == std::string_view::npos ||
        !texture.substr(0, comma + 1).ends_with(kBase64Marker))
        return invalid();
    const std::string_view encoded = texture.substr(comma + 1);
    if (encoded.size() / 4 * 3 > kSkinTextureLimitBytes)
        return invalid();
    // The signature and the IHDR chunk's length, type, width and height: the first 24 bytes.
    const auto head = base64::decode(encoded.substr(0, 32));
    if (!head || head->size() < 24 || !head->starts_with("\x89PNG\r\n\x1a\n") || head->substr(12, 4) != "IHDR")
        return invalid();
    const std::uint32_t width = big_endian_at(*head, 16);
    const std::uint32_t height = big_endian_at(*head, 20);
    if (width != 64 || (height != 64 && height != 32))
        return invalid();
    return {};
}

using Action = std::function<Status(std::string_view bearer)>;

Result<LauncherLibrarySkin> decode_library_skin(const json::Value& v) {
    using S = LauncherLibrarySkin;
    return json::decode_record<S>(v, json::field("id", &S::id), json::field("name", &S::name),
                                  json::field("url", &S::url), json::field("model", &S::model),
                                  json::field("active", &S::active, json::or_default(false)));
}

Result<LauncherPresetSkin> decode_preset_skin(const json::Value& v) {
    using S = LauncherPresetSkin;
    return json::decode_record<S>(v, json::field("id", &S::id), json::field("name", &S::name),
                                  json::field("nameKey", &S::name_key), json::field("url", &S::url),
                                  json::field("model", &S::model),
                                  json::field("active", &S::active, json::or_default(false)));
}

template <class T, class F> Result<std::vector<T>> decode_list(const json::Value& v, std::string_view key, F decode) {
    std::vector<T> out;
    auto checked = json::expect_array(v);
    if (!checked)
        return fail(LauncherError::json(fmt::format("{}: {}", key, checked.error().message())));
    for (const auto& item : v) {
        auto decoded = decode(item);
        if (!decoded)
            return fail(LauncherError::json(fmt::format("{}: {}", key, decoded.error().message())));
        out.push_back(std::move(*decoded));
    }
    return out;
}

// Activation replies carry nothing: an empty body or null.
Status expect_null_reply(const json::Value& reply) {
    if (!reply.is_null())
        return fail(LauncherError::json(fmt::format("invalid type: {}, expected unit", json::describe(reply))));
    return {};
}

// An id that is empty, "." or ".." would name the collection or its parent once it is put into the path.
Status check_skin_id(std::string_view id) {
    if (id.empty() || id == "." || id == "..")
        return fail(LauncherError::backend("Invalid skin id."));
    return {};
}

Result<json::Value> skin_command(const SessionContext& session, bool apply_active, const Action& action) {
    std::lock_guard held(session.session_lock);
    state::AccountSlot slot = session.accounts.cell.snapshot();
    std::optional<Account>& account = slot.account;
    const std::uint64_t generation = slot.sign_in_generation;
    if (!account)
        return fail(LauncherError::auth("Connect a Thornvale account first."));
    // A pair the site issues on the way is kept even when a later step fails: the old one is retired.
    Account refreshed = std::move(*account);
    VELMORA_TRY_VOID(
        ensure_session(session.client, refreshed, session.clock, store_renewed_tokens(session.accounts, generation)));
    if (action)
        VELMORA_TRY_VOID(action(refreshed.web_token));
    VELMORA_TRY(LauncherSkinLibraryEnvelope library, fetch_skin_library(session.client, refreshed.web_token));
    if (apply_active)
        apply_active_skin(refreshed, library);
    VELMORA_TRY(bool stored, store_account(session.accounts, generation, std::move(refreshed)));
    if (!stored)
        return fail(LauncherError::auth("The account changed during the request."));
    return build_skin_entries(library);
}

} // namespace

Result<LauncherSkinLibraryEnvelope> decode_skin_library(const json::Value& v) {
    VELMORA_TRY(const json::Value* skins, json::require(v, "skins"));
    LauncherSkinLibraryEnvelope library;
    VELMORA_TRY(library.skins, decode_list<LauncherLibrarySkin>(*skins, "skins", decode_library_skin));
    if (const json::Value* presets = json::find(v, "presets")) {
        VELMORA_TRY(library.presets, decode_list<LauncherPresetSkin>(*presets, "presets", decode_preset_skin));
    }
    return library;
}

Result<LauncherLibrarySkin> decode_upload_envelope(const json::Value& v) {
    return json::required(decode_library_skin)(v, "skin");
}

Result<LauncherSkinLibraryEnvelope> fetch_skin_library(const net::HttpClient& client, std::string_view bearer) {
    VELMORA_TRY(json::Value reply, net::get_json(client, "/api/v1/launcher/skins", bearer));
    return decode_skin_library(reply);
}

void apply_active_skin(Account& account, const LauncherSkinLibraryEnvelope& library) {
    account.active_skin_url.reset();
    account.active_skin_model.reset();
    for (const auto& skin : library.skins)
        if (skin.active) {
            account.active_skin_url = skin.url;
            account.active_skin_model = skin_model_from_site(skin.model);
            return;
        }
    for (const auto& preset : library.presets)
        if (preset.active) {
            account.active_skin_url = preset.url;
            account.active_skin_model = skin_model_from_site(preset.model);
            return;
        }
}

json::Value build_skin_entries(const LauncherSkinLibraryEnvelope& library) {
    json::Value out = json::Value::array();
    auto entry = [](std::string id, const std::string& name, json::Value name_key, const std::string& url,
                    const std::string& model, std::string_view source, bool equipped) {
        json::Value e = json::Value::object();
        e["id"] = std::move(id);
        e["name"] = name;
        e["nameKey"] = std::move(name_key);
        e["textureUrl"] = url;
        e["model"] = std::string(skin_model_name(skin_model_from_site(model)));
        e["source"] = std::string(source);
        e["equipped"] = equipped;
        return e;
    };
    for (const auto& s : library.skins)
        out.push_back(entry(s.id, s.name, nullptr, s.url, s.model, "account", s.active));
    for (const auto& p : library.presets)
        out.push_back(entry(std::string(preset_prefix) + p.id, p.name, p.name_key, p.url, p.model, "preset", p.active));
    return out;
}

Result<json::Value> list_skins(const SessionContext& session) {
    return skin_command(session, false, {});
}

Result<json::Value> import_skin(const SessionContext& session, const std::string& name, const std::string& texture,
                                const std::string& model) {
    VELMORA_TRY_VOID(check_skin_texture(texture));
    return skin_command(session, false, [&](std::string_view bearer) -> Status {
        json::Value body = json::Value::object();
        body["name"] = name;
        body["model"] = model;
        body["texture"] = texture;
        VELMORA_TRY(json::Value reply, net::post_json(session.client, "/api/v1/launcher/skins", bearer, body));
        VELMORA_TRY_VOID(decode_upload_envelope(reply));
        return {};
    });
}

Result<json::Value> equip_skin(const SessionContext& session, const std::string& id) {
    std::string path;
    if (id.starts_with(preset_prefix)) {
        std::string_view preset = std::string_view(id).substr(preset_prefix.size());
        VELMORA_TRY_VOID(check_skin_id(preset));
        path = "/api/v1/launcher/skin-presets/" + net::escape_path_segment(preset) + "/activate";
    } else {
        VELMORA_TRY_VOID(check_skin_id(id));
        path = "/api/v1/launcher/skins/" + net::escape_path_segment(id) + "/activate";
    }
    return skin_command(session, true, [&](std::string_view bearer) -> Status {
        VELMORA_TRY(json::Value reply, net::post_json(session.client, path, bearer, std::nullopt));
        return expect_null_reply(reply);
    });
}

Result<json::Value> delete_skin(const SessionContext& session, const std::string& id) {
    if (id.starts_with(preset_prefix))
        return fail(LauncherError::backend("Built-in presets cannot be deleted."));
    VELMORA_TRY_VOID(check_skin_id(id));
    std::string path = "/api/v1/launcher/skins/" + net::escape_path_segment(id);
    return skin_command(session, true,
                        [&](std::string_view bearer) { return net::delete_request(session.client, path, bearer); });
}

} // namespace velmora::auth
