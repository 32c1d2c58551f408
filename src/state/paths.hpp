#pragma once

#include <filesystem>
#include <functional>

#include "core/error.hpp"

namespace velmora::state {

// The eight launcher folders, in creation order.
struct LauncherPaths {
    std::filesystem::path root;
    std::filesystem::path local;
    std::filesystem::path game_data;
    std::filesystem::path shared_data;
    std::filesystem::path cache;
    std::filesystem::path downloads;
    std::filesystem::path runtime;
    std::filesystem::path logs;

    // Resolved once at start-up with realpath; link checks only look below these.
    std::filesystem::path real_root;
    std::filesystem::path real_local;
};

// From AppData / LocalAppData (honoured when set, even empty), else XDG data/cache folders.
// The eight folders below the two base folders (each gets the product's folder).
LauncherPaths launcher_paths_under(const std::filesystem::path& root_base, const std::filesystem::path& local_base);
LauncherPaths resolve_launcher_paths(const std::function<const char*(const char*)>& getenv = {});
Status ensure_launcher_dirs(LauncherPaths& paths);

} // namespace velmora::state
