#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/mod_metadata.hpp"
#include "backend/modpack_manifest.hpp"
#include "core/json.hpp"

namespace velmora::net {
class HttpClient;
}

namespace velmora::sync {

// One optional mod of the mods page.
struct OptionalMod {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> icon_url;
    bool enabled = true;
    std::uint64_t size_bytes = 0;

    friend bool operator==(const OptionalMod&, const OptionalMod&) = default;
};

// The compact array the interface reads (`version` always null).
json::Value optional_mods_to_json(const std::vector<OptionalMod>& mods);

// A file name made readable: every trailing ".jar" removed (case kept), "_" and "-" turned into spaces.
std::string readable_mod_name(std::string_view file_name);

inline constexpr std::string_view kModMetadataFile = "mod-metadata.json";

struct ModListSources {
    std::filesystem::path game_data; // disabled-mods.txt
    std::filesystem::path cache;     // mod-metadata.json
    const net::HttpClient* client = nullptr;
    std::string api_base_url; // the mod-metadata service
};

// One entry per manifest file with a non-blank optional key, in manifest order. Ids not in the metadata cache are
// looked up one after the other and the cache is written back (failures to write it are ignored).
std::vector<OptionalMod> list_optional_mods(const backend::ModpackManifest& manifest, const ModListSources& sources);

} // namespace velmora::sync
