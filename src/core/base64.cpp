#include "core/base64.hpp"

#include <array>
#include <cstdint>
#include <sodium.h>

namespace velmora::base64 {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12 bits: one lookup per half of a 3-byte group.
constexpr auto kPairs = [] {
    std::array<std::array<char, 2>, 4096> pairs{};
    for (std::size_t i = 0; i < pairs.size(); ++i)
        pairs[i] = {kAlphabet[i >> 6], kAlphabet[i & 63]};
    return pairs;
}();

std::string encode_with(std::string_view bytes, int variant) {
    if (sodium_init() < 0)
        return {};
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    out.resize(out.size() - 1); // the terminating NUL
    return out;
}

bool in_alphabet(char c, int variant) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
        return true;
    if (variant == sodium_base64_VARIANT_ORIGINAL)
        return c == '+' || c == '/' || c == '='; // libsodium places the padding itself
    return c == '-' || c == '_';
}

std::optional<std::string> decode_with(std::string_view text, int variant) {
    // libsodium's decoder reads bytes 0x80-0xFF as a value of its alphabet instead of refusing them.
    for (char c : text)
        if (!in_alphabet(c, variant))
            return std::nullopt;
    if (sodium_init() < 0)
        return std::nullopt;
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &len, &end, variant) != 0)
        return std::nullopt;
    if (end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}
} // namespace

std::string encode(std::string_view bytes) {
    return encode_with(bytes, sodium_base64_VARIANT_ORIGINAL);
}
void append_encoded(std::string& out, std::string_view bytes) {
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const std::size_t start = out.size();
    out.resize(start + encoded_size(n));
    char* at = out.data() + start;
    std::size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        const std::uint32_t group = std::uint32_t{in[i]} << 16 | std::uint32_t{in[i + 1]} << 8 | in[i + 2];
        const auto& high = kPairs[group >> 12];
        const auto& low = kPairs[group & 0xFFF];
        at[0] = high[0];
        at[1] = high[1];
        at[2] = low[0];
        at[3] = low[1];
        at += 4;
    }
    if (i < n) {
        const std::uint32_t group = std::uint32_t{in[i]} << 16 | (i + 1 < n ? std::uint32_t{in[i + 1]} << 8 : 0);
        at[0] = kAlphabet[group >> 18];
        at[1] = kAlphabet[(group >> 12) & 63];
        at[2] = i + 1 < n ? kAlphabet[(group >> 6) & 63] : '=';
        at[3] = '=';
    }
}

std::optional<std::string> decode(std::string_view text) {
    return decode_with(text, sodium_base64_VARIANT_ORIGINAL);
}
std::string encode_url(std::string_view bytes) {
    return encode_with(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}
std::optional<std::string> decode_url(std::string_view text) {
    return decode_with(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

} // namespace velmora::base64
