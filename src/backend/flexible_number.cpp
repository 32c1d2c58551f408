#include "backend/flexible_number.hpp"

#include <cmath>
#include <fmt/format.h>
#include <limits>

#include "core/text.hpp"

namespace velmora::backend {

namespace {

constexpr std::string_view kExpected = "a number, or a string holding one";

LauncherError invalid_value(std::string_view what) {
    return LauncherError::json(fmt::format("invalid value: {}, expected {}", what, kExpected));
}

Result<std::uint64_t> flexible(const json::Value& value, std::uint64_t max) {
    if (value.is_number_unsigned()) {
        auto u = value.get<std::uint64_t>();
        if (u > max)
            return fail(invalid_value(fmt::format("integer `{}`", u)));
        return u;
    }
    if (value.is_number_integer()) {
        auto i = value.get<std::int64_t>();
        if (i < 0 || static_cast<std::uint64_t>(i) > max)
            return fail(invalid_value(fmt::format("integer `{}`", i)));
        return static_cast<std::uint64_t>(i);
    }
    if (value.is_number_float()) {
        double f = value.get<double>();
        if (std::isnan(f) || f < 0)
            return fail(LauncherError::json(fmt::format("{} is not a valid count", f)));
        f = std::trunc(f);
        // 2^64 is the first double above every u64; anything at or past the maximum saturates.
        if (f >= 18446744073709551616.0 || f >= static_cast<double>(max))
            return max;
        return static_cast<std::uint64_t>(f);
    }
    if (value.is_string()) {
        // The text itself stays out of the error, as in every reader error (it may be a token in a wrong place).
        std::string_view s = text::trim(value.get_ref<const std::string&>());
        if (s.starts_with('+'))
            s.remove_prefix(1);
        if (s.empty())
            return fail(invalid_value("string"));
        std::uint64_t out = 0;
        for (char c : s) {
            if (c < '0' || c > '9')
                return fail(invalid_value("string"));
            auto digit = static_cast<std::uint64_t>(c - '0');
            if (out > (max - digit) / 10)
                return fail(invalid_value("string"));
            out = out * 10 + digit;
        }
        return out;
    }
    return fail(LauncherError::json(fmt::format("invalid type: {}, expected {}", json::describe(value), kExpected)));
}

} // namespace

Result<std::uint64_t> flexible_u64(const json::Value& value) {
    return flexible(value, std::numeric_limits<std::uint64_t>::max());
}

Result<std::uint32_t> flexible_u32(const json::Value& value) {
    VELMORA_TRY(auto v, flexible(value, std::numeric_limits<std::uint32_t>::max()));
    return static_cast<std::uint32_t>(v);
}

Result<std::uint64_t> flexible_u64_field(const json::Value& object, std::string_view key) {
    VELMORA_TRY(const json::Value* value, json::require(object, key));
    auto n = flexible_u64(*value);
    if (!n)
        return fail(json::json_error_at(key, n.error()));
    return *n;
}

Result<std::uint32_t> flexible_u32_field(const json::Value& object, std::string_view key) {
    VELMORA_TRY(const json::Value* value, json::require(object, key));
    auto n = flexible_u32(*value);
    if (!n)
        return fail(json::json_error_at(key, n.error()));
    return *n;
}

} // namespace velmora::backend
