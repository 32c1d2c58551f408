#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::launch {

// Decodes the code point at `pos` of valid UTF-8 and advances `pos` past it (a stray byte counts as itself).
char32_t next_code_point(std::string_view text, std::size_t& pos);

// Splits at runs of Unicode white space; no quoting.
std::vector<std::string> split_at_white_space(std::string_view text);

} // namespace velmora::launch
