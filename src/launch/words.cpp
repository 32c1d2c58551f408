#include "launch/words.hpp"

#include "core/text.hpp"

namespace velmora::launch {

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = byte(pos);
    std::size_t len = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (pos + len > text.size())
        len = 1;
    char32_t cp = len == 1 ? lead : len == 2 ? lead & 0x1F : len == 3 ? lead & 0x0F : lead & 0x07;
    for (std::size_t i = 1; i < len; ++i)
        cp = (cp << 6) | (byte(pos + i) & 0x3F);
    pos += len;
    return cp;
}

std::vector<std::string> split_at_white_space(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        char32_t cp = next_code_point(text, pos);
        if (text::is_white_space(cp)) {
            if (!current.empty())
                out.push_back(std::move(current));
            current.clear();
        } else {
            current.append(text.substr(start, pos - start));
        }
    }
    if (!current.empty())
        out.push_back(std::move(current));
    return out;
}

} // namespace velmora::launch
