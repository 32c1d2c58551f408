#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velmora::launch {

// Splits at runs of Unicode white space; no quoting.
std::vector<std::string> split_at_white_space(std::string_view text);

// The player's JVM options: split at white space outside '"' or '\'' quotes; quotes are dropped.
std::vector<std::string> split_jvm_args(std::string_view text);

} // namespace velmora::launch
