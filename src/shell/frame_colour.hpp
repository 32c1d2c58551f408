#pragma once

#include <gdk/gdk.h>

namespace velmora::shell {

// The frame's opaque background (surface-deep): under the page and behind the window, so even a frame the page has
// not painted yet matches it.
inline constexpr GdkRGBA kFrameColour{0x13 / 255.0, 0x13 / 255.0, 0x15 / 255.0, 1.0};
inline constexpr const char* kFrameColourCss = "window { background-color: #131315; }";

} // namespace velmora::shell
