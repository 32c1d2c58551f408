#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace velmora::shell {

// One file of the built interface, under its absolute path ("/index.html", "/assets/...").
struct EmbeddedAsset {
    std::string_view path;
    const unsigned char* data;
    std::size_t size;
};

// The table generated from ui/dist at build time (the built-in fallback page when the interface was not built),
// sorted by path.
std::span<const EmbeddedAsset> embedded_assets();
// True when the table is the built-in fallback page rather than the interface.
bool embedded_assets_are_fallback();

} // namespace velmora::shell
