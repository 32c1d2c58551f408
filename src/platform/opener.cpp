#include "platform/opener.hpp"

#include <cerrno>
#include <fcntl.h>
#include <gio/gio.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>

extern char** environ;

namespace velmora::platform {

namespace {

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

} // namespace

Status XdgOpener::open(std::string_view address) {
    // An address that starts like an option would be read as one by xdg-open.
    if (address.empty() || address.front() == '-' || address.find('\0') != std::string_view::npos)
        return fail(LauncherError::io(EINVAL));
    std::string program = "xdg-open";
    std::string target(address);
    char* argv[] = {program.data(), target.data(), nullptr};

    FileActions files;
    posix_spawn_file_actions_addopen(&files.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    SpawnAttr attr;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr.attr, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attr.attr, &defaults);
    posix_spawnattr_setflags(&attr.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr.attr, 0);

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, program.c_str(), &files.actions, &attr.attr, argv, environ);
    if (rc != 0)
        return fail(LauncherError::io(rc));
    // The browser may outlive us; only the short-lived xdg-open child is waited for, off the caller's thread.
    std::thread([pid] {
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return {};
}

namespace {

bool show_in_file_manager(const std::filesystem::path& path) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus)
        return false;
    bool shown = false;
    if (gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr)) {
        const gchar* uris[] = {uri, nullptr};
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &error);
        if (reply) {
            g_variant_unref(reply);
            shown = true;
        }
        if (error)
            g_error_free(error);
        g_free(uri);
    }
    g_object_unref(bus);
    return shown;
}

} // namespace

Status reveal_item(const std::filesystem::path& path, Opener& opener) {
    if (show_in_file_manager(path))
        return {};
    return opener.open(path.parent_path().string());
}

} // namespace velmora::platform
