#include "java/install.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <fmt/format.h>
#include <future>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/log.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "files/files.hpp"
#include "files/leftovers.hpp"
#include "java/discovery.hpp"
#include "net/backend.hpp"
#include "net/download.hpp"
#include "platform/folder_lock.hpp"
#include "platform/thread_owner.hpp"
#include "state/launch_progress.hpp"

namespace velmora::java {

namespace {

constexpr std::string_view kLogTarget = "velmora_lib::java::install";

// The request words of this platform.
constexpr std::string_view kOs = "linux";
constexpr std::string_view kAzulArch = "x86_64";
constexpr std::string_view kAdoptiumArch = "x64";
constexpr std::string_view kAzulArchiveTypes[] = {"tar.gz"};

constexpr std::string_view kAzul = "Azul";
constexpr std::string_view kAdoptium = "Eclipse Adoptium";

bool cancelled(const JavaInstallContext& context) {
    return context.cancel && context.cancel->raised();
}

LauncherError cancelled_error() {
    return LauncherError::cancelled();
}

// A cancel, or the launcher closing (the client then stops every request): the install ends with that reason, which
// is no provider's failure.
std::optional<LauncherError> install_stopped(const JavaInstallContext& context) {
    if (cancelled(context))
        return cancelled_error();
    return context.client ? context.client->stopped() : std::nullopt;
}

std::string join(const std::vector<std::string>& parts, std::string_view separator) {
    std::string out;
    for (const auto& part : parts) {
        if (!out.empty())
            out += separator;
        out += part;
    }
    return out;
}

bool is_real_folder(const stdfs::path& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// syncfs cannot be interrupted and may wait long behind other writes to the disk, so it runs on a thread of its own
// with a descriptor of its own (no lock rides on it): a stop ends the wait for it at once, the installation then
// marks nothing and removes its folder, and the thread finishes the sync alone.
Status sync_file_system(int folder, const stdfs::path& shown, const Stop& stop) {
    struct Sync {
        fs::UniqueFd folder;
        StopSource done{LauncherError::cancelled()}; // raised once synced (its reason is never read)
        std::atomic<int> error{0};
    };
    auto sync = std::make_shared<Sync>();
    sync->folder = fs::UniqueFd(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!sync->folder || sync->done.fd() < 0)
        return fail(LauncherError::io(errno).about("folder " + shown.string()));
    // On the owner of the background threads: the exit path joins it within its bound, and a sync still in the
    // kernel past that ends with the process (it keeps only its own data).
    try {
        platform::background_threads().start([sync](std::stop_token) {
            if (::syncfs(sync->folder.get()) != 0)
                sync->error = errno;
            sync->done.raise();
        });
    } catch (const std::system_error& e) {
        return fail(LauncherError::io(e.code().value()).about("folder " + shown.string()));
    }
    const auto stops = stop.fds();
    std::array<pollfd, 1 + Stop::kMostSources> waits{};
    waits[0] = {sync->done.fd(), POLLIN, 0};
    for (std::size_t i = 0; i < stops.size(); ++i)
        waits[i + 1] = {stops[i], POLLIN, 0};
    for (;;) {
        if (::poll(waits.data(), waits.size(), -1) < 0 && errno != EINTR)
            return fail(LauncherError::io(errno).about("folder " + shown.string()));
        if (auto reason = stop.reason())
            return fail(std::move(*reason));
        if (waits[0].revents & POLLIN)
            break;
    }
    if (const int error = sync->error.load())
        return fail(LauncherError::io(error).about("folder " + shown.string()));
    return {};
}

// Everything unpacked is on the disk before the mark that says so (a power loss after the rename finds whole files),
// and the mark is the last thing written into the folder.
Status mark_whole(int folder, const stdfs::path& shown, const Stop& stop) {
    VELMORA_TRY_VOID(sync_file_system(folder, shown, stop));
    fs::UniqueFd mark(
        ::openat(folder, kInstalledMark.data(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!mark || ::fsync(mark.get()) != 0 || ::fsync(folder) != 0)
        return fail(LauncherError::io(errno).about("file " + (shown / kInstalledMark).string()));
    return {};
}

// The folder `name` of the folder behind `runtime` is a runtime an installation finished: a real folder holding the
// mark as a regular file.
bool holds_whole_runtime(int runtime, const std::string& name) {
    struct stat st {};
    if (::fstatat(runtime, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
        return false;
    const std::string mark = name + "/" + std::string(kInstalledMark);
    return ::fstatat(runtime, mark.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

enum class Placed { Moved, KeptWhole };

// The unpacked folder `unpack` takes the name `name` in one step for every reader, unless a whole runtime (with its
// mark) stands there: that one is kept, since a game may have started from it, and the caller removes its unpack.
// A folder without the mark (cut short, or an earlier version's) is exchanged with it, so the name always holds one
// whole runtime, and the old one, now under the unpack folder's leftover name, is removed afterwards (by the
// start-up clean-up when this launcher dies first). A file system without exchange renames the old one aside under
// such a name first; between the two renames the name holds nothing, never part of a runtime, and when the new one
// cannot go in the old one goes back. The look at the name and the swap happen under the runtime folder's lock, so
// two installations never both find the name free or unmarked; the wait for it ends on `stop`.
Result<Placed> move_into_place(int runtime, const stdfs::path& runtime_dir, const std::string& unpack,
                               const std::string& name, const Stop& stop) {
    const stdfs::path shown = runtime_dir / name;
    const platform::LockWait lock = platform::wait_for_lock(runtime, LOCK_EX, stop, [&] {
        log::info(kLogTarget, "waiting for another launcher to put its runtime in place", {{"folder", shown.string()}});
    });
    if (lock.state == platform::LockWait::State::Stopped)
        return fail(LauncherError(*lock.reason));
    if (lock.state == platform::LockWait::State::Failed)
        return fail(LauncherError::io(lock.error).about("folder " + runtime_dir.string()));
    // Without locks (some network file systems) the look and the swap are only as close as they can be.
    struct Unlock {
        int fd;
        bool held;
        ~Unlock() {
            if (held)
                platform::let_go_of_lock(fd);
        }
    } unlock{runtime, lock.state == platform::LockWait::State::Held};

    for (int round = 0; round < 8; ++round) {
        if (holds_whole_runtime(runtime, name))
            return Placed::KeptWhole;
        if (::renameat2(runtime, unpack.c_str(), runtime, name.c_str(), RENAME_NOREPLACE) == 0) {
            (void)::fsync(runtime);
            return Placed::Moved;
        }
        int error = errno;
        if (error == EEXIST || error == ENOTEMPTY) {
            if (::renameat2(runtime, unpack.c_str(), runtime, name.c_str(), RENAME_EXCHANGE) == 0) {
                (void)::fsync(runtime);
                files::remove_own_folder(runtime_dir / unpack);
                return Placed::Moved;
            }
            error = errno;
            if (error == ENOENT)
                continue; // gone in the meantime: the name is free again
        }
        if (error != EINVAL && error != ENOSYS && error != EOPNOTSUPP)
            return fail(LauncherError::io(error).about("folder " + shown.string()));
        // No renameat2 flags here: the old folder goes aside, then the new one takes the name.
        const std::string aside = files::new_unpack_folder_name(name);
        bool moved_aside = true;
        if (::renameat(runtime, name.c_str(), runtime, aside.c_str()) != 0) {
            if (errno != ENOENT)
                return fail(LauncherError::io(errno).about("folder " + shown.string()));
            moved_aside = false;
        }
        if (::renameat(runtime, unpack.c_str(), runtime, name.c_str()) == 0) {
            (void)::fsync(runtime);
            if (moved_aside)
                files::remove_own_folder(runtime_dir / aside);
            return Placed::Moved;
        }
        error = errno;
        if (error != EEXIST && error != ENOTEMPTY) {
            // The new one cannot go in (EIO, ESTALE on a network file system): the old one goes back to its name.
            if (moved_aside && ::renameat(runtime, aside.c_str(), runtime, name.c_str()) != 0)
                log::warn(kLogTarget, "the old runtime could not be put back",
                          {{"folder", shown.string()}, {"aside", aside}});
            return fail(LauncherError::io(error).about("folder " + shown.string()));
        }
        // Another launcher (an earlier version, which takes no lock) put the package in place between the two
        // renames: round again.
        if (moved_aside)
            files::remove_own_folder(runtime_dir / aside);
    }
    return fail(LauncherError::io_message("the folder " + shown.string() + " kept changing while it was replaced"));
}

// The java of an unpacked package: the folder itself, then its single top folder, each as H, H/jre, H/Contents/Home.
Result<JavaCandidate> find_unpacked_java(const stdfs::path& unpacked, const stdfs::path& shown_folder) {
    std::vector<stdfs::path> homes{unpacked};
    std::vector<stdfs::path> entries;
    if (auto listing = fs::FolderEntries::open_path(unpacked))
        while (auto entry = listing->next())
            if (entry->name != kInstalledMark)
                entries.push_back(unpacked / entry->name);
    if (entries.size() == 1 && is_real_folder(entries.front()))
        homes.push_back(entries.front());
    std::vector<std::string> failures;
    for (const auto& home : homes) {
        for (const stdfs::path& candidate : {home, home / "jre", home / "Contents/Home"}) {
            stdfs::path java = candidate / "bin" / "java";
            if (!is_existing_file(java))
                continue;
            auto inspected = inspect_java(java);
            if (inspected)
                return std::move(*inspected);
            failures.push_back(inspected.error().display());
        }
    }
    if (failures.empty())
        return fail(LauncherError::launch("Java executable is missing in extracted archive: " +
                                          text::utf8_lossy(shown_folder.native())));
    return fail(LauncherError::launch(join(failures, " | ")));
}

} // namespace

std::string sanitize_package_name(std::string_view name) {
    std::string out;
    std::size_t pos = 0;
    while (pos < name.size()) {
        const char c = name[pos];
        const std::size_t before = pos;
        text::next_code_point(name, pos);
        const bool ascii = pos == before + 1 && static_cast<unsigned char>(c) < 0x80;
        const bool kept = ascii && files::is_clean_name_char(c);
        out += kept ? c : '_';
    }
    return out;
}

Result<std::string> install_folder_name(const JavaPackage& package) {
    std::string_view name = package.name;
    const std::string ending = "." + package.archive_type;
    if (name.ends_with(ending))
        name.remove_suffix(ending.size());
    std::string cleaned = sanitize_package_name(name);
    if (cleaned.empty() || cleaned == "." || cleaned == ".." || cleaned.starts_with('.'))
        return fail(LauncherError::launch("Unsafe Java package name: " + package.name));
    return cleaned;
}

void java_install_progress(state::EventSink& events, std::uint64_t received, std::optional<std::uint64_t> total) {
    std::optional<double> fraction;
    if (total && *total > 0)
        fraction = static_cast<double>(received) / static_cast<double>(*total);
    state::emit_transfer_progress(events, state::LaunchPhase::PreparingMinecraft, {}, fraction);
}

Result<std::optional<JavaPackage>> pick_azul_package(const json::Value& answer, std::string_view archive_type) {
    const json::Value* list = &answer;
    if (answer.is_object())
        if (const json::Value* value = json::find(answer, "value"))
            list = value;
    auto malformed = [](const LauncherError& error) {
        return LauncherError::launch("Azul returned malformed package metadata: " + error.message());
    };
    if (auto is_array = json::expect_array(*list); !is_array)
        return fail(malformed(is_array.error()));
    std::optional<JavaPackage> chosen;
    for (const auto& element : *list) {
        if (auto is_object = json::expect_object(element); !is_object)
            return fail(malformed(is_object.error()));
        auto name = json::defaulted_field(element, "name", std::string{}, json::as_string);
        auto url = json::defaulted_field(element, "download_url", std::string{}, json::as_string);
        auto sha256 = json::defaulted_field(element, "sha256_hash", std::string{}, json::as_string);
        for (const auto* field : {&name, &url, &sha256})
            if (!*field)
                return fail(malformed(field->error()));
        if (!chosen && !url->empty() && !sha256->empty())
            chosen = JavaPackage{.size = std::nullopt,
                                 .name = std::move(*name),
                                 .download_url = std::move(*url),
                                 .sha256 = std::move(*sha256),
                                 .archive_type = std::string(archive_type),
                                 .provider = std::string(kAzul)};
    }
    return chosen;
}

Result<JavaPackage> lookup_azul_package(const JavaInstallContext& context, std::uint32_t required_major) {
    std::vector<std::string> inner;
    for (std::string_view archive_type : kAzulArchiveTypes) {
        const std::string url =
            fmt::format("{}/zulu/packages?arch={}&java_version={}&os={}&archive_type={}&javafx_bundled=false"
                        "&java_package_type=jre&release_status=ga&availability_types=ca&latest=true"
                        "&include_fields=sha256_hash&page_size=1",
                        context.azul_base_url, kAzulArch, required_major, kOs, archive_type);
        auto answer = net::get_json(*context.client, url);
        if (!answer && answer.error().is_cancelled())
            return fail(std::move(answer).error());
        // The launcher closing is no fault of the provider.
        if (auto closing = answer ? std::nullopt : context.client->stopped())
            return fail(std::move(*closing));
        if (!answer) {
            const std::string error = answer.error().display();
            log::warn(kLogTarget, "java package lookup failed",
                      {{"error", log::Display{error}}, {"archive_type", archive_type}});
            inner.push_back(fmt::format("{}: {}", archive_type, error));
            continue;
        }
        VELMORA_TRY(auto package, pick_azul_package(*answer, archive_type));
        if (package)
            return std::move(*package);
        inner.push_back(fmt::format("{}: no verifiable matching package", archive_type));
    }
    return fail(
        LauncherError::launch(fmt::format("no matching package for {}/{} ({})", kOs, kAzulArch, join(inner, "; "))));
}

Result<JavaPackage> pick_adoptium_package(const json::Value& assets) {
    struct Asset {
        std::string name, link, checksum;
        std::uint64_t size = 0;
    };
    auto read_asset = [](const json::Value& asset) -> Result<Asset> {
        VELMORA_TRY(const json::Value* binary, json::require(asset, "binary"));
        VELMORA_TRY(const json::Value* package, json::require(*binary, "package"));
        VELMORA_TRY(std::string name, json::string_field(*package, "name"));
        VELMORA_TRY(std::string link, json::string_field(*package, "link"));
        VELMORA_TRY(std::uint64_t size, json::u64_field(*package, "size"));
        VELMORA_TRY(std::string checksum, json::string_field(*package, "checksum"));
        return Asset{std::move(name), std::move(link), std::move(checksum), size};
    };
    VELMORA_TRY(std::vector<Asset> decoded, json::decode_list<Asset>(assets, "", read_asset));
    for (auto& asset : decoded) {
        if (asset.link.empty() || asset.checksum.empty())
            continue;
        std::string archive_type;
        if (asset.name.ends_with(".tar.gz"))
            archive_type = "tar.gz";
        else if (asset.name.ends_with(".zip"))
            archive_type = "zip";
        else
            return fail(LauncherError::launch("Unsupported Java archive name: " + asset.name));
        return JavaPackage{.size = asset.size,
                           .name = std::move(asset.name),
                           .download_url = std::move(asset.link),
                           .sha256 = std::move(asset.checksum),
                           .archive_type = std::move(archive_type),
                           .provider = std::string(kAdoptium)};
    }
    return fail(LauncherError::launch("no verifiable matching package"));
}

Result<JavaPackage> lookup_adoptium_package(const JavaInstallContext& context, std::uint32_t required_major) {
    const std::string url =
        fmt::format("{}/assets/latest/{}/hotspot?architecture={}&image_type=jre&os={}&vendor=eclipse",
                    context.adoptium_base_url, required_major, kAdoptiumArch, kOs);
    VELMORA_TRY(json::Value answer, net::get_json(*context.client, url));
    return pick_adoptium_package(answer);
}

Result<JavaCandidate> install_java_package(const JavaInstallContext& context, const JavaPackage& package) {
    log::info(kLogTarget, "installing managed java", {{"provider", package.provider}, {"package", package.name}});
    VELMORA_TRY(std::string folder_name, install_folder_name(package));
    const stdfs::path archive = context.downloads_dir / "java" / sanitize_package_name(package.name);
    const stdfs::path install_dir = context.runtime_dir / folder_name;
    if (cancelled(context))
        return fail(cancelled_error());

    // The stated size is the download's limit: a reply naming more than any Java archive can be is refused before
    // a byte is fetched; without a size the routine's own limit (the same) holds.
    if (package.size && *package.size > kJavaArchiveLimitBytes)
        return fail(LauncherError::launch(
            fmt::format("Java archive is larger than {}", text::byte_size_text(kJavaArchiveLimitBytes))));
    // A cancel or the launcher's exit: every wait and the unpack end on either.
    const Stop stop = Stop(context.cancel).then(context.client ? context.client->stop() : Stop());

    // A whole runtime of this package is there already (another launcher sharing this folder installed it): it is
    // used as it is, never fetched or unpacked again.
    VELMORA_TRY_VOID(files::ensure_no_filesystem_links(install_dir));
    if (is_real_folder(install_dir) && is_whole_managed_package(install_dir)) {
        VELMORA_TRY(JavaCandidate candidate, find_unpacked_java(install_dir, install_dir));
        candidate.managed = true;
        return candidate;
    }

    net::DownloadRequest request;
    request.client = context.client;
    request.urls = {package.download_url};
    request.target = archive;
    request.expected_size = package.size;
    request.expected_sha256 = package.sha256;
    if (context.events)
        request.progress = [events = context.events](std::uint64_t received, std::optional<std::uint64_t> total) {
            java_install_progress(*events, received, total);
        };
    {
        // The archives' folder is held while the download runs: a clean-up elsewhere leaves the partial file alone.
        // The wait for a holder elsewhere is reached by a cancel and by the exit.
        VELMORA_TRY_VOID(files::ensure_parent_dir(archive));
        auto downloading = platform::hold_folder_in_use(archive.parent_path(), nullptr, stop);
        if (!downloading) {
            if (auto stopped = install_stopped(context))
                return fail(std::move(*stopped));
            return fail(std::move(downloading).error());
        }
        VELMORA_TRY_VOID(net::download_file(request));
    }
    if (cancelled(context))
        return fail(cancelled_error());

    // Unpacked beside the install folder under a hidden name (discovery passes over it), moved into place only once
    // its java answered, so an interrupted installation never leaves a runtime that looks whole. Every step works
    // through the runtime folder's descriptor and the unpack folder's own, held under its lock.
    VELMORA_TRY_VOID(files::ensure_no_filesystem_links(install_dir));
    {
        std::error_code ec;
        stdfs::create_directories(context.runtime_dir, ec);
    }
    VELMORA_TRY(fs::UniqueFd runtime, fs::open_folder_without_links(context.runtime_dir));
    // Unpack folders of this package that an installation never finished go first; one an installation running
    // meanwhile holds (another launcher sharing this folder) stays.
    files::remove_unclaimed_folders(runtime.get(), context.runtime_dir, [&](std::string_view name) {
        return files::is_unpack_folder_of(name, folder_name);
    });
    VELMORA_TRY(files::UnpackFolder unpack, files::make_unpack_folder(runtime.get(), folder_name));
    const stdfs::path unpacked = context.runtime_dir / unpack.name;
    bool kept = false;
    auto installed = [&]() -> Result<JavaCandidate> {
        auto work = std::async(std::launch::async, [&] {
            return extract_java_archive_into(archive, unpack.held.fd.get(), package.archive_type, stop);
        });
        try {
            VELMORA_TRY_VOID(work.get());
        } catch (const std::exception& e) {
            return fail(LauncherError::launch(fmt::format("Java extraction was interrupted: {}", e.what())));
        }
        if (cancelled(context))
            return fail(cancelled_error());
        VELMORA_TRY(JavaCandidate candidate, find_unpacked_java(unpacked, install_dir));

        const stdfs::path relative = candidate.path.lexically_relative(unpacked);
        if (!files::still_named(runtime.get(), unpack))
            return fail(LauncherError::launch("Java extraction was interrupted: its folder " +
                                              text::utf8_lossy(unpacked.native()) + " was removed"));
        VELMORA_TRY_VOID(mark_whole(unpack.held.fd.get(), unpacked, stop));
        VELMORA_TRY(Placed placed, move_into_place(runtime.get(), context.runtime_dir, unpack.name, folder_name, stop));
        kept = placed == Placed::KeptWhole;
        candidate.path = install_dir / relative;
        candidate.managed = true;
        // The runtime kept is this package's too; its java is looked for again only if it is not where this one's is.
        if (kept && !is_existing_file(candidate.path)) {
            VELMORA_TRY(candidate, find_unpacked_java(install_dir, install_dir));
            candidate.managed = true;
        }
        return candidate;
    }();
    // Removed while still held, and only while it is still the folder this installation made.
    if (!installed || kept)
        files::remove_own_unpack_folder(runtime.get(), context.runtime_dir, unpack);
    return installed;
}

Result<JavaCandidate> install_managed_java(const JavaInstallContext& context, std::uint32_t required_major) {
    std::vector<std::string> failures;
    struct Provider {
        std::string_view name;
        std::string_view lookup_failed;
        Result<JavaPackage> (*lookup)(const JavaInstallContext&, std::uint32_t);
    };
    const Provider providers[] = {
        {kAzul, "Azul Java lookup failed", lookup_azul_package},
        {kAdoptium, "Adoptium Java lookup failed", lookup_adoptium_package},
    };
    for (const auto& provider : providers) {
        if (auto stopped = install_stopped(context))
            return fail(std::move(*stopped));
        auto package = provider.lookup(context, required_major);
        if (!package && package.error().is_cancelled())
            return fail(std::move(package).error());
        if (auto stopped = package ? std::nullopt : install_stopped(context))
            return fail(std::move(*stopped));
        if (!package) {
            const std::string error = package.error().display();
            log::warn(kLogTarget, provider.lookup_failed, {{"error", log::Display{error}}});
            failures.push_back(fmt::format("{}: {}", provider.name, package.error().debug()));
            continue;
        }
        auto installed = install_java_package(context, *package);
        if (installed || installed.error().is_cancelled())
            return installed;
        if (auto stopped = install_stopped(context))
            return fail(std::move(*stopped));
        const std::string error = installed.error().display();
        log::warn(kLogTarget, "managed Java candidate failed",
                  {{"provider", package->provider}, {"package", package->name}, {"error", log::Display{error}}});
        failures.push_back(fmt::format("{}: {}", package->provider, installed.error().debug()));
    }
    const std::string joined = join(failures, " | ");
    log::error(kLogTarget, "all managed Java installs failed", {{"failures", joined}});
    return fail(LauncherError::managed_java(required_major));
}

} // namespace velmora::java
