/*
 * choose_java picks the Java runtime for a launch through the three injected steps of
 * JavaChoiceSteps. It tries the player's configured path, then ranked discovery, then a managed
 * download. The stop is checked after the inspection and after discovery, so a cancel there ends
 * the choice with its reason instead of falling through to a later step.
 */
#include "java/choice.hpp"

#include <algorithm>

#include "config/log.hpp"
#include "java/ranking.hpp"

namespace velmora::java {

namespace {

constexpr std::string_view kLog = "velmora_lib::java";

} // namespace

Result<JavaCandidate> choose_java(const config::Settings& settings, std::uint32_t required_major,
                                  const JavaChoiceSteps& steps) {
    // A configured path counts only when automatic choice is off; with java_auto set it is ignored
    // without a log line.
    if (settings.java_path && !settings.java_auto) {
        auto chosen = steps.inspect(*settings.java_path);
        // The stop is checked before the result, so an inspection cut short by a cancel is not
        // logged as an uninspectable Java.
        if (auto reason = steps.stop.reason())
            return fail(std::move(*reason));
        if (!chosen) {
            log::warn(kLog, "the chosen Java could not be inspected", {{"path", *settings.java_path}});
        } else if (chosen->major >= required_major) {
            return std::move(*chosen);
        } else {
            log::warn(kLog, "the chosen Java is too old for this pack; falling back",
                      {{"chosen", chosen->major}, {"required", required_major}});
        }
    }

    std::vector<JavaCandidate> found = steps.discover();
    if (auto reason = steps.stop.reason())
        return fail(std::move(*reason));
    // Ranking comes first so that, among the candidates new enough, the first found is the
    // best-ranked one.
    sort_java_candidates(found, required_major);
    auto usable =
        std::find_if(found.begin(), found.end(), [&](const JavaCandidate& c) { return c.major >= required_major; });
    if (usable != found.end())
        return std::move(*usable);

    log::info(kLog, "no suitable Java found; downloading one", {{"required_version", required_major}});
    // The install's result, success or failure, is returned as it comes; no stop check follows it
    // here.
    return steps.install(required_major);
}

} // namespace velmora::java
