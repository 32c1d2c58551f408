#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/manifest_paths.hpp"
#include "core/error.hpp"
#include "net/backend.hpp"

namespace velmora::sync {

// One SYNC file the last modpack sync installed.
struct TrackedFile {
    std::string relative_path;
    std::string sha256; // as the manifest gave it
    std::uint64_t size = 0;
    std::uint64_t last_modified_millis = 0;

    friend bool operator==(const TrackedFile&, const TrackedFile&) = default;
};

struct OptionalFile {
    std::string relative_path; // normalised
    std::string optional_key;  // optional-key form, possibly empty

    friend bool operator==(const OptionalFile&, const OptionalFile&) = default;
};

// config/velmora/modpack-state.json: the record of the last completed modpack sync.
struct LocalModpackState {
    std::string manifest_sha256; // the plan's fingerprint
    std::vector<TrackedFile> files;
    std::vector<std::string> optional_keys;
    std::vector<OptionalFile> optional_files;
    std::vector<std::string> seeded_paths;
    std::vector<std::string> sync_roots;

    friend bool operator==(const LocalModpackState&, const LocalModpackState&) = default;
};

// The largest state one manifest can produce, which is what the state's read takes. A manifest file entry costs at
// least 128 bytes of fixed text in the reply when it is SYNC, OPTIONAL and keyed; its state texts (a tracked entry
// with two 20-digit numbers, an optional entry, a key, a root) cost at most 145. Its path enters the state at most
// three times (tracked or seeded, optionalFiles, a root when it has no '/'), its key twice, each at most 1.5 times
// longer lower-cased; everything else at most once, never longer than in the reply (escapes are the shortest ones).
// So the state stays below three times the 16 MiB reply, plus its own keys. Seeded paths a sync keeps from earlier
// manifests are the one growth beyond that: past the bound the state is refused before it is written.
inline constexpr std::size_t kModpackStateLimitBytes = 3 * net::kManifestReplyLimit + 4096;

// No manifest may place a file at this name (backend/manifest_paths).
inline constexpr std::string_view kModpackStateFile = backend::kModpackStateFile;

// Missing top-level keys take their empty values; unknown keys are ignored; an entry missing a key or any value of
// the wrong type makes the whole record unreadable (`Json`).
Result<LocalModpackState> parse_modpack_state(std::string_view text);
// Compact, keys in order.
std::string serialize_modpack_state(const LocalModpackState& state);

// Nothing when the file is missing, unreadable or not UTF-8 (silently), or does not parse (with a warning).
std::optional<LocalModpackState> load_modpack_state(const std::filesystem::path& game_data);
// Written whole through a temporary file; missing folders are created. A state over kModpackStateLimitBytes is
// refused (Io) and the old file stays.
Status save_modpack_state(const std::filesystem::path& game_data, const LocalModpackState& state);

} // namespace velmora::sync
