#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::update {

// A semantic version (MAJOR.MINOR.PATCH[-pre-release][+build]); build metadata takes no part in the order.
struct SemVer {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release; // dot-separated identifiers

    // Strict: no leading zeros in numbers, no empty identifiers, only [0-9A-Za-z-] in them.
    static std::optional<SemVer> parse(std::string_view text);
    friend std::strong_ordering operator<=>(const SemVer& a, const SemVer& b);
    friend bool operator==(const SemVer& a, const SemVer& b) { return (a <=> b) == 0; }
};

} // namespace velmora::update
