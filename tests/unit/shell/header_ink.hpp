#pragma once

#include <algorithm>
#include <cstdlib>

#include "xprobe.hpp"

namespace velmora::test {

// The launcher's header band, at scale 1.
inline constexpr int kHeaderHeight = 64;

// The header's labels and icons right of the brand: light, nearly grey pixels. The veiled header (the brand reveal's
// first paint) shows only the backdrop art through it, which has none; the brand mark (grey quarters) is left out,
// as it lands there before the rest of the header comes back. Above 400 once the reveal is over and the header shows.
inline int header_ink(const xprobe::Image& image, int scale = 1) {
    int count = 0;
    for (int y = 0; y < std::min(kHeaderHeight * scale, image.height); ++y)
        for (int x = 140 * scale; x < image.width; ++x) {
            const auto* p = image.at(x, y);
            if (p[0] > 140 && p[1] > 140 && p[2] > 128 && std::abs(p[0] - p[2]) < 30)
                ++count;
        }
    return count;
}

} // namespace velmora::test
