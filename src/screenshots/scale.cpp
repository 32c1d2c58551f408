#include "screenshots/scale.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::screenshots {

namespace {

// The source pixels one output pixel reads, with their weights (summing to 1).
struct Tap {
    std::uint32_t first = 0;
    std::vector<float> weights;
};

std::vector<Tap> taps(std::uint32_t from, std::uint32_t to) {
    std::vector<Tap> out(to);
    double step = double(from) / double(to);
    for (std::uint32_t i = 0; i < to; ++i) {
        Tap& tap = out[i];
        if (step >= 1.0) {
            // Shrinking: the covered interval [i*step, (i+1)*step), each source pixel weighted by its overlap.
            double begin = i * step;
            double end = std::min(double(from), (i + 1) * step);
            auto first = static_cast<std::uint32_t>(std::floor(begin));
            auto last = std::min(from - 1, static_cast<std::uint32_t>(std::ceil(end) - 1));
            tap.first = first;
            for (std::uint32_t s = first; s <= last; ++s) {
                double overlap = std::min(end, double(s + 1)) - std::max(begin, double(s));
                tap.weights.push_back(static_cast<float>(std::max(0.0, overlap) / (end - begin)));
            }
        } else {
            // Growing: the output pixel's centre between its two nearest source centres.
            double centre = (i + 0.5) * step - 0.5;
            centre = std::clamp(centre, 0.0, double(from - 1));
            auto left = static_cast<std::uint32_t>(std::floor(centre));
            auto right = std::min(from - 1, left + 1);
            float t = static_cast<float>(centre - left);
            tap.first = left;
            tap.weights = right == left ? std::vector<float>{1.0f} : std::vector<float>{1.0f - t, t};
        }
    }
    return out;
}

std::uint8_t to_byte(float v) {
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l));
}

} // namespace

std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height) {
    double ratio = std::min(double(kPreviewWidth) / width, double(kPreviewHeight) / height);
    auto side = [ratio](std::uint32_t v) {
        return static_cast<std::uint32_t>(std::max(1.0, std::round(double(v) * ratio)));
    };
    return {side(width), side(height)};
}

Image scale_area(const Image& source, std::uint32_t width, std::uint32_t height) {
    const unsigned c = source.channels;
    auto across = taps(source.width, width);
    auto down = taps(source.height, height);

    // Rows first, into floats (source height x output width), then columns.
    std::vector<float> rows(std::size_t(source.height) * width * c);
    for (std::uint32_t y = 0; y < source.height; ++y) {
        const std::uint8_t* in = source.pixels.data() + std::size_t(y) * source.width * c;
        float* out = rows.data() + std::size_t(y) * width * c;
        for (std::uint32_t x = 0; x < width; ++x) {
            const Tap& tap = across[x];
            for (unsigned k = 0; k < c; ++k) {
                float sum = 0;
                for (std::size_t j = 0; j < tap.weights.size(); ++j)
                    sum += tap.weights[j] * in[(tap.first + j) * c + k];
                out[std::size_t(x) * c + k] = sum;
            }
        }
    }

    Image result;
    result.width = width;
    result.height = height;
    result.channels = c;
    result.pixels.resize(std::size_t(width) * height * c);
    std::vector<float> line(std::size_t(width) * c);
    for (std::uint32_t y = 0; y < height; ++y) {
        const Tap& tap = down[y];
        std::fill(line.begin(), line.end(), 0.0f);
        for (std::size_t j = 0; j < tap.weights.size(); ++j) {
            const float* in = rows.data() + (tap.first + j) * std::size_t(width) * c;
            for (std::size_t i = 0; i < line.size(); ++i)
                line[i] += tap.weights[j] * in[i];
        }
        std::uint8_t* out = result.pixels.data() + std::size_t(y) * width * c;
        for (std::size_t i = 0; i < line.size(); ++i)
            out[i] = to_byte(line[i]);
    }
    return result;
}

Image to_rgb(Image image) {
    if (image.channels == 3)
        return image;
    Image rgb;
    rgb.width = image.width;
    rgb.height = image.height;
    rgb.channels = 3;
    rgb.pixels.resize(image.pixels.size() * 3);
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        std::fill_n(rgb.pixels.begin() + std::ptrdiff_t(i * 3), 3, image.pixels[i]);
    return rgb;
}

} // namespace velmora::screenshots
