#include "launch/words.hpp"

#include "core/text.hpp"

namespace velmora::launch {

namespace {

// With `quoted`, a '"' or '\'' opens a span (closed by the same quote) whose white space stays in the word; the quotes
// themselves are dropped.
std::vector<std::string> split_words(std::string_view text, bool quoted) {
    std::vector<std::string> out;
    std::string current;
    char32_t quote = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        std::size_t start = pos;
        char32_t cp = text::next_code_point(text, pos);
        if (quoted && (cp == U'"' || cp == U'\'') && (quote == 0 || quote == cp)) {
            quote = quote == 0 ? cp : 0;
        } else if (quote == 0 && text::is_white_space(cp)) {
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

} // namespace

std::vector<std::string> split_at_white_space(std::string_view text) {
    return split_words(text, false);
}

std::vector<std::string> split_jvm_args(std::string_view text) {
    return split_words(text, true);
}

} // namespace velmora::launch
