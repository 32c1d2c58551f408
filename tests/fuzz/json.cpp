// The strict JSON reader: what it accepts holds each object key once in the order read, reads the same under a stop
// that never comes and with repeats allowed, and survives a copy, a dump and a second read unchanged; what it refuses
// is refused with a Json error. The seeds include objects of thousands of distinct keys.
#include <string_view>
#include <unordered_set>
#include <vector>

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
    // Every object holds each key once, in the order read.
    std::vector<const json::Value*> pending{&*value};
    while (!pending.empty()) {
        const json::Value* v = pending.back();
        pending.pop_back();
        if (v->is_object()) {
            std::unordered_set<std::string_view> keys;
            for (auto it = v->begin(); it != v->end(); ++it)
                FUZZ_CHECK(keys.insert(it.key()).second);
        }
        if (v->is_structured())
            for (const auto& child : *v)
                pending.push_back(&child);
    }
    // A stop that never comes changes nothing; one that comes at once ends a long reading with a Json error.
    auto unstopped = json::parse_strict_within(text, json::no_cost_limit, {}, nullptr, [] { return false; });
    FUZZ_CHECK(unstopped.has_value() && *unstopped == *value);
    auto stopped = json::parse_strict_within(text, json::no_cost_limit, {}, nullptr, [] { return true; });
    FUZZ_CHECK(stopped.has_value() ? *stopped == *value : stopped.error().kind() == LauncherError::Kind::Json);
    // Repeats let through keep the first key's place with the later value.
    auto repeats = json::parse_strict(text, [](std::size_t, std::string_view) { return true; });
    FUZZ_CHECK(repeats.has_value() && *repeats == *value);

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
