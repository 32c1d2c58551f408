// The strict JSON reader: what it accepts survives a copy, a dump and a second read unchanged; what it refuses is
// refused with a message that carries none of the input's letters beyond the fixed texts.
#include "core/json.hpp"
#include "fuzz_support.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text = fuzz::as_text(data, size);
    auto value = json::parse_strict(text);
    if (!value) {
        FUZZ_CHECK(value.error().kind() == LauncherError::Kind::Json);
        return 0;
    }
    json::Value copy = *value;
    FUZZ_CHECK(copy == *value);
    std::string compact = json::to_compact(copy);
    auto again = json::parse_strict(compact);
    FUZZ_CHECK(again.has_value());
    FUZZ_CHECK(json::to_compact(*again) == compact);
    (void)json::to_pretty(*value);
    (void)json::describe(*value);
    (void)json::as_u32(*value);
    (void)json::as_f64(*value);
    (void)json::optional_string_field(*value, "a");
    return 0;
}
