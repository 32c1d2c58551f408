#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "config/settings.hpp"
#include "core/error.hpp"
#include "core/stop.hpp"
#include "java/candidate.hpp"

namespace velmora::java {

// The three ways to a Java runtime, in the order the launch tries them.
struct JavaChoiceSteps {
    std::function<std::optional<JavaCandidate>(const std::filesystem::path&)> inspect; // the player's own choice
    std::function<std::vector<JavaCandidate>()> discover;                              // everything installed
    std::function<Result<JavaCandidate>(std::uint32_t required_major)> install;        // a managed download
    // What ends the choice (a cancel, a closing launcher); empty: it goes on.
    Stop stop;
};

// The player's runtime when automatic choice is off and it is new enough; else the best-ranked discovered runtime
// of at least the required major; else a managed installation (its failure is returned). Once `stop` gives a
// reason after a step, the choice ends with it.
Result<JavaCandidate> choose_java(const config::Settings& settings, std::uint32_t required_major,
                                  const JavaChoiceSteps& steps);

} // namespace velmora::java
