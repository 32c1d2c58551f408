#include "launch/version.hpp"

#include <deque>
#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "files/files.hpp"
#include "launch/words.hpp"

namespace velmora::launch {

namespace {

using json::Value;

// Errors name where they happened: "libraries[2].downloads.artifact.size: invalid value: ...".
LauncherError at(std::string_view where, const LauncherError& inner) {
    return LauncherError::json(fmt::format("{}: {}", where, inner.message()));
}

std::string join(std::string_view where, std::string_view key) {
    return where.empty() ? std::string(key) : fmt::format("{}.{}", where, key);
}

// Absent or null: nullptr. Anything but an object: an error.
Result<const Value*> optional_object(const Value& parent, std::string_view key, std::string_view where) {
    const Value* v = json::find(parent, key);
    if (v == nullptr || v->is_null())
        return static_cast<const Value*>(nullptr);
    if (auto ok = json::expect_object(*v); !ok)
        return fail(at(join(where, key), ok.error()));
    return v;
}

Result<const Value*> optional_array(const Value& parent, std::string_view key, std::string_view where) {
    const Value* v = json::find(parent, key);
    if (v == nullptr || v->is_null())
        return static_cast<const Value*>(nullptr);
    if (auto ok = json::expect_array(*v); !ok)
        return fail(at(join(where, key), ok.error()));
    return v;
}

template <class T, class F>
Result<std::optional<T>> optional_scalar(const Value& parent, std::string_view key, std::string_view where, F read) {
    const Value* v = json::find(parent, key);
    if (v == nullptr || v->is_null())
        return std::optional<T>{};
    auto r = read(*v);
    if (!r)
        return fail(at(join(where, key), r.error()));
    return std::optional<T>{std::move(*r)};
}

Result<std::optional<std::string>> opt_string(const Value& parent, std::string_view key, std::string_view where) {
    return optional_scalar<std::string>(parent, key, where, json::as_string);
}

Result<RawDownload> read_download(const Value& v, std::string_view where) {
    if (auto ok = json::expect_object(v); !ok)
        return fail(at(where, ok.error()));
    RawDownload d;
    VELMORA_TRY(auto url, opt_string(v, "url", where));
    (void)url;
    VELMORA_TRY(auto sha1, opt_string(v, "sha1", where));
    (void)sha1;
    VELMORA_TRY(d.path, opt_string(v, "path", where));
    VELMORA_TRY(d.id, opt_string(v, "id", where));
    VELMORA_TRY(auto size, optional_scalar<std::uint64_t>(v, "size", where, json::as_u64));
    d.size = size.value_or(0);
    return d;
}

Result<std::optional<RawDownload>> optional_download(const Value& parent, std::string_view key,
                                                     std::string_view where) {
    VELMORA_TRY(const Value* v, optional_object(parent, key, where));
    if (v == nullptr)
        return std::optional<RawDownload>{};
    VELMORA_TRY(auto d, read_download(*v, join(where, key)));
    return std::optional<RawDownload>{std::move(d)};
}

Result<RawRule> read_rule(const Value& v, std::string_view where) {
    if (auto ok = json::expect_object(v); !ok)
        return fail(at(where, ok.error()));
    RawRule rule;
    VELMORA_TRY(rule.action, opt_string(v, "action", where));
    VELMORA_TRY(const Value* os, optional_object(v, "os", where));
    if (os != nullptr) {
        std::string os_where = join(where, "os");
        VELMORA_TRY(rule.os_name, opt_string(*os, "name", os_where));
        VELMORA_TRY(rule.os_arch, opt_string(*os, "arch", os_where));
    }
    VELMORA_TRY(const Value* features, optional_object(v, "features", where));
    if (features != nullptr) {
        for (const auto& [name, wanted] : features->items()) {
            auto b = json::as_bool(wanted);
            if (!b)
                return fail(at(join(join(where, "features"), name), b.error()));
            rule.features.emplace(name, *b);
        }
    }
    return rule;
}

Result<std::vector<RawRule>> read_rules(const Value& parent, std::string_view where) {
    VELMORA_TRY(const Value* rules, optional_array(parent, "rules", where));
    std::vector<RawRule> out;
    if (rules == nullptr)
        return out;
    for (std::size_t i = 0; i < rules->size(); ++i) {
        VELMORA_TRY(auto rule, read_rule((*rules)[i], fmt::format("{}[{}]", join(where, "rules"), i)));
        out.push_back(std::move(rule));
    }
    return out;
}

Result<RawLibrary> read_library(const Value& v, std::string_view where) {
    if (auto ok = json::expect_object(v); !ok)
        return fail(at(where, ok.error()));
    RawLibrary lib;
    // The name is required, but only its presence and type matter here.
    auto name = json::string_field(v, "name");
    if (!name)
        return fail(at(where, name.error()));
    VELMORA_TRY(const Value* downloads, optional_object(v, "downloads", where));
    if (downloads != nullptr) {
        lib.has_downloads = true;
        std::string dl_where = join(where, "downloads");
        VELMORA_TRY(lib.artifact, optional_download(*downloads, "artifact", dl_where));
        VELMORA_TRY(const Value* classifiers, optional_object(*downloads, "classifiers", dl_where));
        if (classifiers != nullptr) {
            lib.classifiers.emplace();
            for (const auto& [key, item] : classifiers->items()) {
                VELMORA_TRY(auto d, read_download(item, join(join(dl_where, "classifiers"), key)));
                lib.classifiers->emplace(key, std::move(d));
            }
        }
    }
    VELMORA_TRY(const Value* natives, optional_object(v, "natives", where));
    if (natives != nullptr) {
        lib.natives.emplace();
        for (const auto& [key, item] : natives->items()) {
            auto s = json::as_string(item);
            if (!s)
                return fail(at(join(join(where, "natives"), key), s.error()));
            lib.natives->emplace(key, std::move(*s));
        }
    }
    VELMORA_TRY(lib.rules, read_rules(v, where));
    return lib;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t pos = 0; (pos = text.find(from, pos)) != std::string::npos; pos += to.size())
        text.replace(pos, from.size(), to);
    return text;
}

std::vector<ResolvedRule> resolve_rules(const std::vector<RawRule>& rules) {
    std::vector<ResolvedRule> out;
    out.reserve(rules.size());
    for (const auto& r : rules)
        out.push_back(resolve_rule(r));
    return out;
}

std::optional<ResolvedLibrary> resolve_library(const RawLibrary& lib, const platform::PlatformTraits& traits) {
    if (!lib.has_downloads)
        return std::nullopt;
    const RawDownload* candidate = nullptr;
    if (lib.artifact) {
        candidate = &*lib.artifact;
    } else if (lib.natives && lib.classifiers) {
        auto native = lib.natives->find(traits.natives_key);
        if (native == lib.natives->end())
            return std::nullopt;
        auto found = lib.classifiers->find(replace_all(native->second, "${arch}", "64"));
        if (found == lib.classifiers->end())
            return std::nullopt;
        candidate = &found->second;
    }
    if (candidate == nullptr || !candidate->path || candidate->path->empty())
        return std::nullopt;
    return ResolvedLibrary{resolve_rules(lib.rules), *candidate->path, candidate->size};
}

// What the merged files name on disk stays below its folder: the jar and the logging configuration are one folder
// or file name each, a library path is a managed relative path below the libraries folder. Only what `child` brought
// is checked (the libraries from `first_new` on, a jar or logging section it set or whose default it gave): the rest
// was checked when its own file was merged, so a long chain costs one check per name, not one per name and file.
Status check_named_paths(const ResolvedVersion& version, const RawVersion& child, bool has_parent,
                         std::size_t first_new) {
    if ((child.jar || !has_parent) && !version.jar.empty())
        VELMORA_TRY_VOID(validate_version_id(version.jar));
    for (std::size_t i = first_new; i < version.libraries.size(); ++i)
        VELMORA_TRY_VOID(files::validate_managed_path(version.libraries[i].path));
    if (child.logging_client && version.logging && !version.logging->config_id.empty())
        VELMORA_TRY_VOID(validate_version_id(version.logging->config_id));
    return {};
}

LauncherError malformed(std::string_view id, const LauncherError& e) {
    return LauncherError::launch(fmt::format("Version file is malformed ({}): {}", id, e.message()));
}

} // namespace

Status validate_version_id(std::string_view id) {
    VELMORA_TRY(std::string checked, files::validate_managed_path(id));
    if (checked.find('/') != std::string::npos)
        return fail(LauncherError::security(fmt::format("Unsafe managed path: {}", id)));
    return {};
}

Result<RawVersion> parse_raw_version(std::string_view text) {
    std::uint64_t cost = 0;
    return parse_raw_version(text, json::no_cost_limit, cost);
}

Result<RawVersion> parse_raw_version(std::string_view text, std::uint64_t cost_limit, std::uint64_t& cost,
                                     const std::function<bool()>& cancelled) {
    VELMORA_TRY(Value doc, json::parse_strict_within(text, cost_limit, {}, &cost, cancelled));
    if (auto ok = json::expect_object(doc); !ok)
        return fail(ok.error());
    RawVersion raw;
    VELMORA_TRY(raw.id, opt_string(doc, "id", ""));
    VELMORA_TRY(raw.inherits_from, opt_string(doc, "inheritsFrom", ""));
    VELMORA_TRY(raw.type, opt_string(doc, "type", ""));
    VELMORA_TRY(raw.jar, opt_string(doc, "jar", ""));
    VELMORA_TRY(raw.main_class, opt_string(doc, "mainClass", ""));
    VELMORA_TRY(raw.assets, opt_string(doc, "assets", ""));
    VELMORA_TRY(auto asset_index, optional_download(doc, "assetIndex", ""));
    (void)asset_index;
    VELMORA_TRY(const Value* downloads, optional_object(doc, "downloads", ""));
    if (downloads != nullptr) {
        VELMORA_TRY(auto client, optional_download(*downloads, "client", "downloads"));
        (void)client;
    }
    VELMORA_TRY(const Value* java, optional_object(doc, "javaVersion", ""));
    if (java != nullptr) {
        VELMORA_TRY(raw.java_major, optional_scalar<std::uint32_t>(*java, "majorVersion", "javaVersion", json::as_u32));
    }
    VELMORA_TRY(const Value* libraries, optional_array(doc, "libraries", ""));
    if (libraries != nullptr) {
        for (std::size_t i = 0; i < libraries->size(); ++i) {
            VELMORA_TRY(auto lib, read_library((*libraries)[i], fmt::format("libraries[{}]", i)));
            raw.libraries.push_back(std::move(lib));
        }
    }
    VELMORA_TRY(const Value* arguments, optional_object(doc, "arguments", ""));
    if (arguments != nullptr) {
        VELMORA_TRY(const Value* game, optional_array(*arguments, "game", "arguments"));
        VELMORA_TRY(const Value* jvm, optional_array(*arguments, "jvm", "arguments"));
        if (game != nullptr)
            raw.game_arguments = *game;
        if (jvm != nullptr)
            raw.jvm_arguments = *jvm;
    }
    VELMORA_TRY(raw.minecraft_arguments, opt_string(doc, "minecraftArguments", ""));
    VELMORA_TRY(const Value* logging, optional_object(doc, "logging", ""));
    if (logging != nullptr) {
        VELMORA_TRY(const Value* client, optional_object(*logging, "client", "logging"));
        if (client != nullptr) {
            RawLoggingSection section;
            VELMORA_TRY(section.argument, opt_string(*client, "argument", "logging.client"));
            VELMORA_TRY(section.file, optional_download(*client, "file", "logging.client"));
            raw.logging_client = std::move(section);
        }
    }
    return raw;
}

ResolvedRule resolve_rule(const RawRule& rule) {
    ResolvedRule out;
    out.allow = !(rule.action && text::eq_ignore_ascii_case(*rule.action, "disallow"));
    if (rule.os_name) {
        std::string name = text::ascii_lowercase(*rule.os_name);
        if (name == "mac" || name == "osx" || name == "macos")
            name = "osx";
        out.os_name = std::move(name);
    }
    out.os_arch = rule.os_arch;
    out.features = rule.features;
    return out;
}

std::vector<ResolvedArgument> read_argument_list(const Value& elements) {
    std::vector<ResolvedArgument> out;
    if (!elements.is_array())
        return out;
    for (const Value& element : elements) {
        if (element.is_string()) {
            out.push_back({{}, element.get<std::string>()});
            continue;
        }
        if (!element.is_object())
            continue;
        std::vector<ResolvedRule> rules;
        if (const Value* raw_rules = json::find(element, "rules"); raw_rules != nullptr && raw_rules->is_array()) {
            for (std::size_t i = 0; i < raw_rules->size(); ++i) {
                auto rule = read_rule((*raw_rules)[i], "rules");
                if (!rule) {
                    rules.clear();
                    break;
                }
                rules.push_back(resolve_rule(*rule));
            }
        }
        const Value* value = json::find(element, "value");
        if (value == nullptr)
            continue;
        const SharedRules shared(std::move(rules));
        if (value->is_string()) {
            out.push_back({shared, value->get<std::string>()});
        } else if (value->is_array()) {
            for (const Value& item : *value)
                if (item.is_string())
                    out.push_back({shared, item.get<std::string>()});
        }
    }
    return out;
}

namespace {

// The merge, with the child's argument lists already read (a chain reads them as each file is parsed and drops the
// file's JSON values at once).
ResolvedVersion merge_read_version(std::string_view requested_id, const RawVersion& child,
                                   std::vector<ResolvedArgument> child_jvm, std::vector<ResolvedArgument> child_game,
                                   std::optional<ResolvedVersion> parent, const platform::PlatformTraits& traits) {
    // What the child does not set is moved on from the parent, never copied: in a chain thousands of files long an
    // ancestor's texts would otherwise be copied once per descendant.
    auto text = [&parent](const std::optional<std::string>& own, std::string ResolvedVersion::*field,
                          std::string_view fallback) -> std::string {
        if (own)
            return *own;
        if (parent)
            return std::move((*parent).*field);
        return std::string(fallback);
    };
    ResolvedVersion out;
    out.id = child.id ? *child.id : std::string(requested_id);
    out.jar = text(child.jar, &ResolvedVersion::jar, out.id);
    out.main_class = text(child.main_class, &ResolvedVersion::main_class, "net.minecraft.client.main.Main");
    out.assets = text(child.assets, &ResolvedVersion::assets, "legacy");
    out.type = text(child.type, &ResolvedVersion::type, "release");
    out.java_major = child.java_major ? *child.java_major : parent ? parent->java_major : 21;
    if (child.logging_client) {
        const auto& section = *child.logging_client;
        out.logging =
            ResolvedLogging{section.argument.value_or(""), section.file && section.file->id ? *section.file->id : ""};
    } else if (parent) {
        out.logging = std::move(parent->logging);
    }
    if (parent) {
        out.libraries = std::move(parent->libraries);
        out.jvm_arguments = std::move(parent->jvm_arguments);
        out.game_arguments = std::move(parent->game_arguments);
    }
    for (const auto& lib : child.libraries)
        if (auto resolved = resolve_library(lib, traits))
            out.libraries.push_back(std::move(*resolved));
    for (auto& arg : child_jvm)
        out.jvm_arguments.push_back(std::move(arg));
    for (auto& arg : child_game)
        out.game_arguments.push_back(std::move(arg));
    if (child.minecraft_arguments)
        for (auto& word : split_at_white_space(*child.minecraft_arguments))
            out.game_arguments.push_back({{}, std::move(word)});
    return out;
}

// A text kept as read and, where the merge or the rule reading makes one, as a copy: counted twice.
std::uint64_t twice(const std::optional<std::string>& text) {
    return text ? 2 * text->size() : 0;
}

std::uint64_t once(const std::optional<std::string>& text) {
    return text ? text->size() : 0;
}

// One entry of a std::map: its tree node (three links and a colour) around the pair.
template <class Map> constexpr std::uint64_t map_entry_cost = 4 * sizeof(void*) + sizeof(typename Map::value_type);

// A rule as read and as resolved: both hold its os strings and its features.
std::uint64_t rule_cost(const RawRule& rule) {
    std::uint64_t cost =
        sizeof(RawRule) + sizeof(ResolvedRule) + once(rule.action) + twice(rule.os_name) + twice(rule.os_arch);
    for (const auto& [name, wanted] : rule.features)
        cost += 2 * (map_entry_cost<decltype(rule.features)> + name.size());
    return cost;
}

std::uint64_t download_cost(const RawDownload& download) {
    return once(download.id) + twice(download.path);
}

// What an argument list keeps once read, in bytes: every element costs a slot whether or not it gives an argument
// (a list of millions of empty objects is refused, not walked), every item of a `value` list one more, every rule
// list one shared copy per element with its os strings and features.
std::uint64_t argument_list_cost(const Value& elements) {
    if (!elements.is_array())
        return 0;
    auto text_size = [](const Value* v) -> std::uint64_t {
        const auto* text = v != nullptr ? v->get_ptr<const std::string*>() : nullptr;
        return text != nullptr ? text->size() : 0;
    };
    std::uint64_t cost = 0;
    for (const Value& element : elements) {
        cost += sizeof(ResolvedArgument);
        if (const auto* text = element.get_ptr<const std::string*>()) {
            cost += text->size();
            continue;
        }
        if (!element.is_object())
            continue;
        if (const Value* rules = json::find(element, "rules"); rules != nullptr && rules->is_array()) {
            cost += sizeof(std::vector<ResolvedRule>) + 4 * sizeof(void*); // the shared list and its control block
            for (const Value& rule : *rules) {
                cost += sizeof(ResolvedRule);
                if (const Value* os = json::find(rule, "os"); os != nullptr && os->is_object())
                    cost += text_size(json::find(*os, "name")) + text_size(json::find(*os, "arch"));
                if (const Value* features = json::find(rule, "features"); features != nullptr && features->is_object())
                    for (const auto& [name, wanted] : features->items())
                        cost += map_entry_cost<decltype(ResolvedRule::features)> + name.size();
            }
        }
        const Value* value = json::find(element, "value");
        if (value == nullptr)
            continue;
        if (const auto* text = value->get_ptr<const std::string*>())
            cost += text->size();
        else if (value->is_array())
            for (const Value& item : *value) {
                cost += sizeof(ResolvedArgument);
                if (const auto* item_text = item.get_ptr<const std::string*>())
                    cost += item_text->size();
            }
    }
    return cost;
}

// What a parsed file keeps besides its argument lists, as read until the merge and as merged: its own texts (id,
// type, main class, assets, jar, logging), its libraries with their downloads, natives and rules, the words of its
// minecraftArguments.
std::uint64_t file_cost(const RawVersion& raw) {
    std::uint64_t cost = sizeof(RawVersion);
    for (const auto* text : {&raw.id, &raw.inherits_from, &raw.type, &raw.jar, &raw.main_class, &raw.assets})
        cost += twice(*text);
    if (!raw.jar)
        cost += once(raw.id); // the jar defaults to the id: one more copy
    if (raw.logging_client) {
        cost += twice(raw.logging_client->argument);
        if (raw.logging_client->file)
            cost += once(raw.logging_client->file->path) + twice(raw.logging_client->file->id);
    }
    cost += raw.libraries.size() * (sizeof(RawLibrary) + sizeof(ResolvedLibrary));
    for (const auto& lib : raw.libraries) {
        for (const auto& rule : lib.rules)
            cost += rule_cost(rule);
        if (lib.artifact)
            cost += download_cost(*lib.artifact);
        if (lib.classifiers)
            for (const auto& [name, download] : *lib.classifiers)
                cost += map_entry_cost<std::remove_reference_t<decltype(*lib.classifiers)>> + name.size() +
                        download_cost(download);
        if (lib.natives)
            for (const auto& [name, classifier] : *lib.natives)
                cost +=
                    map_entry_cost<std::remove_reference_t<decltype(*lib.natives)>> + name.size() + classifier.size();
    }
    // The text as read, and its words: at most one per two characters, their texts no longer than it.
    if (raw.minecraft_arguments)
        cost +=
            2 * raw.minecraft_arguments->size() + (raw.minecraft_arguments->size() / 2 + 1) * sizeof(ResolvedArgument);
    return cost;
}

// How many files of a chain are merged between two asks whether the walk is to stop.
constexpr std::size_t kMergedFilesBetweenAsks = 256;

// One file of a chain as read: its values, its argument lists already read.
struct ChainLink {
    ChainLink(std::string&& id, RawVersion&& raw) : id(std::move(id)), raw(std::move(raw)) {}
    std::string id;
    RawVersion raw;
    std::vector<ResolvedArgument> jvm;
    std::vector<ResolvedArgument> game;
};

} // namespace

std::uint64_t version_file_cost(const RawVersion& raw) {
    return file_cost(raw) + argument_list_cost(raw.jvm_arguments) + argument_list_cost(raw.game_arguments);
}

ResolvedVersion merge_version(std::string_view requested_id, const RawVersion& child,
                              std::optional<ResolvedVersion> parent, const platform::PlatformTraits& traits) {
    return merge_read_version(requested_id, child, read_argument_list(child.jvm_arguments),
                              read_argument_list(child.game_arguments), std::move(parent), traits);
}

Result<ResolvedVersion> load_version_chain(const std::filesystem::path& versions_folder, std::string_view version_id,
                                           std::set<std::string, std::less<>>& visited,
                                           const platform::PlatformTraits& traits,
                                           const std::function<bool()>& cancelled, std::uint64_t chain_limit) {
    // The chain is walked in a loop, not by recursion: a chain thousands of files deep must not exhaust the stack.
    // The launched file first, its eldest ancestor last; a deque, so a long chain never moves the links it holds.
    std::deque<ChainLink> chain;
    std::vector<std::string> walked;
    auto forget_chain = [&] {
        for (const auto& id : walked)
            visited.erase(id);
    };
    auto abandon = [&](LauncherError error) {
        forget_chain();
        return fail(std::move(error));
    };
    auto cancel_asked = [&] { return cancelled && cancelled(); };
    std::uint64_t kept = 0;
    std::optional<std::string> next{std::string(version_id)};
    while (next) {
        if (cancel_asked())
            return abandon(LauncherError::cancelled());
        std::string id = std::move(*next);
        next.reset();
        // The launched id and every inheritsFrom name a folder below versions/.
        if (auto ok = validate_version_id(id); !ok)
            return abandon(ok.error());
        if (visited.contains(id))
            return abandon(LauncherError::launch(fmt::format("Circular version inheritance detected at {}", id)));
        visited.emplace(id);
        walked.push_back(id);

        auto file = versions_folder / id / (id + ".json");
        auto text = fs::read_file(file, kVersionFileLimitBytes);
        if (!text)
            return abandon(LauncherError::launch(
                fmt::format("Version file is unreadable ({}): {}", file.string(), text.error().message())));
        if (!text::is_valid_utf8(*text))
            return abandon(LauncherError::launch(
                fmt::format("Version file is unreadable ({}): stream did not contain valid UTF-8", file.string())));
        auto too_large = [&] {
            return abandon(LauncherError::launch(
                fmt::format("Version files are too large ({}): the chain up to this file needs more than {}", id,
                            text::byte_size_text(chain_limit))));
        };
        // What the chain keeps and the JSON of the file being read stay within the chain's bound together: a file
        // of millions of tiny values is refused as it is parsed, not once it has been built whole, and so is one
        // whose bulk the launch never reads.
        const std::uint64_t parse_budget = chain_limit - kept;
        std::uint64_t parsed_cost = 0;
        auto raw = parse_raw_version(*text, parse_budget, parsed_cost, cancelled);
        text = std::string();
        if (!raw && cancel_asked())
            return abandon(LauncherError::cancelled());
        if (!raw && parsed_cost > parse_budget)
            return too_large();
        if (!raw)
            return abandon(malformed(id, raw.error()));
        if (cancel_asked())
            return abandon(LauncherError::cancelled());
        // Counted before the lists are read: what they would keep is known from the parsed file. The link holds the
        // file, and its id is held three times: by the link, the walk and the visited ids (a tree node).
        kept += version_file_cost(*raw) + (sizeof(ChainLink) - sizeof(RawVersion)) + 4 * sizeof(void*) +
                3 * (sizeof(std::string) + id.size());
        if (kept > chain_limit)
            return too_large();
        next = raw->inherits_from;
        ChainLink& link = chain.emplace_back(std::move(id), std::move(*raw));
        link.jvm = read_argument_list(link.raw.jvm_arguments);
        link.game = read_argument_list(link.raw.game_arguments);
        link.raw.jvm_arguments = json::Value();
        link.raw.game_arguments = json::Value();
    }
    forget_chain();

    // Merged eldest first, each file over the result of its ancestors. Each level costs what its own file brought;
    // a chain of tens of thousands of files is asked now and then whether to go on.
    std::optional<ResolvedVersion> parent;
    std::size_t merged_files = 0;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (++merged_files % kMergedFilesBetweenAsks == 0 && cancel_asked())
            return fail(LauncherError::cancelled());
        const bool has_parent = parent.has_value();
        const std::size_t inherited = parent ? parent->libraries.size() : 0;
        ResolvedVersion merged =
            merge_read_version(it->id, it->raw, std::move(it->jvm), std::move(it->game), std::move(parent), traits);
        VELMORA_TRY_VOID(check_named_paths(merged, it->raw, has_parent, inherited));
        parent = std::move(merged);
        // The file's own values are no longer needed.
        it->raw = RawVersion();
    }
    return std::move(*parent);
}

Result<ResolvedVersion> load_launch_version(const std::filesystem::path& versions_folder, std::string_view version_id,
                                            const platform::PlatformTraits& traits, const Stop& stop) {
    std::set<std::string, std::less<>> visited;
    std::function<bool()> cancelled;
    if (stop.can_stop())
        cancelled = [&stop] { return stop.requested(); };
    auto version = load_version_chain(versions_folder, version_id, visited, traits, cancelled);
    // The walk knows only that it was asked to stop: the stop says why (a cancel, the exit).
    if (!version && version.error().is_cancelled())
        if (auto reason = stop.reason())
            return fail(std::move(*reason));
    return version;
}

bool rule_allows(const ResolvedRule& rule, const LaunchFeatures& features, const platform::PlatformTraits& traits) {
    bool matched = true;
    for (const auto& [name, wanted] : rule.features) {
        auto it = features.find(name);
        bool have = it != features.end() && it->second;
        if (have != wanted)
            matched = false;
    }
    if (rule.os_name && *rule.os_name != traits.os_name)
        matched = false;
    // The arch is compared lower-cased, but only for digits, which lower-casing leaves alone: no copy to make.
    if (rule.os_arch) {
        const std::string_view arch = *rule.os_arch;
        if (arch.find("64") == std::string_view::npos || arch.find("32") != std::string_view::npos)
            matched = false;
    }
    return matched == rule.allow;
}

bool rules_allow(const std::vector<ResolvedRule>& rules, const LaunchFeatures& features,
                 const platform::PlatformTraits& traits) {
    for (const auto& rule : rules)
        if (!rule_allows(rule, features, traits))
            return false;
    return true;
}

std::filesystem::path client_jar_path(const ResolvedVersion& version, const std::filesystem::path& versions_folder) {
    return versions_folder / version.jar / (version.jar + ".jar");
}

} // namespace velmora::launch
