// Version files: a child and its parent (two documents split at "\n--\n") are read, merged as the chain merges
// them, and every rule and argument is evaluated against both platforms. What a file is counted for against the
// chain's bound is checked to cover what its lists hold once read, and every argument's length is known before it is
// expanded.
#include <cstdlib>

#include "fuzz_support.hpp"
#include "launch/arguments.hpp"
#include "launch/version.hpp"
#include "platform/traits.hpp"

using namespace velmora;

namespace {

void evaluate(const launch::ResolvedVersion& version, const platform::PlatformTraits& traits) {
    const launch::LaunchFeatures features{{"is_demo_user", false}, {"has_custom_resolution", true}};
    const launch::PlaceholderMap placeholders{{"classpath", std::string(300, 'c')}, {"version_name", "v"}, {"", "e"}};
    for (const auto& library : version.libraries)
        (void)launch::rules_allow(library.rules, features, traits);
    for (const auto* list : {&version.jvm_arguments, &version.game_arguments})
        for (const auto& argument : *list) {
            (void)launch::rules_allow(argument.rules, features, traits);
            if (launch::substituted_length(argument.value, placeholders) !=
                launch::substitute_placeholders(argument.value, placeholders).size())
                std::abort();
        }
}

// The lists as read never hold more than the file was counted for.
void check_cost(const launch::RawVersion& raw) {
    std::uint64_t held = 0;
    for (const auto* list : {&raw.jvm_arguments, &raw.game_arguments})
        for (const auto& argument : launch::read_argument_list(*list))
            held += sizeof(launch::ResolvedArgument) + argument.value.size();
    if (held > launch::version_file_cost(raw))
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [child_text, parent_text] = fuzz::split_once(fuzz::as_text(data, size));
    auto child = launch::parse_raw_version(child_text);
    if (!child)
        return 0;
    check_cost(*child);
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
