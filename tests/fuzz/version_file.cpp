// Version files: a child and its parent (two documents split at "\n--\n") are read, merged as the chain merges
// them, and every rule and argument is evaluated against both platforms.
#include "fuzz_support.hpp"
#include "launch/version.hpp"
#include "platform/traits.hpp"

using namespace velmora;

namespace {

void evaluate(const launch::ResolvedVersion& version, const platform::PlatformTraits& traits) {
    const launch::LaunchFeatures features{{"is_demo_user", false}, {"has_custom_resolution", true}};
    for (const auto& library : version.libraries)
        (void)launch::rules_allow(library.rules, features, traits);
    for (const auto* list : {&version.jvm_arguments, &version.game_arguments})
        for (const auto& argument : *list)
            (void)launch::rules_allow(argument.rules, features, traits);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [child_text, parent_text] = fuzz::split_once(fuzz::as_text(data, size));
    auto child = launch::parse_raw_version(child_text);
    if (!child)
        return 0;
    for (const auto* traits : {&platform::PlatformTraits::linux_x64(), &platform::PlatformTraits::windows_x64()}) {
        std::optional<launch::ResolvedVersion> parent;
        if (auto raw_parent = launch::parse_raw_version(parent_text))
            parent = launch::merge_version("parent", *raw_parent, std::nullopt, *traits);
        auto merged = launch::merge_version("child", *child, parent, *traits);
        evaluate(merged, *traits);
        (void)launch::client_jar_path(merged, "/versions");
    }
    return 0;
}
