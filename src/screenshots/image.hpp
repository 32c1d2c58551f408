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

// Pictures whose decoder must hold every pixel at once (an interlaced PNG, a JPEG of several scans, a WebP) are
// refused past this, so that a preview's memory does not follow the size a file declares.
inline constexpr std::uint64_t kWholePictureLimitBytes = 64ull * 1024 * 1024;
// What libjpeg may use beside a picture's coefficients (its row and block buffers, a few MCU rows of the widest
// picture within the bound).
inline constexpr std::uint64_t kJpegWorkingRoomBytes = 16ull * 1024 * 1024;

// A WebP is read whole before it is decoded. Even lossless, it stores a pixel in at most about four bytes, so a file
// past twice the whole-picture bound holds no picture a preview may decode: it is refused from its size, unread.
inline constexpr std::uint64_t kWebPFileLimitBytes = 2 * kWholePictureLimitBytes;

// Every scan of a JPEG passes over the whole picture, and a file can repeat scans at a few bytes each: a preview
// decodes at most this many (encoders write about ten) and takes a file with more for a broken image.
inline constexpr int kJpegScanLimit = 100;

// Receives a decoded picture row by row, top to bottom.
class RowSink {
public:
    virtual ~RowSink() = default;
    // Once, before the first row: the picture's size and channels (1 grey, 3 RGB).
    virtual void begin(std::uint32_t width, std::uint32_t height, unsigned channels) = 0;
    // `width` x `channels` bytes.
    virtual void row(const std::uint8_t* pixels) = 0;
};

// Decodes the file as `format` into `sink` with the same conversions and limits as decode_image, holding only a
// few rows where the format allows it. The error is the decoder's own message.
Status decode_rows(const std::filesystem::path& path, ImageFormat format, RowSink& sink,
                   std::uint64_t limit_bytes = kDecodeLimitBytes);

// Decodes the whole file as `format` (the content is not sniffed). Alpha is dropped without blending, 16-bit samples
// are scaled to 8 bits, palettes and low bit depths are expanded. The error is the decoder's own message.
Result<Image> decode_image(const std::filesystem::path& path, ImageFormat format,
                           std::uint64_t limit_bytes = kDecodeLimitBytes);

// The decoder's message when `width` x `height` pixels of `bytes_per_pixel` pass the limit, else empty.
std::string decode_limit_error(std::uint64_t width, std::uint64_t height, std::uint64_t bytes_per_pixel,
                               std::uint64_t limit_bytes);

} // namespace velmora::screenshots
