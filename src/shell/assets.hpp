#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "shell/embedded_assets.hpp"

namespace velmora::shell {

// What the asset scheme answers for one request path.
struct AssetResponse {
    int status = 404;
    std::string_view mime_type = "text/plain";
    std::span<const unsigned char> body;
};

// The MIME type for a file name by its extension; "application/octet-stream" when unknown.
std::string_view mime_type_for(std::string_view path);

// Looks `path` up in `table` (sorted by path). "/" is the entry document; a query or fragment is ignored. Anything not
// in the table is a 404.
AssetResponse resolve_asset(std::span<const EmbeddedAsset> table, std::string_view path);

} // namespace velmora::shell
