/*
 * Answers asset-scheme requests from the embedded table. resolve_asset drops any query or
 * fragment, turns an empty path or "/" into "/index.html", binary-searches the table, and returns
 * the file's bytes with a type from mime_type_for, or a 404 with a fixed text body.
 */
#include "shell/assets.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.hpp"

namespace velmora::shell {

namespace {

// Static storage, so the 404 body's span stays valid after resolve_asset returns.
constexpr std::string_view kNotFound = "Not Found";

} // namespace

std::string_view mime_type_for(std::string_view path) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 19> types{{
        {".html", "text/html"},
        {".js", "text/javascript"},
        {".mjs", "text/javascript"},
        {".css", "text/css"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".txt", "text/plain"},
        {".wasm", "application/wasm"},
        {".webmanifest", "application/manifest+json"},
    }};
    // Only the part after the last slash is searched for a dot, so "/a.b/file" has no extension;
    // "/assets/app.min.JS" yields ".JS", which matches ".js".
    auto slash = path.rfind('/');
    auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    auto dot = name.rfind('.');
    if (dot == std::string_view::npos)
        return "application/octet-stream";
    auto ext = name.substr(dot);
    for (const auto& [suffix, type] : types)
        if (text::eq_ignore_ascii_case(ext, suffix))
            return type;
    return "application/octet-stream";
}

AssetResponse resolve_asset(std::span<const EmbeddedAsset> table, std::string_view path) {
    if (auto cut = path.find_first_of("?#"); cut != std::string_view::npos)
        path = path.substr(0, cut);
    if (path.empty() || path == "/")
        path = "/index.html";
    // lower_bound needs the table sorted by the same byte-wise path order, or existing files come
    // back as 404.
    auto it = std::lower_bound(table.begin(), table.end(), path,
                               [](const EmbeddedAsset& a, std::string_view p) { return a.path < p; });
    if (it == table.end() || it->path != path)
        return AssetResponse{404, "text/plain",
                             std::span(reinterpret_cast<const unsigned char*>(kNotFound.data()), kNotFound.size())};
    // The body points into the table's own bytes; nothing is copied.
    return AssetResponse{200, mime_type_for(path), std::span(it->data, it->size)};
}

} // namespace velmora::shell
