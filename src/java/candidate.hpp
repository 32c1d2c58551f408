#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace velmora::java {

// One inspected Java installation.
struct JavaCandidate {
    // The java executable that was run, as the search formed it (not canonicalised).
    std::filesystem::path path;
    // "java.vendor" trimmed; absent when the property is absent, empty when it is blank.
    std::optional<std::string> vendor;
    std::uint32_t major = 0; // never 0 in an inspected candidate
    std::uint32_t minor = 0;
    std::uint32_t patch = 0;
    // Lies in the managed-runtime folder (decided by discovery; inspect_java always gives false).
    bool managed = false;
    std::uint8_t data_model_bits = 0;

    friend bool operator==(const JavaCandidate&, const JavaCandidate&) = default;
};

} // namespace velmora::java
