#include "core/base64.hpp"

#include <sodium.h>

namespace velmora::base64 {

namespace {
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
