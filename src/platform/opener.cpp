/*
 * Opens addresses with the desktop's default handler by running xdg-open, and reveals files
 * through the file manager's D-Bus interface. XdgOpener::start checks the address, finds xdg-open
 * on PATH and spawns it. It then hands the child to a reaper thread owned by reapers_. The
 * returned OpenVerdict waits up to verdict_wait_ for the reaper's report in a shared OpenOutcome.
 * open() is start() followed by that wait. reveal_item tries ShowItems over the session bus and
 * falls back to opening the parent folder.
 */
#include "platform/opener.hpp"

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fmt/format.h>
#include <gio/gio.h>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unistd.h>

#include "platform/glib_ptr.hpp"
#include "platform/process.hpp"
#include "platform/thread_owner.hpp"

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
        // An empty PATH element means the current folder: "a::b" tries "a", then ".", then "b".
        std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        // Once a candidate exists but is not executable, the final error is EACCES rather than
        // ENOENT, even if later folders lack the program.
        if (errno == EACCES)
            error = EACCES;
        if (colon == std::string_view::npos)
            break;
        dirs.remove_prefix(colon + 1);
    }
    return fail(LauncherError::io(error));
}

// The reaper's report of how xdg-open ended, shared with the verdict.
struct OpenOutcome {
    std::mutex mutex;
    std::condition_variable ended_cv;
    // Empty until the reaper records how xdg-open ended; it is read and written only under mutex.
    std::optional<Status> verdict;
};

Status verdict_of(const Result<std::optional<ExitStatus>>& waited) {
    if (!waited)
        return fail(waited.error());
    const auto& ended = *waited;
    // An empty exit status or a status whose code() is 0 counts as success.
    if (!ended || ended->code() == 0)
        return {};
    if (ended->kind == ExitStatus::Kind::Signaled)
        return fail(LauncherError::io_message(fmt::format("xdg-open ended by signal {}", ended->value)));
    return fail(LauncherError::io_message(fmt::format("xdg-open exited with status {}", ended->value)));
}

// Waits for xdg-open and reaps it, unless the owner stops first (the process is ending: the child is left alone).
void reap(Child child, const std::shared_ptr<OpenOutcome>& outcome, std::stop_token stop) {
    StopFd wake(std::move(stop));
    auto waited = child.wait_until(wake.stop());
    // The wait ended by the owner's stop without an exit status, so no verdict is recorded and a
    // waiter runs out its bound.
    if (waited && !*waited)
        return;
    std::lock_guard lock(outcome->mutex);
    outcome->verdict = verdict_of(waited);
    // Wakes every verdict waiting on this outcome.
    outcome->ended_cv.notify_all();
}

Status wait_verdict(OpenOutcome& outcome, std::chrono::milliseconds bound) {
    std::unique_lock lock(outcome.mutex);
    // Running out the bound counts as success: xdg-open still running is not treated as a failure.
    if (!outcome.ended_cv.wait_for(lock, bound, [&] { return outcome.verdict.has_value(); }))
        return {};
    return *outcome.verdict;
}

} // namespace

// Opens synchronously, and the verdict simply returns the stored result each time.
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
    auto outcome = std::make_shared<OpenOutcome>();
    // The child moves into the reaper's lambda. The outcome is shared, so it outlives whichever of
    // the reaper and the verdict finishes last.
    reapers_.start([c = std::move(child), outcome](std::stop_token stop) mutable {
        reap(std::move(c), outcome, std::move(stop));
    });
    // The bound is copied when start runs, so later changes to verdict_wait_ do not affect this
    // verdict.
    return OpenVerdict([outcome, bound = verdict_wait_] { return wait_verdict(*outcome, bound); });
}

Status XdgOpener::open(std::string_view address) {
    VELMORA_TRY(OpenVerdict verdict, start(address));
    return verdict();
}

namespace {

// Gives false on any failure, so the caller can fall back: no session bus, a path that cannot
// become a file URI, or an error reply. The call waits at most 3000 ms.
bool show_in_file_manager(const std::filesystem::path& path) {
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus)
        return false;
    GCharPtr uri(g_filename_to_uri(path.c_str(), nullptr, nullptr));
    if (!uri)
        return false;
    const gchar* uris[] = {uri.get(), nullptr};
    GError* raw = nullptr;
    GVariantPtr reply(g_dbus_connection_call_sync(
        bus.get(), "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 3000, nullptr, &raw));
    // Wrapped only to free the error; the reply alone decides the result.
    GErrorPtr error(raw);
    return reply != nullptr;
}

} // namespace

Status reveal_item(const std::filesystem::path& path, Opener& opener) {
    if (show_in_file_manager(path))
        return {};
    // The fallback opens the containing folder without selecting the item, and returns the
    // opener's result.
    return opener.open(path.parent_path().string());
}

} // namespace velmora::platform
