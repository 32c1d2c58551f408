#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::net {
class HttpClient;
}

namespace velmora::backend {

// What the mods page shows of a project of the mod-metadata service (Modrinth).
struct ModMetadata {
    std::optional<std::string> title;
    std::optional<std::string> description;
    std::optional<std::string> icon_url; // never the empty text

    friend bool operator==(const ModMetadata&, const ModMetadata&) = default;
};

// mod-metadata.json: id -> metadata, or none where the lookup failed (it is not repeated).
using ModMetadataCache = std::map<std::string, std::optional<ModMetadata>>;

// An object of ids; each value null or an object whose three keys are texts, null or absent. The texts get the bounds
// of fetch_mod_metadata.
Result<ModMetadataCache> parse_mod_metadata_cache(std::string_view text);
// Compact, with "icon_url" as the service names it.
std::string serialize_mod_metadata_cache(const ModMetadataCache& cache);

// The service's project answer: an object whose "title", "description" and "icon_url" are texts, null or absent;
// an empty icon address is none.
Result<ModMetadata> read_mod_project(const json::Value& answer);

// "<base>/project/<id>" with the id percent-encoded as one path segment; none for "." and ".." and for an id
// holding a control character.
std::optional<std::string> mod_project_url(std::string_view api_base_url, std::string_view id);

// GET of the project without authorisation. Any failure (no request possible, transport, status outside 2xx, a body
// that is not a project object) gives none. The title is cut to 256 characters, the description to 2048; an icon
// address longer than 2048 bytes is dropped.
std::optional<ModMetadata> fetch_mod_metadata(const net::HttpClient& client, std::string_view api_base_url,
                                              std::string_view id);

} // namespace velmora::backend
