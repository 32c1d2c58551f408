/*
 * Ranks discovered Java runtimes against the Java major a Minecraft version needs and turns them
 * into the list the interface shows. The required major is read from the version string, which
 * list_java_runtimes takes from the fetched runtime manifest or replaces with kFallbackJavaMajor.
 * java_score feeds compare_java_candidates, which breaks ties by version and then path.
 * sort_java_candidates orders with it before each candidate becomes a JavaRuntime for
 * serialize_java_runtimes.
 */
#include "java/ranking.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "backend/runtime_manifest.hpp"
#include "core/text.hpp"
#include "java/discovery.hpp"
#include "net/http_client.hpp"

namespace velmora::java {

namespace {

// Reads one dot-separated piece as a decimal number; empty text, any non-digit (a sign included)
// or a value past UINT32_MAX gives 0. Checking after every digit keeps the 64-bit accumulator from
// overflowing.
std::uint32_t version_part(std::string_view part) {
    if (part.empty())
        return 0;
    std::uint64_t value = 0;
    for (char c : part) {
        if (c < '0' || c > '9')
            return 0;
        value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > UINT32_MAX)
            return 0;
    }
    return static_cast<std::uint32_t>(value);
}

} // namespace

std::int64_t java_score(const JavaCandidate& candidate, std::uint32_t required_major) {
    const std::int64_t major = candidate.major;
    const std::int64_t required = required_major;
    // Worked with required 17: a 64-bit 21.0.2 scores (2000 - 4 * 250) + 200 + 0 + 2 + 210 = 1412,
    // and a 64-bit 17.0.9 scores 10000 + 200 + 0 + 9 + 170 = 10379. Signed 64-bit arithmetic keeps
    // the distance and the penalties from wrapping.
    const std::int64_t distance = major > required ? major - required : required - major;
    std::int64_t base = 0;
    if (major == required)
        base = 10000;
    else if (major > required)
        base = std::max<std::int64_t>(0, 2000 - 250 * distance);
    else
        base = std::max<std::int64_t>(0, 500 - 250 * distance);
    if (candidate.data_model_bits >= 64)
        base += 200;
    return base + candidate.minor + candidate.patch + 10 * major;
}

// The score and version comparisons take b against a, so higher values compare less and come
// first; only the path comparison runs a against b, so paths ascend.
std::strong_ordering compare_java_candidates(const JavaCandidate& a, const JavaCandidate& b,
                                             std::uint32_t required_major) {
    if (auto c = java_score(b, required_major) <=> java_score(a, required_major); c != 0)
        return c;
    if (auto c = b.major <=> a.major; c != 0)
        return c;
    if (auto c = b.minor <=> a.minor; c != 0)
        return c;
    if (auto c = b.patch <=> a.patch; c != 0)
        return c;
    // Component by component, each compared byte for byte.
    int c = a.path.compare(b.path);
    return c < 0 ? std::strong_ordering::less : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal;
}

void sort_java_candidates(std::vector<JavaCandidate>& candidates, std::uint32_t required_major) {
    std::stable_sort(candidates.begin(), candidates.end(), [required_major](const auto& a, const auto& b) {
        return compare_java_candidates(a, b, required_major) < 0;
    });
}

// Splits on every dot and keeps empty pieces: "1.20.5" gives 21, "1.20" gives 17, "1" alone reads
// minor 0 and gives 8, while "" or "24w14a" fail the first-piece test and give kFallbackJavaMajor.
std::uint32_t required_java_major(std::string_view minecraft_version) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = minecraft_version.find('.', start);
        parts.push_back(minecraft_version.substr(start, dot == std::string_view::npos ? dot : dot - start));
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    // The split always yields at least one piece, so parts[0] exists even for empty input.
    if (version_part(parts[0]) != 1)
        return kFallbackJavaMajor;
    const std::uint32_t minor = parts.size() > 1 ? version_part(parts[1]) : 0;
    if (minor < 17)
        return 8;
    if (minor == 17)
        return 16;
    if (minor == 18 || minor == 19)
        return 17;
    if (minor == 20)
        return parts.size() > 2 && version_part(parts[2]) >= 5 ? 21 : 17;
    return 21;
}

std::uint32_t required_java_major(const net::HttpClient& client, std::string_view signing_key,
                                  std::string_view platform_key) {
    auto manifest = backend::fetch_runtime_manifest(client, signing_key, platform_key);
    if (!manifest)
        return kFallbackJavaMajor;
    return required_java_major(manifest->minecraft_version);
}

JavaRuntime to_java_runtime(const JavaCandidate& candidate) {
    return JavaRuntime{
        .path = text::utf8_lossy(candidate.path.native()),
        .version = fmt::format("{}.{}.{}", candidate.major, candidate.minor, candidate.patch),
        .major = candidate.major,
        .vendor = candidate.vendor,
        .managed = candidate.managed,
    };
}

std::vector<JavaRuntime> list_java_runtimes(const net::HttpClient* client, std::string_view signing_key,
                                            std::string_view platform_key, const std::filesystem::path& runtime_dir) {
    // Without a client nothing is fetched and the fallback major stands.
    std::uint32_t required = kFallbackJavaMajor;
    if (client)
        required = required_java_major(*client, signing_key, platform_key);
    // A closing launcher ends the inspections too.
    auto candidates = discover_java_candidates(runtime_dir, Stop(client ? &client->closing() : nullptr));
    sort_java_candidates(candidates, required);
    std::vector<JavaRuntime> out;
    out.reserve(candidates.size());
    for (const auto& candidate : candidates)
        out.push_back(to_java_runtime(candidate));
    return out;
}

json::Value serialize_java_runtimes(const std::vector<JavaRuntime>& runtimes) {
    json::Value list = json::Value::array();
    for (const auto& runtime : runtimes) {
        json::Value entry = json::Value::object();
        entry["path"] = runtime.path;
        entry["version"] = runtime.version;
        entry["major"] = runtime.major;
        entry["vendor"] = json::or_null(runtime.vendor);
        entry["managed"] = runtime.managed;
        list.push_back(std::move(entry));
    }
    return list;
}

} // namespace velmora::java
