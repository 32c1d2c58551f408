#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/stop.hpp"
#include "java/candidate.hpp"

namespace velmora::java {

namespace stdfs = std::filesystem;

// One inspection may take this long; then the probe's whole process group is killed.
inline constexpr std::chrono::seconds kInspectionLimit{10};
// What an inspection keeps of each output: the property listing of a real java is a few KiB; the rest of a probe
// that writes without end is read and dropped.
inline constexpr std::size_t kInspectionOutputBytes = std::size_t{1} << 20;
// Inspections running at once: a discovery of many candidates starts a few processes at a time, not all of them.
inline constexpr std::size_t kInspectionWorkers = 4;

// The places of the Linux search, in search order after the managed folder is put third.
struct JavaSearchPlaces {
    // Each real subfolder (not a link) is a Java home: "/usr/lib/jvm".
    std::vector<stdfs::path> jvm_roots;
    // The official game launcher's runtimes: <root>/<component>/<platform>/<component> ("$HOME/.minecraft/runtime").
    std::optional<stdfs::path> minecraft_runtime_root;
    // PATH as set; entries are split at ':' and only those whose last component is "bin" count.
    std::optional<std::string> path_variable;

    // From HOME and PATH (std::getenv when `getenv` is empty).
    static JavaSearchPlaces from_environment(const std::function<const char*(const char*)>& getenv = {});
};

// Every Java runtime found, inspected in parallel (kInspectionWorkers at a time); results in the order the inspections
// finished (callers sort). Never fails: a place, executable or inspection that does not work only contributes nothing.
// Blocking.
// `stop` (a cancelled launch, a closing launcher) is asked from every worker: once it gives a reason, nothing more is
// inspected and what was found so far is given; an inspection it ends fails with that reason, and its probe's process
// group is killed.
std::vector<JavaCandidate> discover_java_candidates(const stdfs::path& managed_root, const Stop& stop = {});
std::vector<JavaCandidate> discover_java_candidates(const stdfs::path& managed_root, const JavaSearchPlaces& places,
                                                    const Stop& stop = {});

// The java executables of a search, in search order: existing regular files only, the first of each canonical path
// kept with its own path text. Nothing is run.
std::vector<stdfs::path> java_executables(const stdfs::path& managed_root, const JavaSearchPlaces& places);

// Runs `java -XshowSettings:properties -version` (own process group, killed whole at kInspectionLimit or on `stop`)
// and reads the version, vendor and data model once that process has exited, even while something it left running
// still holds its output. Failures are `Launch` errors with the texts of the inspection table, or the stop's reason.
// Blocking.
Result<JavaCandidate> inspect_java(const stdfs::path& java, const Stop& stop = {});
// inspect_java; a failure is logged at DEBUG (only while `java` is an existing regular file) and dropped.
std::optional<JavaCandidate> inspect_java_logged(const stdfs::path& java, const Stop& stop = {});
// One discovery task: inspect_java_logged, then `managed` from the canonical path against `managed_root_key`.
std::optional<JavaCandidate> inspect_candidate_task(const stdfs::path& java, const stdfs::path& managed_root_key,
                                                    const Stop& stop = {});

// The file an installation writes last inside a runtime's folder, before the folder gets its name in the managed
// folder. A package folder there without it was cut short (an earlier version's reinstall killed while it removed the
// old folder) or was installed by a version that wrote no mark: it is never offered, and the next launch that needs
// its Java installs the package again.
inline constexpr std::string_view kInstalledMark = ".velmora-installed";
// The package folder (runtime/<package>) holds the mark as a regular file of its own (no link).
bool is_whole_managed_package(const stdfs::path& package_folder);
// `java` lies beneath a package folder of `managed_root` that is not whole (a path given by the player).
bool is_in_cut_managed_package(const stdfs::path& managed_root, const stdfs::path& java);

// Parsing pieces of the inspection, pure.
// The untrimmed value of the first "key = value" line whose trimmed key matches exactly.
std::optional<std::string> parse_java_properties(std::string_view output, std::string_view key);
struct JavaVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    friend bool operator==(const JavaVersion&, const JavaVersion&) = default;
};
// "1.8.0_392" -> 8.0.392, "17.0.9" -> 17.0.9, "21-ea" -> 21.0.0; none when there is no nonzero major.
std::optional<JavaVersion> parse_java_version(std::string_view java_version);
// Version, vendor and bits of an inspection's output; `Launch` "Java version is missing at ..." without a version.
Result<JavaCandidate> candidate_from_output(const stdfs::path& java, std::string_view output);

// A regular file, links followed.
bool is_existing_file(const stdfs::path& path);
// Subfolders that are folders themselves (links do not count), as full paths; empty when unreadable.
std::vector<stdfs::path> list_subdirectories(const stdfs::path& folder);
// realpath of the path; the path unchanged when that fails.
stdfs::path canonical_key(const stdfs::path& path);
// Whole-component prefix test.
bool path_starts_with(const stdfs::path& path, const stdfs::path& prefix);

} // namespace velmora::java
