#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/stop.hpp"
#include "java/candidate.hpp"

namespace velmora::net {
class HttpClient;
}
namespace velmora::state {
class EventSink;
}

namespace velmora::java {

namespace stdfs = std::filesystem;

// The package chosen from one provider.
struct JavaPackage {
    std::optional<std::uint64_t> size; // Adoptium only
    std::string name;
    std::string download_url;
    std::string sha256;
    std::string archive_type; // "zip" or "tar.gz"
    std::string provider;     // "Azul" or "Eclipse Adoptium"

    friend bool operator==(const JavaPackage&, const JavaPackage&) = default;
};

// What one managed installation works with.
struct JavaInstallContext {
    std::shared_ptr<const net::HttpClient> client;
    stdfs::path downloads_dir; // archives go to <downloads>/java
    stdfs::path runtime_dir;   // runtimes go to <runtime>/<package>
    // The services' API bases as configured, version path included: "https://api.azul.com/metadata/v1",
    // "https://api.adoptium.net/v3".
    std::string azul_base_url;
    std::string adoptium_base_url;
    // Receives `preparingMinecraft` progress while the archive downloads; may be null.
    std::shared_ptr<state::EventSink> events;
    // When set and raised, the installation stops at its next step (no other provider is tried) with `Launch`
    // "ui.launch.feedback.cancelled"; an unpacked temporary folder is removed.
    const StopSource* cancel = nullptr;
};

// Azul, then Eclipse Adoptium: the first package that downloads, unpacks and inspects ends it with its candidate
// (`managed` true, path under runtime_dir). Both failing: one ERROR event listing every failure, then `ManagedJava`
// for `required_major`. Blocking.
Result<JavaCandidate> install_managed_java(const JavaInstallContext& context, std::uint32_t required_major);

// The pieces, for tests.
Result<JavaPackage> lookup_azul_package(const JavaInstallContext& context, std::uint32_t required_major);
Result<JavaPackage> lookup_adoptium_package(const JavaInstallContext& context, std::uint32_t required_major);
// From the Azul answer (a list, or an object whose "value" is one): the first package with a download URL and a
// SHA-256 decides; none when no package has both.
Result<std::optional<JavaPackage>> pick_azul_package(const json::Value& answer, std::string_view archive_type);
// From the Adoptium answer: the first asset with a link and a checksum decides.
Result<JavaPackage> pick_adoptium_package(const json::Value& assets);
// Download (size and SHA-256 checked), unpack beside the install folder, inspect, move into place. A runtime with the
// installation's mark at the package's name is never replaced: one there from the start is used as it is (nothing is
// fetched or unpacked), one put there meanwhile (by another launcher) is kept and this unpack removed.
Result<JavaCandidate> install_java_package(const JavaInstallContext& context, const JavaPackage& package);
// A Java archive is some 50 MiB; a package whose stated size is larger than this is refused ("Java archive is larger
// than 1 GiB") and none is downloaded past it.
inline constexpr std::uint64_t kJavaArchiveLimitBytes = std::uint64_t{1} << 30;
// A Java runtime unpacks to a few hundred MiB; past this much data the archive is refused.
inline constexpr std::uint64_t kJavaUnpackedLimitBytes = std::uint64_t{4} << 30;
// "zip" or "tar.gz" into the folder behind `folder`: every entry is made beneath that descriptor, so an unpack whose
// folder is removed or renamed meanwhile fails rather than writing elsewhere. More than `max_bytes` of file data:
// `Launch` "Java archive unpacks to more than {size}"; a raised `stop` ends it with its reason. Blocking.
Status extract_java_archive_into(const stdfs::path& archive, int folder, std::string_view archive_type,
                                 const Stop& stop = {}, std::uint64_t max_bytes = kJavaUnpackedLimitBytes);
// Called on the unpacking thread after each entry is made, with its name beneath the folder: tests hold an unpack
// between two entries there. Null otherwise.
extern void (*after_unpacked_entry)(std::string_view relative);
// ASCII letters, digits, '-', '.', '_' stay; every other character (per code point) becomes '_'.
std::string sanitize_package_name(std::string_view name);
// The install folder's name: the package name without ".<archive type>" when it ends so, cleaned. `Launch` when the
// result is empty, ".", ".." or starts with '.'.
Result<std::string> install_folder_name(const JavaPackage& package);
// One `preparingMinecraft` transfer event for a download report.
void java_install_progress(state::EventSink& events, std::uint64_t received, std::optional<std::uint64_t> total);

} // namespace velmora::java
