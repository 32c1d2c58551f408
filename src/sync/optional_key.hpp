#pragma once

#include <string>
#include <string_view>

namespace velmora::sync {

// Full Unicode lower-casing (locale-independent, with the context rules such as the final sigma).
std::string unicode_lowercase(std::string_view utf8);

// The optional-key form: Unicode white space trimmed at both ends, then lower-cased by Unicode rules.
std::string optional_key(std::string_view raw);

} // namespace velmora::sync
