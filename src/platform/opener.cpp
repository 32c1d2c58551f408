#include "platform/opener.hpp"

#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <gio/gio.h>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/process.hpp"

namespace velmora::platform {

namespace {

// posix_spawnp's search: the first executable `name` in PATH (its default when unset).
Result<std::filesystem::path> find_program(std::string_view name) {
    const char* path = std::getenv("PATH");
    std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
    int error = ENOENT;
    for (;;) {
        auto colon = dirs.find(':');
        std::string_view dir = dirs.substr(0, colon);
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (errno == EACCES)
            error = EACCES;
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return fail(LauncherError::io(error));
}

// Owns the started xdg-open: whoever drops it last without a verdict leaves the reaping to a background thread.
struct PendingChild {
    Child child;
    ~PendingChild() {
        if (!child.reaped())
            std::thread([c = std::move(child)]() mutable { (void)c.wait(); }).detach();
    }
};

Status verdict_of(PendingChild& pending, std::chrono::milliseconds bound) {
    if (pending.child.reaped())
        return {};
    VELMORA_TRY(auto ended, pending.child.wait_until(-1, std::chrono::steady_clock::now() + bound));
    if (!ended || ended->code() == 0)
        return {};
    if (ended->kind == ExitStatus::Kind::Signaled)
        return fail(LauncherError::io_message(fmt::format("xdg-open ended by signal {}", ended->value)));
    return fail(LauncherError::io_message(fmt::format("xdg-open exited with status {}", ended->value)));
}

} // namespace

Result<OpenVerdict> Opener::start(std::string_view address) {
    Status opened = open(address);
    return OpenVerdict([opened] { return opened; });
}

Result<OpenVerdict> XdgOpener::start(std::string_view address) {
    // An address that starts like an option would be read as one by xdg-open.
    if (address.empty() || address.front() == '-' || address.find('\0') != std::string_view::npos)
        return fail(LauncherError::io(EINVAL));
    VELMORA_TRY(auto program, find_program("xdg-open"));
    ProcessSpec spec;
    spec.program = std::move(program);
    spec.args = {std::string(address)};
    spec.stdout_mode = ChildOutput::Null;
    spec.stderr_mode = ChildOutput::Inherit;
    spec.grouping = ChildGrouping::ProcessGroup;
    VELMORA_TRY(Child child, spawn_process(spec));
    auto pending = std::make_shared<PendingChild>();
    pending->child = std::move(child);
    return OpenVerdict([pending, bound = verdict_wait_] { return verdict_of(*pending, bound); });
}

Status XdgOpener::open(std::string_view address) {
    VELMORA_TRY(OpenVerdict verdict, start(address));
    return verdict();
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
