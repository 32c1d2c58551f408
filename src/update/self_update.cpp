#include "update/self_update.hpp"

#include <algorithm>
#include <fmt/format.h>

#include "state/launch_progress.hpp"

namespace velmora::update {

namespace {

LauncherError wrapped(const LauncherError& e) {
    return LauncherError::other("launcher update: " + e.display());
}

Result<Updater> create_updater(const UpdaterSettings& settings, std::shared_ptr<const net::HttpClient> client) {
    auto updater = Updater::create(settings, std::move(client));
    if (!updater)
        return fail(wrapped(updater.error()));
    return updater;
}

Status run_install(const UpdaterSettings& settings, std::shared_ptr<const net::HttpClient> client,
                   state::EventSink& events, const InstallTarget& target, const net::DownloadTiming& timing) {
    VELMORA_TRY(auto updater, create_updater(settings, std::move(client)));
    auto offered = updater.check();
    if (!offered)
        return fail(wrapped(offered.error()));
    if (!*offered)
        return fail(LauncherError::backend("Launcher is already up to date."));
    const OfferedUpdate& update = **offered;

    std::atomic<std::uint64_t> received{0};
    emit_update_progress(events, "downloading", 0, std::nullopt);
    // The package goes straight to a file beside the executable: it is never held in memory.
    auto package = StagedFile::create(target.executable);
    if (!package)
        return fail(wrapped(package.error()));
    auto downloaded = updater.download(
        update, package->write_fd(),
        [&](std::size_t length, std::optional<std::uint64_t> total) {
            emit_update_progress(events, "downloading", received += length, total);
        },
        [&] { emit_update_progress(events, "verifying", received.load(), std::nullopt); },
        [&] {
            received = 0;
            emit_update_progress(events, "downloading", 0, std::nullopt);
        },
        timing);
    if (!downloaded)
        return fail(wrapped(downloaded.error()));
    if (auto verified = updater.verify(update, package->read_fd()); !verified)
        return fail(wrapped(verified.error()));

    auto executable = package_executable(std::move(*package), target.executable);
    if (!executable)
        return fail(wrapped(executable.error()));
    auto replaced = replace_executable(target.executable, std::move(*executable), update.version);
    if (!replaced)
        return fail(wrapped(replaced.error()));

    emit_update_progress(events, "restarting", 0, std::nullopt);
    if (target.restart) {
        if (auto restarted = target.restart(); !restarted) {
            auto restored = replaced->restore();
            return fail(LauncherError::other(
                fmt::format("launcher update: the launcher could not restart: {}; {}", restarted.error().display(),
                            restored ? "the previous version is back in place"
                                     : "the previous version could not be put back: " + restored.error().display())));
        }
    }
    replaced->forget_previous();
    return {};
}

} // namespace

json::Value launcher_update_to_json(const LauncherUpdate& update) {
    json::Value out = json::Value::object();
    out["version"] = update.version;
    out["notes"] = json::or_null(update.notes);
    out["mandatory"] = update.mandatory;
    return out;
}

std::optional<double> transfer_fraction(std::uint64_t transferred, std::optional<std::uint64_t> total) {
    if (!total || *total == 0)
        return std::nullopt;
    return std::min(1.0, double(transferred) / double(*total));
}

json::Value update_progress_to_json(std::string_view phase, std::uint64_t transferred,
                                    std::optional<std::uint64_t> total) {
    json::Value out = json::Value::object();
    out["phase"] = phase;
    out["transferredBytes"] = transferred;
    out["totalBytes"] = json::or_null(total);
    state::write_fraction_entry(out, transfer_fraction(transferred, total));
    return out;
}

void emit_update_progress(state::EventSink& events, std::string_view phase, std::uint64_t transferred,
                          std::optional<std::uint64_t> total) {
    (void)events.emit(kUpdateProgressEvent, update_progress_to_json(phase, transferred, total));
}

Result<std::optional<LauncherUpdate>> check_launcher_update(const UpdaterSettings& settings,
                                                            std::shared_ptr<const net::HttpClient> client) {
    VELMORA_TRY(auto updater, create_updater(settings, std::move(client)));
    auto offered = updater.check();
    if (!offered)
        return fail(wrapped(offered.error()));
    if (!*offered)
        return std::nullopt;
    return LauncherUpdate{(*offered)->version, (*offered)->notes, false};
}

Status install_launcher_update(const UpdaterSettings& settings, std::shared_ptr<const net::HttpClient> client,
                               state::EventSink& events, std::atomic<bool>& in_progress, const InstallTarget& target,
                               const net::DownloadTiming& timing) {
    bool idle = false;
    if (!in_progress.compare_exchange_strong(idle, true))
        return fail(LauncherError::backend("Launcher update is already in progress."));
    auto result = run_install(settings, std::move(client), events, target, timing);
    in_progress.store(false);
    return result;
}

} // namespace velmora::update
