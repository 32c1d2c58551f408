#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "backend/manifest_paths.hpp"
#include "core/error.hpp"
#include "net/backend.hpp"
#include "sync/modpack_state.hpp"

namespace velmora::sync {

// Optional keys the player switched off, in byte order.
using DisabledSet = std::set<std::string>;

// No manifest may place a file at this name (backend/manifest_paths).
inline constexpr std::string_view kDisabledModsFile = backend::kDisabledModsFile;
// What the disabled set's read takes. A manifest's keys disabled by default cost at least 17 bytes each in the reply
// (`,"optionalKey":""`) and their line at most 1.5 times the key lower-cased, plus its line feed: below 1.5 times
// the 16 MiB reply. The rest leaves room for the keys the player switches off; past it a write is refused.
inline constexpr std::size_t kDisabledModsLimitBytes = 2 * net::kManifestReplyLimit;
inline constexpr std::string_view kParkingFolder = backend::kParkingFolder;

// Lines ended by LF or CR LF, each trimmed and lower-cased; blank lines skipped.
DisabledSet parse_disabled_mods(std::string_view text);
// Each key followed by a line feed; the empty set is the empty text.
std::string serialize_disabled_mods(const DisabledSet& set);

// The set as the file holds it; any failure (a missing file included) gives the empty set.
DisabledSet read_disabled_mods(const std::filesystem::path& game_data);
Status write_disabled_mods(const std::filesystem::path& game_data, const DisabledSet& set);

// What an update does with a file that exists but cannot be read (or is not UTF-8): either way it stays as it was.
enum class UnreadableSet {
    Fail,  // an `Io` error
    Leave, // no change: the empty set is given, as reading it gives
};

// One read-modify-write of the file under `lock`: a missing file starts empty. The set is written only when `change`
// reports that it should be. Gives the set.
Result<DisabledSet> update_disabled_mods(const std::filesystem::path& game_data, std::mutex& lock,
                                         const std::function<bool(DisabledSet&)>& change,
                                         UnreadableSet unreadable = UnreadableSet::Fail);

// Gives parked optional mods their active copy in mods/ while enabled and takes it away while disabled, then deletes
// every untracked file in the state's sync roots (none when the state has no roots). Gives the number of files that
// cleaning deleted.
Result<std::uint32_t> reconcile_optional_mods(const std::filesystem::path& game_data, const LocalModpackState& state);

// A parked file's key from its name, stable across versions ("sodium-fabric-mc1.20.1-0.5.3.jar" -> "sodium").
std::string mod_name_key(std::string_view file_name);

} // namespace velmora::sync
