#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "auth/account.hpp"
#include "auth/session.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

namespace velmora::auth {

// Marks a built-in preset in a skin id.
inline constexpr std::string_view preset_prefix = "preset:";

struct LauncherLibrarySkin {
    std::string id;
    std::string name;
    std::string url;
    std::string model;
    bool active = false;
};

struct LauncherPresetSkin {
    std::string id;
    std::string name;
    std::string name_key;
    std::string url;
    std::string model;
    bool active = false;
};

struct LauncherSkinLibraryEnvelope {
    std::vector<LauncherLibrarySkin> skins;
    std::vector<LauncherPresetSkin> presets;
};

Result<LauncherSkinLibraryEnvelope> decode_skin_library(const json::Value& value);
Result<LauncherLibrarySkin> decode_upload_envelope(const json::Value& value);

Result<LauncherSkinLibraryEnvelope> fetch_skin_library(const net::HttpClient& client, std::string_view bearer);
// Active skin from the first active uploaded skin, else the first active preset, else none.
void apply_active_skin(Account& account, const LauncherSkinLibraryEnvelope& library);
// Uploaded skins in order, then presets, as the interface's SkinEntry records.
json::Value build_skin_entries(const LauncherSkinLibraryEnvelope& library);

// The skin commands: each runs under session_lock on a refreshed session and answers the fresh library.
Result<json::Value> list_skins(const SessionContext& session);
Result<json::Value> import_skin(const SessionContext& session, const std::string& name, const std::string& texture,
                                const std::string& model);
Result<json::Value> equip_skin(const SessionContext& session, const std::string& id);
Result<json::Value> delete_skin(const SessionContext& session, const std::string& id);

} // namespace velmora::auth
