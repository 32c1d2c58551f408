#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::backend {

// Counts and sizes that sites send as integers, floats or texts: a non-negative integer that fits; a float cut
// toward zero and capped at the maximum; a text of optional "+" and digits (white space around it allowed).
// Errors are `Json`; the expected-value text is "a number, or a string holding one".
Result<std::uint64_t> flexible_u64(const json::Value& value);
Result<std::uint32_t> flexible_u32(const json::Value& value);

// A required field read with the rules above; the error names the field ("size: invalid value: ...").
Result<std::uint64_t> flexible_u64_field(const json::Value& object, std::string_view key);
Result<std::uint32_t> flexible_u32_field(const json::Value& object, std::string_view key);

} // namespace velmora::backend
