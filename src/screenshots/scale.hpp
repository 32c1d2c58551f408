#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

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

// The source pixels one output pixel reads along one side, with their weights (summing to 1).
struct ScaleTap {
    std::uint32_t first = 0;
    std::vector<float> weights;
};

// scale_area as the rows arrive: only the rows that an output row still needs are kept (already scaled across), so
// the memory follows the output and not the source. The same arithmetic as scale_area, pixel for pixel.
class RowScaler : public RowSink {
public:
    // To the preview size (thumbnail_size) of whatever picture arrives.
    RowScaler() = default;
    RowScaler(std::uint32_t width, std::uint32_t height) : size_(std::pair(width, height)) {}

    void begin(std::uint32_t width, std::uint32_t height, unsigned channels) override;
    void row(const std::uint8_t* pixels) override;
    // The scaled picture, once every row has arrived.
    Image take() { return std::move(out_); }

private:
    std::optional<std::pair<std::uint32_t, std::uint32_t>> size_;
    unsigned channels_ = 3;
    std::uint32_t source_width_ = 0;
    std::vector<ScaleTap> across_, down_;
    std::deque<std::vector<float>> kept_; // scaled across: source rows kept_first_, kept_first_ + 1, ...
    std::vector<std::vector<float>> spare_;
    std::uint32_t kept_first_ = 0;
    std::uint32_t arrived_ = 0;
    std::uint32_t done_ = 0; // output rows written
    std::vector<float> line_;
    Image out_;
};

// Grey repeated into three channels; RGB unchanged.
Image to_rgb(Image image);

} // namespace velmora::screenshots
