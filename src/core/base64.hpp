#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::base64 {

// Standard alphabet with "=" padding.
std::string encode(std::string_view bytes);
// Strict: wrong padding, stray characters or white space give nullopt.
std::optional<std::string> decode(std::string_view text);

// URL-safe alphabet without padding.
std::string encode_url(std::string_view bytes);
std::optional<std::string> decode_url(std::string_view text);

} // namespace velmora::base64
