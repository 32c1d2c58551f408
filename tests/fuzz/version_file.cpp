// Version files: a child and its parent (two documents split at "\n--\n") are read, merged as the chain merges
// them, and every rule and argument is evaluated against both platforms. What a file is counted for against the
// chain's bound is checked to cover everything the chain keeps of it (its texts, libraries, rules, its lists once
// read, its merge's copies), and every argument's length is known before it is expanded.
#include <cstdlib>
#include <set>
#include <type_traits>
#include <utility>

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

// What a file keeps for its chain, measured on what it became: its values as read (without the argument lists, which
// the chain drops once they are read), its argument lists as read, and what its merge copies from it. Texts count
// their length, list slots their size, map entries their node.
template <class Map> constexpr std::uint64_t node = 4 * sizeof(void*) + sizeof(typename Map::value_type);

std::uint64_t held(const std::optional<std::string>& text) {
    return text ? text->size() : 0;
}
template <class Features> std::uint64_t held_features(const Features& features) {
    std::uint64_t out = 0;
    for (const auto& [name, wanted] : features)
        out += node<Features> + name.size();
    return out;
}
std::uint64_t held(const launch::RawRule& rule) {
    return sizeof(rule) + held(rule.action) + held(rule.os_name) + held(rule.os_arch) + held_features(rule.features);
}
std::uint64_t held(const launch::ResolvedRule& rule) {
    return sizeof(rule) + held(rule.os_name) + held(rule.os_arch) + held_features(rule.features);
}
std::uint64_t held(const launch::RawDownload& download) {
    return held(download.path) + held(download.id);
}
std::uint64_t held(const launch::RawLibrary& lib) {
    std::uint64_t out = sizeof(lib);
    for (const auto& rule : lib.rules)
        out += held(rule);
    if (lib.artifact)
        out += held(*lib.artifact);
    if (lib.classifiers)
        for (const auto& [name, download] : *lib.classifiers)
            out += node<std::remove_reference_t<decltype(*lib.classifiers)>> + name.size() + held(download);
    if (lib.natives)
        for (const auto& [name, classifier] : *lib.natives)
            out += node<std::remove_reference_t<decltype(*lib.natives)>> + name.size() + classifier.size();
    return out;
}
// Each shared rule list once, however many arguments hold it.
std::uint64_t held(const std::vector<launch::ResolvedArgument>& arguments, std::set<const void*>& lists) {
    std::uint64_t out = 0;
    for (const auto& argument : arguments) {
        out += sizeof(argument) + argument.value.size();
        if (!argument.rules.empty() && lists.insert(&argument.rules.get()).second) {
            out += sizeof(std::vector<launch::ResolvedRule>) + 4 * sizeof(void*);
            for (const auto& rule : argument.rules.get())
                out += held(rule);
        }
    }
    return out;
}

std::uint64_t kept_by_file(const launch::RawVersion& raw, const std::vector<launch::ResolvedArgument>& jvm,
                           const std::vector<launch::ResolvedArgument>& game) {
    std::uint64_t out = sizeof(raw);
    for (const auto* text :
         {&raw.id, &raw.inherits_from, &raw.type, &raw.jar, &raw.main_class, &raw.assets, &raw.minecraft_arguments})
        out += held(*text);
    for (const auto& lib : raw.libraries)
        out += held(lib);
    if (raw.logging_client) {
        out += held(raw.logging_client->argument);
        if (raw.logging_client->file)
            out += held(*raw.logging_client->file);
    }
    std::set<const void*> lists;
    out += held(jvm, lists) + held(game, lists);

    // The merge of this file alone: its texts copied (a default or the requested id is none of the file's), its
    // libraries resolved, its minecraftArguments split into words. The merged record itself is one for the chain.
    const auto merged = launch::merge_version("child", raw, std::nullopt, platform::PlatformTraits::windows_x64());
    const std::pair<const std::optional<std::string>*, const std::string*> copies[] = {
        {&raw.id, &merged.id},
        {&raw.type, &merged.type},
        {&raw.jar, &merged.jar},
        {&raw.assets, &merged.assets},
        {&raw.main_class, &merged.main_class}};
    for (const auto& [given, copy] : copies)
        if (given->has_value())
            out += copy->size();
    if (!raw.jar && raw.id)
        out += merged.jar.size(); // the jar defaults to the id
    for (const auto& lib : merged.libraries) {
        out += sizeof(lib) + lib.path.size();
        for (const auto& rule : lib.rules)
            out += held(rule);
    }
    if (merged.logging)
        out += merged.logging->argument.size() + merged.logging->config_id.size();
    out += held(merged.game_arguments, lists) + held(merged.jvm_arguments, lists);
    return out;
}

// What a file is counted for against the chain's bound covers everything it keeps.
void check_cost(const launch::RawVersion& parsed) {
    const std::uint64_t counted = launch::version_file_cost(parsed);
    launch::RawVersion raw = parsed;
    const auto jvm = launch::read_argument_list(raw.jvm_arguments);
    const auto game = launch::read_argument_list(raw.game_arguments);
    raw.jvm_arguments = json::Value();
    raw.game_arguments = json::Value();
    FUZZ_CHECK(kept_by_file(raw, jvm, game) <= counted);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [child_text, parent_text] = fuzz::split_once(fuzz::as_text(data, size));
    auto child = launch::parse_raw_version(child_text);
    if (!child)
        return 0;
    check_cost(*child);
    auto raw_parent = launch::parse_raw_version(parent_text);
    if (raw_parent)
        check_cost(*raw_parent);
    for (const auto* traits : {&platform::PlatformTraits::linux_x64(), &platform::PlatformTraits::windows_x64()}) {
        std::optional<launch::ResolvedVersion> parent;
        if (raw_parent)
            parent = launch::merge_version("parent", *raw_parent, std::nullopt, *traits);
        auto merged = launch::merge_version("child", *child, parent, *traits);
        evaluate(merged, *traits);
        (void)launch::client_jar_path(merged, "/versions");
    }
    return 0;
}
