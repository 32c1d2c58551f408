#pragma once

#include <string>

#include "core/error.hpp"
#include "screenshots/image.hpp"

namespace velmora::screenshots {

inline constexpr int kPreviewQuality = 82;

// Baseline JPEG with a JFIF header: Annex K tables scaled to (entry x (200 - 2 x quality) + 50) / 100 and clamped
// to 1..255, every component sampled 1 x 1, the standard Huffman tables. `image` must be RGB. A side of 0 or of
// 65536 or more is refused; the error is the encoder's message.
Result<std::string> encode_jpeg(const Image& image, int quality = kPreviewQuality);

} // namespace velmora::screenshots
