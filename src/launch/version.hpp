#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/stop.hpp"
#include "platform/traits.hpp"

namespace velmora::launch {

// Feature flags the version rules are evaluated against; a missing name counts as false.
using LaunchFeatures = std::map<std::string, bool, std::less<>>;

struct ResolvedRule {
    bool allow = true;
    std::optional<std::string> os_name; // lower-cased; "mac"/"osx"/"macos" read as "osx"
    std::optional<std::string> os_arch; // as written
    std::map<std::string, bool, std::less<>> features;
    friend bool operator==(const ResolvedRule&, const ResolvedRule&) = default;
};

struct ResolvedLibrary {
    std::vector<ResolvedRule> rules;
    std::string path;       // below the libraries folder, as written in the file
    std::uint64_t size = 0; // 0: no size to compare
    friend bool operator==(const ResolvedLibrary&, const ResolvedLibrary&) = default;
};

// An argument element's rules, shared by every item of its `value` list: one copy however many items it has.
class SharedRules {
public:
    SharedRules() = default;
    SharedRules(std::vector<ResolvedRule> rules)
        : rules_(rules.empty() ? nullptr : std::make_shared<const std::vector<ResolvedRule>>(std::move(rules))) {}
    const std::vector<ResolvedRule>& get() const { return rules_ ? *rules_ : none(); }
    operator const std::vector<ResolvedRule>&() const { return get(); }
    bool empty() const { return get().empty(); }
    std::size_t size() const { return get().size(); }
    const ResolvedRule& at(std::size_t i) const { return get().at(i); }
    // Whether `other` holds the very same list (not a copy).
    bool shares(const SharedRules& other) const { return rules_ == other.rules_; }
    friend bool operator==(const SharedRules& a, const SharedRules& b) {
        return a.rules_ == b.rules_ || a.get() == b.get();
    }

private:
    static const std::vector<ResolvedRule>& none() {
        static const std::vector<ResolvedRule> empty;
        return empty;
    }
    std::shared_ptr<const std::vector<ResolvedRule>> rules_;
};

struct ResolvedArgument {
    SharedRules rules;
    std::string value; // may hold ${name} placeholders
    friend bool operator==(const ResolvedArgument&, const ResolvedArgument&) = default;
};

struct ResolvedLogging {
    std::string argument;
    std::string config_id;
    friend bool operator==(const ResolvedLogging&, const ResolvedLogging&) = default;
};

// The launched id merged with all its ancestors, child over parent; lists run eldest ancestor first.
struct ResolvedVersion {
    std::string id;
    std::string jar;
    std::string main_class;
    std::string assets;
    std::string type;
    std::vector<ResolvedLibrary> libraries;
    std::vector<ResolvedArgument> jvm_arguments;
    std::vector<ResolvedArgument> game_arguments;
    std::optional<ResolvedLogging> logging;
    std::uint32_t java_major = 21;
};

// One version file as read (only the parts the launch uses are kept; everything else is still type-checked).
struct RawRule {
    std::optional<std::string> action;
    std::optional<std::string> os_name;
    std::optional<std::string> os_arch;
    std::map<std::string, bool, std::less<>> features;
};
struct RawDownload {
    std::optional<std::string> path;
    std::optional<std::string> id;
    std::uint64_t size = 0;
};
struct RawLibrary {
    bool has_downloads = false;
    std::optional<RawDownload> artifact;
    std::optional<std::map<std::string, RawDownload, std::less<>>> classifiers;
    std::optional<std::map<std::string, std::string, std::less<>>> natives;
    std::vector<RawRule> rules;
};
struct RawLoggingSection {
    std::optional<std::string> argument;
    std::optional<RawDownload> file;
};
struct RawVersion {
    std::optional<std::string> id;
    std::optional<std::string> inherits_from;
    std::optional<std::string> type;
    std::optional<std::string> jar;
    std::optional<std::string> main_class;
    std::optional<std::string> assets;
    std::optional<std::uint32_t> java_major;
    std::vector<RawLibrary> libraries;
    json::Value game_arguments = json::Value::array();
    json::Value jvm_arguments = json::Value::array();
    std::optional<std::string> minecraft_arguments;
    std::optional<RawLoggingSection> logging_client;
};

// A version id (the launched one, an inheritsFrom, a jar) names one folder below versions/: one plain managed path
// segment, else `Security` "Unsafe managed path: <id>".
Status validate_version_id(std::string_view id);

// A version file is read whole; real ones (a loader's included) stay far below this, and a larger one is unreadable.
inline constexpr std::size_t kVersionFileLimitBytes = std::size_t{8} << 20;

// Strict reading of a version file's text (Json error naming the field or the line and column).
Result<RawVersion> parse_raw_version(std::string_view text);
// The same, refusing a file whose parsed JSON would cost more than `cost_limit` (json::parse_strict_within; `cost`
// receives the count, above the limit when that refused the file). `cancelled` giving true ends the reading early
// (a Json error; the caller knows why). The reading is work on the processor, not a wait: it asks now and then.
Result<RawVersion> parse_raw_version(std::string_view text, std::uint64_t cost_limit, std::uint64_t& cost,
                                     const std::function<bool()>& cancelled = {});

// Child over parent (no parent: nullopt); the parent's lists are taken over.
ResolvedVersion merge_version(std::string_view requested_id, const RawVersion& child,
                              std::optional<ResolvedVersion> parent, const platform::PlatformTraits& traits);

// Lenient: elements that are not strings or well-formed argument objects give nothing.
std::vector<ResolvedArgument> read_argument_list(const json::Value& elements);
ResolvedRule resolve_rule(const RawRule& rule);

// What the files of one chain may keep for the merge (their texts, arguments, rules, libraries), counted before each
// file's lists are read: real chains keep a few hundred KB, and no file under its own bound can ask for more than
// this.
inline constexpr std::uint64_t kVersionChainLimitBytes = std::uint64_t{64} << 20;

// What one parsed file adds to its chain's count against kVersionChainLimitBytes: never less than what the file keeps
// as read (its texts, libraries and rules, with their os strings and features) together with what its argument lists
// hold once read and what its merge copies from it.
std::uint64_t version_file_cost(const RawVersion& raw);

// versions/<id>/<id>.json and all its ancestors, merged. Every failure is a Launch error, but for an id, jar,
// logging configuration or library path that would leave its folder (`Security` "Unsafe managed path: <value>").
// A chain whose files keep more than kVersionChainLimitBytes is a Launch error naming the file that passed it. Once
// `stop` is raised the walk and the merge end with its reason.
Result<ResolvedVersion> load_launch_version(const std::filesystem::path& versions_folder, std::string_view version_id,
                                            const platform::PlatformTraits& traits, const Stop& stop = {});
// `cancelled` is asked before each file of the chain is read, during its reading, after it is parsed and now and then
// while a long chain is merged: true ends the walk with a Cancelled error. `chain_limit` stands for
// kVersionChainLimitBytes where a test wants a smaller bound.
Result<ResolvedVersion> load_version_chain(const std::filesystem::path& versions_folder, std::string_view version_id,
                                           std::set<std::string, std::less<>>& visited,
                                           const platform::PlatformTraits& traits,
                                           const std::function<bool()>& cancelled = {},
                                           std::uint64_t chain_limit = kVersionChainLimitBytes);

bool rule_allows(const ResolvedRule& rule, const LaunchFeatures& features, const platform::PlatformTraits& traits);
// Every rule holds (an empty list admits).
bool rules_allow(const std::vector<ResolvedRule>& rules, const LaunchFeatures& features,
                 const platform::PlatformTraits& traits);

// <versions>/<jar>/<jar>.jar
std::filesystem::path client_jar_path(const ResolvedVersion& version, const std::filesystem::path& versions_folder);

} // namespace velmora::launch
