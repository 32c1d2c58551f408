#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/error.hpp"

namespace velmora::screenshots {

// 8-bit pixels, rows top to bottom without padding: 1 channel (grey) or 3 (RGB).
struct Image {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    unsigned channels = 3;
    std::vector<std::uint8_t> pixels;
};

enum class ImageFormat { Png, Jpeg, WebP };

// Decoding refuses an image whose pixels, in the file's own sample format, would need more than this.
inline constexpr std::uint64_t kDecodeLimitBytes = 512ull * 1024 * 1024;

// Decodes the whole file as `format` (the content is not sniffed). Alpha is dropped without blending, 16-bit samples
// are scaled to 8 bits, palettes and low bit depths are expanded. The error is the decoder's own message.
Result<Image> decode_image(const std::filesystem::path& path, ImageFormat format,
                           std::uint64_t limit_bytes = kDecodeLimitBytes);

// The decoder's message when `width` x `height` pixels of `bytes_per_pixel` pass the limit, else empty.
std::string decode_limit_error(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                               std::uint64_t limit_bytes);

} // namespace velmora::screenshots
