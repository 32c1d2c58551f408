#include "state/paths.hpp"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

namespace velmora::state {

namespace {

namespace stdfs = std::filesystem;

constexpr const char* kProductName = "Velmora";

// An XDG base folder: the variable when it is an absolute path, else HOME joined with the fallback, else ".".
stdfs::path xdg_base(const std::function<const char*(const char*)>& get, const char* variable,
                     const char* home_fallback) {
    if (const char* v = get(variable); v != nullptr && v[0] == '/')
        return v;
    if (const char* home = get("HOME"); home != nullptr && home[0] != '\0')
        return stdfs::path(home) / home_fallback;
    return ".";
}

// The error names the folder: "Read-only file system" alone does not tell the player where.
LauncherError create_error(const stdfs::path& dir, std::error_code ec) {
    return LauncherError::io_message("cannot create the folder " + dir.string() + ": " +
                                     LauncherError::io(ec).message());
}

Status create_dir_all(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::create_directories(dir, ec);
    if (ec)
        return fail(create_error(dir, ec));
    // create_directories reports success when the last part exists as something else than a folder.
    if (!stdfs::is_directory(dir, ec))
        return fail(create_error(dir, ec ? ec : std::make_error_code(std::errc::not_a_directory)));
    return {};
}

Result<stdfs::path> real_path(const stdfs::path& p) {
    char buf[PATH_MAX];
    if (::realpath(p.c_str(), buf) == nullptr)
        return fail(LauncherError::io(errno));
    return stdfs::path(buf);
}

} // namespace

LauncherPaths launcher_paths_under(const stdfs::path& root_base, const stdfs::path& local_base) {
    LauncherPaths p;
    p.root = root_base / kProductName;
    p.local = local_base / kProductName;
    p.game_data = p.root / "game data";
    p.shared_data = p.root / "shared data";
    p.cache = p.local / "cache";
    p.downloads = p.cache / "downloads";
    p.runtime = p.local / "runtime";
    p.logs = p.shared_data / "logs";
    return p;
}

LauncherPaths resolve_launcher_paths(const std::function<const char*(const char*)>& getenv_fn) {
    auto get = [&](const char* name) -> const char* { return getenv_fn ? getenv_fn(name) : std::getenv(name); };
    // Set means set: an empty value puts the folder under the current folder.
    const char* app_data = get("AppData");
    const char* local_app_data = get("LocalAppData");

    stdfs::path root_base =
        app_data != nullptr ? stdfs::path(app_data) : xdg_base(get, "XDG_DATA_HOME", ".local/share");
    stdfs::path local_base = local_app_data != nullptr ? stdfs::path(local_app_data)
                             : app_data != nullptr     ? stdfs::path(app_data)
                                                       : xdg_base(get, "XDG_CACHE_HOME", ".cache");

    return launcher_paths_under(root_base, local_base);
}

Status ensure_launcher_dirs(LauncherPaths& paths) {
    for (const stdfs::path* dir : {&paths.root, &paths.local, &paths.game_data, &paths.shared_data, &paths.cache,
                                   &paths.downloads, &paths.runtime, &paths.logs})
        VELMORA_TRY_VOID(create_dir_all(*dir));
    VELMORA_TRY(paths.real_root, real_path(paths.root));
    VELMORA_TRY(paths.real_local, real_path(paths.local));
    return {};
}

} // namespace velmora::state
