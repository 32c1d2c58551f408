#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/error.hpp"

namespace velmora::backend {

// One file of a manifest as far as its place and content go.
struct ListedFile {
    std::string_view relative_path;
    std::string_view sha256;
    std::uint64_t size = 0;
};

// The first path (in key form: "\" as "/", no leading "/") that the list names twice with a different digest or
// size. Paths compare exactly otherwise; a repeat with the same content is no conflict.
std::optional<std::string> path_listed_with_two_contents(const std::vector<ListedFile>& files);

// The files the launcher keeps in the game folder itself (key form). A manifest file there would replace the
// launcher's own or be replaced by it on every launch.
inline constexpr std::string_view kModpackStateFile = "config/velmora/modpack-state.json";
inline constexpr std::string_view kDisabledModsFile = "config/optionalmods/disabled-mods.txt";
inline constexpr std::string_view kGameLockFile = "velmora-game.lock";

// The folder of the parked optional mods: a file "<parking folder>...<name>" is placed as "mods/<name>" while its
// option is on.
inline constexpr std::string_view kParkingFolder = "mods/.optional_mods/";

// The first path (in key form) of the list that is one of the launcher's own files above.
std::optional<std::string> launcher_file_listed(const std::vector<ListedFile>& files);

// Backend "<Kind> manifest lists the path <path>, which is the launcher's own file." for a file at one of the
// launcher's own names; then Backend "<Kind> manifest lists the path <path> twice with different content." when
// `files` (records with `relative_path`, `sha256` and `size`) name one path with two contents: the later would replace
// the earlier on every launch.
template <class Files> Status refuse_path_listed_twice(const Files& files, std::string_view manifest_kind) {
    std::vector<ListedFile> listed;
    listed.reserve(files.size());
    for (const auto& f : files)
        listed.push_back({f.relative_path, f.sha256, f.size});
    if (auto own = launcher_file_listed(listed))
        return fail(LauncherError::backend(
            fmt::format("{} manifest lists the path {}, which is the launcher's own file.", manifest_kind, *own)));
    if (auto twice = path_listed_with_two_contents(listed))
        return fail(LauncherError::backend(
            fmt::format("{} manifest lists the path {} twice with different content.", manifest_kind, *twice)));
    return {};
}

} // namespace velmora::backend
