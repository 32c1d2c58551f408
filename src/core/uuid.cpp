/*
 * Creates random version-4 UUIDs with libsodium and converts between the 16 stored bytes and their
 * text forms. parse strips a prefix or braces, checks where the dashes stand, then decodes the hex
 * pairs.
 */
#include "core/uuid.hpp"

#include <sodium.h>

#include "core/text.hpp"

namespace velmora {

Uuid Uuid::new_v4() {
    Uuid u;
    // randombytes_buf needs the library started first, and sodium_init returns a negative value
    // when it cannot start.
    if (sodium_init() < 0)
        std::abort();
    randombytes_buf(u.bytes_.data(), u.bytes_.size());
    // The high nibble of byte 6 becomes 4, which version() reads back.
    u.bytes_[6] = static_cast<std::uint8_t>((u.bytes_[6] & 0x0F) | 0x40);
    // The top two bits of byte 8 become binary 10, the RFC 4122 variant.
    u.bytes_[8] = static_cast<std::uint8_t>((u.bytes_[8] & 0x3F) | 0x80);
    return u;
}

std::optional<Uuid> Uuid::parse(std::string_view t) {
    if (t.starts_with("urn:uuid:"))
        t.remove_prefix(9);
    else if (t.size() == 38 && t.front() == '{' && t.back() == '}')
        t = t.substr(1, 36);
    std::string hex;
    if (t.size() == 36) {
        for (std::size_t i = 0; i < t.size(); ++i) {
            // Dashes must stand exactly at 8, 13, 18 and 23 and nowhere else.
            bool dash = i == 8 || i == 13 || i == 18 || i == 23;
            if (dash != (t[i] == '-'))
                return std::nullopt;
            if (!dash)
                hex.push_back(t[i]);
        }
    } else if (t.size() == 32) {
        hex = t;
    } else {
        return std::nullopt;
    }
    auto nibble = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        c = text::ascii_lower(c);
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        return -1;
    };
    Uuid u;
    for (std::size_t i = 0; i < 16; ++i) {
        // Each byte comes from two digits: "1f" gives 1 << 4 | 15 = 31.
        int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        u.bytes_[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return u;
}

std::string Uuid::simple() const {
    return text::to_hex(bytes_.data(), bytes_.size());
}

std::string Uuid::hyphenated() const {
    std::string s = simple();
    return s.substr(0, 8) + "-" + s.substr(8, 4) + "-" + s.substr(12, 4) + "-" + s.substr(16, 4) + "-" + s.substr(20);
}

} // namespace velmora
