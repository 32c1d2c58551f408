#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::launch {

// Splits at runs of Unicode white space; no quoting.
std::vector<std::string> split_at_white_space(std::string_view text);

} // namespace velmora::launch
