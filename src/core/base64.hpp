#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::base64 {

// Standard alphabet with "=" padding.
std::string encode(std::string_view bytes);
// The same text appended to `out`, several times faster and with no copy of its own, for bytes that are no secret
// (files of many MB): its table lookups depend on the bytes, where encode() runs in constant time.
void append_encoded(std::string& out, std::string_view bytes);
// The length of the standard encoding of `size` bytes.
constexpr std::size_t encoded_size(std::size_t size) {
    return (size + 2) / 3 * 4;
}
// Strict: wrong padding, stray characters or white space give nullopt.
std::optional<std::string> decode(std::string_view text);

// URL-safe alphabet without padding.
std::string encode_url(std::string_view bytes);
std::optional<std::string> decode_url(std::string_view text);

} // namespace velmora::base64
