#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/backend.hpp"

namespace velmora::sync {

struct LocalRuntimeFile {
    std::uint64_t size = 0;
    std::uint64_t last_modified = 0; // Unix milliseconds

    friend bool operator==(const LocalRuntimeFile&, const LocalRuntimeFile&) = default;
};

// runtime-state.json: what the last successful runtime sync verified.
struct LocalRuntimeState {
    std::string runtime_id;
    std::string installed_version_id;
    std::string runtime_sha256;
    std::uint32_t validation_version = 0;
    std::map<std::string, LocalRuntimeFile> files; // byte order of the paths

    friend bool operator==(const LocalRuntimeState&, const LocalRuntimeState&) = default;
};

inline constexpr std::uint32_t kRuntimeValidationVersion = 2;
inline constexpr std::string_view kRuntimeStateFile = "runtime-state.json";
// The largest state one runtime manifest can produce, which is what the state's read takes. A manifest file entry
// costs at least 100 bytes of fixed text in the reply; its state entry (path, two 20-digit numbers) 69 besides the
// path, which enters once, never longer than in the reply; the three ids enter once. So the state stays below the
// 16 MiB reply, plus its own keys.
inline constexpr std::size_t kRuntimeStateLimitBytes = net::kManifestReplyLimit + 4096;

// Missing top-level keys take their empty values, unknown keys are ignored, a repeated top-level key is an error; a
// repeated path keeps its last entry. The five values may also come as an array in key order.
Result<LocalRuntimeState> parse_runtime_state(std::string_view text);
// Compact, keys in order, paths sorted.
std::string serialize_runtime_state(const LocalRuntimeState& state);

} // namespace velmora::sync
