#pragma once

#include <cstdint>
#include <utility>

#include "screenshots/image.hpp"

namespace velmora::screenshots {

inline constexpr std::uint32_t kPreviewWidth = 640;
inline constexpr std::uint32_t kPreviewHeight = 360;

// ratio = min(640 / w, 360 / h); each side max(1, round(side x ratio)), halves away from zero. Smaller images are
// enlarged by the same rule.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height);

// Area averaging: each output pixel is the mean of the source area it covers; along a side that grows, output
// pixels blend the two nearest source pixels by their position. Same channel count as the source.
Image scale_area(const Image& source, std::uint32_t width, std::uint32_t height);

// Grey repeated into three channels; RGB unchanged.
Image to_rgb(Image image);

} // namespace velmora::screenshots
