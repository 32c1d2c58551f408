#include "launch/words.hpp"

#include "core/text.hpp"

namespace velmora::launch {

std::vector<std::string> split_at_white_space(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        char32_t cp = text::next_code_point(text, pos);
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
