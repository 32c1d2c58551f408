// What the modpack sync keeps between runs: config/velmora/modpack-state.json, then (after "\n--\n")
// config/optionalmods/disabled-mods.txt. A record that reads is written and read back the same; a disabled set read
// back from its own text is the same set, its keys in optional-key form.
#include "sync/modpack_state.hpp"
#include "fuzz_support.hpp"
#include "sync/optional_key.hpp"
#include "sync/optional_mods.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [state_text, disabled_text] = fuzz::split_once(fuzz::as_text(data, size));

    if (auto state = sync::parse_modpack_state(state_text)) {
        const std::string text = sync::serialize_modpack_state(*state);
        auto again = sync::parse_modpack_state(text);
        FUZZ_CHECK(again.has_value() && *again == *state);
        FUZZ_CHECK(sync::serialize_modpack_state(*again) == text);
    }

    const sync::DisabledSet set = sync::parse_disabled_mods(disabled_text);
    for (const auto& key : set)
        FUZZ_CHECK(!key.empty() && sync::optional_key(key) == key);
    FUZZ_CHECK(sync::parse_disabled_mods(sync::serialize_disabled_mods(set)) == set);
    (void)sync::mod_name_key(disabled_text);
    return 0;
}
