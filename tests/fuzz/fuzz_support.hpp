#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <utility>

// What a fuzz target checks beyond "no crash": a broken promise of the code under test aborts, so libFuzzer keeps
// the input.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            std::abort();                                                                                              \
    } while (0)

namespace velmora::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at the first "\n--\n" (several documents in one input); the rest is empty when there is none.
inline std::pair<std::string_view, std::string_view> split_once(std::string_view text) {
    constexpr std::string_view mark = "\n--\n";
    auto at = text.find(mark);
    if (at == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, at), text.substr(at + mark.size())};
}

} // namespace velmora::fuzz
