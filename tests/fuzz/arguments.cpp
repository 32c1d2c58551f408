// Argument substitution and splitting: placeholders from the input's own words, the player's JVM arguments and the
// white-space split of old-style argument lines.
#include "launch/arguments.hpp"
#include "fuzz_support.hpp"
#include "launch/words.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [text, names] = fuzz::split_once(fuzz::as_text(data, size));
    launch::PlaceholderMap placeholders{{"auth_player_name", "Aster"}, {"version_name", "1.20.1"}};
    for (const auto& word : launch::split_at_white_space(names)) {
        FUZZ_CHECK(!word.empty());
        placeholders[word] = "${" + word + "}";
    }
    (void)launch::substitute_placeholders(text, placeholders);
    for (const auto& arg : launch::split_jvm_args(text))
        (void)arg;
    std::vector<std::string> args = launch::split_at_white_space(text);
    launch::add_to_ignore_lists(args, "client.jar");
    return 0;
}
