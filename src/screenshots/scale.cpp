/*
 * Resamples pictures by area averaging along a side that shrinks and by linear blending along a
 * side that grows, either whole (scale_area) or row by row as a decoder delivers them (RowScaler).
 * taps precomputes, for each output column and row, which source pixels it reads and with what
 * weights. RowScaler::row scales each arriving row across into floats, keeps it while a pending
 * output row still needs it, and writes output rows as soon as all their source rows are in. begin
 * must come before any row, and take only after the last row.
 */
#include "screenshots/scale.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace velmora::screenshots {

namespace {

using Tap = ScaleTap;

// For 5 source pixels to 2, step is 2.5: output 0 reads sources 0..2 with weights 0.4, 0.4, 0.2,
// and output 1 reads 2..4 with 0.2, 0.4, 0.4. For 2 to 4 the centres are -0.25 (clamped to 0),
// 0.25, 0.75 and 1.25 (clamped to 1), giving {1, 0}, {0.75, 0.25}, {0.25, 0.75} and {1}.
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
            // ceil(end) - 1 is the last pixel the interval touches; the min keeps rounding from
            // reaching past the source's end.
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
    // lround rounds halves away from zero, and the clamp absorbs float sums that drift just
    // outside 0..255.
    return static_cast<std::uint8_t>(std::clamp(std::lround(v), 0l, 255l));
}

} // namespace

// 1920 x 1080 gives a ratio of 1/3 and 640 x 360; 1000 x 1000 gives 0.36 and 360 x 360; 4000 x 10
// gives 0.16 and 640 x 2, since 1.6 rounds up.
std::pair<std::uint32_t, std::uint32_t> thumbnail_size(std::uint32_t width, std::uint32_t height) {
    double ratio = std::min(double(kPreviewWidth) / width, double(kPreviewHeight) / height);
    auto side = [ratio](std::uint32_t v) {
        return static_cast<std::uint32_t>(std::max(1.0, std::round(double(v) * ratio)));
    };
    return {side(width), side(height)};
}

void RowScaler::begin(std::uint32_t width, std::uint32_t height, unsigned channels) {
    auto [out_width, out_height] = size_.value_or(thumbnail_size(width, height));
    channels_ = channels;
    source_width_ = width;
    across_ = taps(width, out_width);
    down_ = taps(height, out_height);
    out_.width = out_width;
    out_.height = out_height;
    out_.channels = channels;
    out_.pixels.assign(std::size_t(out_width) * out_height * channels, 0);
    line_.assign(std::size_t(out_width) * channels, 0.0f);
}

void RowScaler::row(const std::uint8_t* in) {
    const unsigned c = channels_;
    const std::uint32_t width = out_.width;
    // Across first, into floats.
    std::vector<float> scaled;
    // Reuses a buffer released by an earlier call instead of allocating one for every row.
    if (!spare_.empty()) {
        scaled = std::move(spare_.back());
        spare_.pop_back();
    }
    scaled.resize(std::size_t(width) * c);
    for (std::uint32_t x = 0; x < width; ++x) {
        const Tap& tap = across_[x];
        for (unsigned k = 0; k < c; ++k) {
            float sum = 0;
            for (std::size_t j = 0; j < tap.weights.size(); ++j)
                sum += tap.weights[j] * in[(tap.first + j) * c + k];
            scaled[std::size_t(x) * c + k] = sum;
        }
    }
    kept_.push_back(std::move(scaled));
    ++arrived_;

    // Then down, for every output row whose source rows have all arrived.
    for (; done_ < out_.height && down_[done_].first + down_[done_].weights.size() <= arrived_; ++done_) {
        // An output row is written once its last source row, first + weights.size() - 1, has
        // arrived. Growing can write several output rows for one source row; shrinking writes none
        // for some.
        const Tap& tap = down_[done_];
        std::fill(line_.begin(), line_.end(), 0.0f);
        for (std::size_t j = 0; j < tap.weights.size(); ++j) {
            // kept_ begins at source row kept_first_, so subtracting it finds source row first +
            // j.
            const float* rows = kept_[tap.first + j - kept_first_].data();
            for (std::size_t i = 0; i < line_.size(); ++i)
                line_[i] += tap.weights[j] * rows[i];
        }
        std::uint8_t* out = out_.pixels.data() + std::size_t(done_) * width * c;
        for (std::size_t i = 0; i < line_.size(); ++i)
            out[i] = to_byte(line_[i]);
    }
    // Rows no later output row reads.
    while (!kept_.empty() && (done_ == out_.height || kept_first_ < down_[done_].first)) {
        // Tap firsts never decrease, so rows before the next output row's first are never read
        // again. For 5 rows to 2, output row 0 is written when row 2 arrives; then rows 0 and 1
        // move to spare_, and row 2 stays for output row 1.
        spare_.push_back(std::move(kept_.front()));
        kept_.pop_front();
        ++kept_first_;
    }
}

Image scale_area(const Image& source, std::uint32_t width, std::uint32_t height) {
    RowScaler scaler(width, height);
    scaler.begin(source.width, source.height, source.channels);
    const std::size_t row_bytes = std::size_t(source.width) * source.channels;
    for (std::uint32_t y = 0; y < source.height; ++y)
        scaler.row(source.pixels.data() + y * row_bytes);
    return scaler.take();
}

// Any channel count other than 3 is read as one byte per pixel, and each byte is copied into R, G
// and B.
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
