#include "sync/runtime.hpp"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "config/log.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "files/files.hpp"
#include "files/leftovers.hpp"
#include "platform/folder_lock.hpp"
#include "state/launch_progress.hpp"
#include "sync/runtime_package.hpp"
#include "sync/runtime_state.hpp"

namespace velmora::sync {

namespace {

constexpr std::string_view kLog = "velmora_lib::sync::runtime";
constexpr std::string_view kTrustedPrefix = "assets/objects/";
// Below the downloads folder.
constexpr std::string_view kPackageFolder = "runtime-packages";

// Metadata of a regular file; a missing entry or a folder is not one.
bool is_regular(const std::filesystem::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<LocalRuntimeState> read_stored_state(const std::filesystem::path& shared_data) {
    auto text = fs::read_file(shared_data / kRuntimeStateFile, kRuntimeStateLimitBytes);
    if (!text)
        return std::nullopt;
    auto state = parse_runtime_state(*text);
    if (!state)
        return std::nullopt;
    return std::move(*state);
}

bool state_is_trusted(const std::optional<LocalRuntimeState>& state, const backend::RuntimeManifest& manifest) {
    return state && state->validation_version == kRuntimeValidationVersion &&
           digest_matches(state->runtime_sha256, manifest.runtime_sha256) &&
           text::eq_ignore_ascii_case(state->runtime_id, manifest.runtime_id) &&
           text::eq_ignore_ascii_case(state->installed_version_id, manifest.version_id);
}

bool hash_matches(files::RegularFile& file, std::string_view expected) {
    auto digest = file.sha256();
    return digest && digest_matches(expected, *digest);
}

enum class Shortcut { Reused, Hashed, NotApplicable };

// Trusted shortcut: an unchanged asset object is taken as it is; anything else unchanged is still hashed (and a
// file that was hashed here and failed need not be hashed again).
Shortcut reusable_by_state(const LocalRuntimeState& state, const backend::RuntimeFile& file,
                           files::RegularFile& local) {
    auto recorded = state.files.find(file.relative_path);
    if (recorded == state.files.end())
        return Shortcut::NotApplicable;
    const files::FileStamp& st = local.stamp();
    if (st.size != recorded->second.size || st.modified_millis != recorded->second.last_modified)
        return Shortcut::NotApplicable;
    if (files::normalize_rel_path(file.relative_path).starts_with(kTrustedPrefix))
        return Shortcut::Reused;
    if (hash_matches(local, file.sha256))
        return Shortcut::Reused;
    return Shortcut::Hashed;
}

bool reusable_by_hash(const backend::RuntimeFile& file, files::RegularFile& local) {
    return local.stamp().size == file.size && hash_matches(local, file.sha256);
}

// One open and one fstat settle whether the installed file can stay; its stamp comes from the same open. A file that
// cannot be opened for its hash (its mode, a read error) is not reusable and is downloaded over; a link on the way
// still stops the sync.
Result<std::optional<files::FileStamp>> reusable_stamp(const LocalRuntimeState* trusted_state,
                                                       const backend::RuntimeFile& file,
                                                       files::ManagedPathChecker& checker) {
    auto opened = checker.open_regular(file.relative_path);
    if (!opened) {
        if (opened.error().kind() == LauncherError::Kind::Io)
            return std::optional<files::FileStamp>();
        return fail(std::move(opened).error());
    }
    if (!*opened)
        return std::optional<files::FileStamp>();
    files::RegularFile& local = **opened;
    Shortcut shortcut = trusted_state ? reusable_by_state(*trusted_state, file, local) : Shortcut::NotApplicable;
    bool reused =
        shortcut == Shortcut::Reused || (shortcut == Shortcut::NotApplicable && reusable_by_hash(file, local));
    if (!reused)
        return std::optional<files::FileStamp>();
    return std::optional<files::FileStamp>(local.stamp());
}

// The file an error of the system is about, unless the error names one already.
template <class T> Result<T> naming(Result<T> result, const std::filesystem::path& path) {
    if (!result && result.error().kind() == LauncherError::Kind::Io)
        return fail(result.error().about("file " + path.string()));
    return result;
}

std::vector<std::string> download_urls(const backend::RuntimeFile& file) {
    std::vector<std::string> urls;
    if (!text::is_blank(file.download_url))
        urls.push_back(file.download_url);
    for (const auto& mirror : file.mirror_urls) {
        if (text::is_blank(mirror))
            continue;
        if (std::find(urls.begin(), urls.end(), mirror) == urls.end())
            urls.push_back(mirror);
    }
    return urls;
}

std::string progress_label(const std::filesystem::path& path, const std::string& relative_path) {
    std::string name = path.filename().string();
    if (name.empty() || !text::is_valid_utf8(name))
        return relative_path;
    return name;
}

void install_package(const RuntimeSyncFolders& folders, const std::shared_ptr<const net::HttpClient>& client,
                     const backend::RuntimeManifest& manifest, state::EventSink& events,
                     const net::DownloadTiming& timing, const std::function<void()>& before_writing) {
    const auto& package = *manifest.package;
    std::size_t existing = 0;
    for (const auto& file : manifest.files) {
        auto path = files::join_managed_path(folders.game_data, file.relative_path);
        if (path && is_regular(*path))
            ++existing;
    }
    if (existing * 100 >= manifest.files.size() * 25)
        return;
    before_writing();

    auto cache = files::join_managed_path(folders.downloads, runtime_package_cache_name(manifest));
    if (!cache) {
        log::warn(kLog, "runtime package cache is unsafe; continuing with per-file repair",
                  {{"error", log::Display{cache.error().display()}}});
        return;
    }
    emit_runtime_progress(events, "runtime package", 0, manifest.files.size());

    net::DownloadRequest request;
    request.client = client;
    request.urls = {package.download_url};
    request.target = *cache;
    request.expected_size = package.size;
    request.expected_sha256 = package.sha256;
    // The packages' folder is held while the download runs: a sync elsewhere leaves the partial file alone.
    std::optional<fs::UniqueFd> downloading;
    if (files::ensure_parent_dir(*cache))
        if (auto held = platform::hold_folder_in_use(cache->parent_path(), nullptr, client->stop()))
            downloading = std::move(*held);
    auto downloaded = net::download_file(request, timing);
    downloading.reset();
    if (!downloaded) {
        // A cancel is the caller's to report; there is nothing to warn about.
        if (downloaded.error().is_cancelled())
            return;
        log::warn(kLog, "runtime package download failed; continuing with per-file repair",
                  {{"error", log::Display{downloaded.error().display()}}});
        return;
    }
    if (auto extracted = extract_runtime_package(*cache, folders.game_data); !extracted) {
        log::warn(kLog, "runtime package could not be extracted; continuing with per-file repair",
                  {{"error", log::Display{extracted.error().display()}}});
        return;
    }
    log::info(kLog, "runtime package installed");
}

// A name runtime_package_cache_name gives a package, with the partial file's ending.
bool is_package_part_name(std::string_view name) {
    return files::is_part_file_name(name, ".zip.part", true);
}

// Every file is in place: a package download that was cut short is never resumed (the next sync repairs file by
// file), so its partial file goes, and so do those of packages the manifest no longer offers. While a sync elsewhere
// (another launcher sharing this folder) downloads a package, the folder is held and every partial file stays.
void remove_package_parts(const RuntimeSyncFolders& folders) {
    auto downloads = fs::open_folder_without_links(folders.downloads);
    if (!downloads)
        return;
    files::remove_unclaimed_files(
        downloads->get(), std::string(kPackageFolder), is_package_part_name, [&](const std::string& name, int error) {
            log::warn(kLog, "partial runtime package could not be removed",
                      {{"error", log::Display{LauncherError::io(error)
                                                  .about("file " + (folders.downloads / kPackageFolder / name).string())
                                                  .display()}}});
        });
}

} // namespace

std::string runtime_package_cache_name(const backend::RuntimeManifest& manifest) {
    std::string raw = manifest.runtime_id + "-" + manifest.platform.value_or("generic");
    std::string name;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        auto c = static_cast<unsigned char>(raw[i]);
        if (files::is_clean_name_char(static_cast<char>(c))) {
            name += static_cast<char>(c);
            continue;
        }
        name += '_';
        // One "_" per character: skip the continuation bytes of a multi-byte sequence.
        if (c >= 0x80)
            while (i + 1 < raw.size() && (static_cast<unsigned char>(raw[i + 1]) & 0xC0) == 0x80)
                ++i;
    }
    return std::string(kPackageFolder) + "/" + name + ".zip";
}

void emit_runtime_progress(state::EventSink& events, std::string_view label, std::uint64_t done, std::uint64_t total) {
    std::optional<double> fraction;
    if (total != 0)
        fraction = static_cast<double>(done) / static_cast<double>(total);
    state::emit_transfer_progress(events, state::LaunchPhase::SyncingRuntime,
                                  {std::string(label), std::to_string(done), std::to_string(total)}, fraction);
}

Result<RuntimeSyncSummary> sync_runtime(const RuntimeSyncFolders& folders,
                                        std::shared_ptr<const net::HttpClient> client,
                                        const backend::RuntimeManifest& manifest, state::EventSink& events,
                                        const net::DownloadTiming& timing) {
    // Every path is checked before anything is read, fetched or written. The checks are not relied on later: each
    // file is opened so that no link below the game folder can be on its way, and a download checks its target
    // again.
    std::vector<std::filesystem::path> paths;
    paths.reserve(manifest.files.size());
    files::ManagedPathChecker checker(folders.game_data);
    for (const auto& file : manifest.files) {
        VELMORA_TRY(std::filesystem::path path,
                    naming(checker.join(file.relative_path), folders.game_data / file.relative_path));
        paths.push_back(std::move(path));
    }

    // An extraction of the package cut short by a killed launcher leaves its temporary file beside the runtime's:
    // they go before this sync writes into the runtime's folders. A re-verification that writes nothing lists no
    // folder.
    bool swept = false;
    auto before_writing = [&] {
        if (!std::exchange(swept, true))
            files::remove_leftover_temp_files_beside(paths);
    };

    const std::optional<LocalRuntimeState> stored = read_stored_state(folders.shared_data);
    const bool trusted = state_is_trusted(stored, manifest);

    if (manifest.package && !manifest.files.empty()) {
        install_package(folders, client, manifest, events, timing, before_writing);
        // A package download stopped by a cancel or by the exit goes no further than the files would.
        if (auto stop = client->stopped())
            return fail(std::move(*stop));
    }

    RuntimeSyncSummary summary;
    summary.total = static_cast<std::uint32_t>(manifest.files.size());
    LocalRuntimeState next;
    next.runtime_id = manifest.runtime_id;
    next.installed_version_id = manifest.version_id;
    next.runtime_sha256 = manifest.runtime_sha256;
    next.validation_version = kRuntimeValidationVersion;

    const LocalRuntimeState* trusted_state = trusted ? &*stored : nullptr;
    for (std::size_t i = 0; i < manifest.files.size(); ++i) {
        const auto& file = manifest.files[i];
        const std::filesystem::path& path = paths[i];
        VELMORA_TRY(std::optional<files::FileStamp> stamp, reusable_stamp(trusted_state, file, checker));
        if (stamp) {
            ++summary.reused;
        } else {
            emit_runtime_progress(events, progress_label(path, file.relative_path), i + 1, manifest.files.size());
            before_writing();
            net::DownloadRequest request;
            request.client = client;
            request.urls = download_urls(file);
            request.target = path;
            request.expected_size = file.size;
            request.expected_sha256 = file.sha256;
            // Just checked: the file is missing, unreadable or not the listed one, and is never hashed again.
            request.target_known_stale = true;
            // The game folder is this launcher's alone: the digest taken as the file streamed in stands.
            request.hash_on_disk = false;
            VELMORA_TRY_VOID(net::download_file(request, timing));
            ++summary.downloaded;
            VELMORA_TRY(std::optional<files::RegularFile> placed, checker.open_regular(file.relative_path));
            stamp = placed ? placed->stamp() : files::FileStamp{};
        }
        next.files[file.relative_path] = LocalRuntimeFile{stamp->size, stamp->modified_millis};
    }

    VELMORA_TRY(std::filesystem::path state_path, files::join_managed_path(folders.shared_data, kRuntimeStateFile));
    // A re-verification that found everything as recorded has nothing new to write.
    if (!(stored && *stored == next)) {
        const std::string text = serialize_runtime_state(next);
        VELMORA_TRY_VOID(fs::check_read_back("The runtime state", text.size(), kRuntimeStateLimitBytes));
        VELMORA_TRY_VOID(files::write_atomic(state_path, text));
    }
    remove_package_parts(folders);
    return summary;
}

} // namespace velmora::sync
