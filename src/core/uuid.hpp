#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora {

class Uuid {
public:
    static Uuid new_v4();
    // Accepts the hyphenated (8-4-4-4-12), simple (32 hex digits), braced and "urn:uuid:" forms, any hex case.
    static std::optional<Uuid> parse(std::string_view text);

    std::string hyphenated() const; // lower case
    std::string simple() const;     // 32 lower-case hex digits
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
    int version() const { return bytes_[6] >> 4; }

    friend bool operator==(const Uuid&, const Uuid&) = default;

private:
    std::array<std::uint8_t, 16> bytes_{};
};

} // namespace velmora
