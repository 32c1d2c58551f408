#include "sync/modpack.hpp"

#include <algorithm>
#include <set>
#include <sys/stat.h>

#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "files/files.hpp"
#include "state/launch_progress.hpp"
#include "sync/modpack_plan.hpp"
#include "sync/optional_key.hpp"
#include "sync/optional_mods.hpp"

namespace velmora::sync {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kUpdatingBuild = "ui.launch.feedback.updating_build";
constexpr std::string_view kBuildUpdated = "ui.launch.feedback.build_updated";
constexpr std::string_view kResourcePacks = "resourcepacks/";
constexpr std::string_view kPackMeta = "/pack.mcmeta";

std::string display_name(const stdfs::path& target, const std::string& normalised) {
    std::string name = text::utf8_lossy(target.filename().native());
    return name.empty() ? normalised : name;
}

bool resource_pack_name_ok(std::string_view name) {
    return !name.empty() && name != "." && name != ".." &&
           name.find_first_of(std::string_view("/:\0", 3)) == std::string_view::npos;
}

// The working data of one run.
class ModpackRun {
public:
    ModpackRun(const stdfs::path& game_data, std::shared_ptr<const net::HttpClient> client, state::EventSink& events,
               const net::DownloadTiming& timing)
        : game_data_(game_data), client_(std::move(client)), events_(events), timing_(timing) {}

    void load_previous(const LocalModpackState& previous) {
        for (const auto& file : previous.files)
            if (auto key = files::validate_managed_path(file.relative_path))
                previous_tracked_[*key] = file;
        for (const auto& path : previous.seeded_paths)
            if (!text::is_blank(path))
                seeded_.insert(files::normalize_rel_path(path));
        disabled_ = read_disabled_mods(game_data_);
        for (const auto& key : previous.optional_keys)
            if (!text::is_blank(key))
                known_keys_.insert(optional_key(key));
    }

    // Keys seen for the first time whose files start disabled go into disabled-mods.txt, and this run's placement
    // follows them too: a file placed directly in mods/ must not stay there for the game this run starts. A file
    // that cannot be read is left as it is (everything counts as enabled then).
    Status disable_new_keys(const std::vector<backend::ModpackFile>& files, std::mutex& lock) {
        std::vector<std::string> fresh;
        for (const auto& file : files) {
            std::string key = optional_key(file.optional_key.value_or(""));
            if (!key.empty() && file.disabled_by_default && !known_keys_.contains(key))
                fresh.push_back(std::move(key));
        }
        if (fresh.empty())
            return {};
        auto written = update_disabled_mods(
            game_data_, lock,
            [&](DisabledSet& set) {
                bool added = false;
                for (const auto& key : fresh)
                    added = set.insert(key).second || added;
                return added;
            },
            UnreadableSet::Leave);
        if (!written)
            return fail(std::move(written).error());
        for (const auto& key : fresh)
            if (written->contains(key))
                disabled_.insert(key);
        return {};
    }

    Status handle_files(const std::vector<backend::ModpackFile>& files) {
        for (const auto& file : files)
            total_bytes_ += file.size;
        count_ = files.size();
        for (std::size_t i = 0; i < files.size(); ++i) {
            VELMORA_TRY_VOID(handle_file(files[i], i + 1));
            processed_ += files[i].size;
        }
        return {};
    }

    Status finish(const ModpackPlan& plan) {
        LocalModpackState next;
        next.manifest_sha256 = plan.fingerprint;
        for (auto& [path, file] : tracked_)
            next.files.push_back(file);
        std::set<std::string> keys;
        for (const auto& file : plan.files) {
            std::string key = optional_key(file.optional_key.value_or(""));
            if (file.bucket.kind() == backend::Bucket::Optional)
                next.optional_files.push_back({files::normalize_rel_path(file.relative_path), key});
            if (!key.empty())
                keys.insert(std::move(key));
        }
        next.optional_keys.assign(keys.begin(), keys.end());
        next.seeded_paths.assign(seeded_.begin(), seeded_.end());
        next.sync_roots = plan.sync_roots;
        // A state the next sync could not read is refused before stale files go: they are found only through it.
        VELMORA_TRY_VOID(
            fs::check_read_back("The modpack state", serialize_modpack_state(next).size(), kModpackStateLimitBytes));
        VELMORA_TRY(std::uint32_t stale, delete_stale_files(game_data_, previous_tracked_, tracked_, plan.sync_roots));
        outcome_.removed += stale;
        VELMORA_TRY_VOID(save_modpack_state(game_data_, next));

        VELMORA_TRY(std::uint32_t cleaned, reconcile_optional_mods(game_data_, next));
        outcome_.removed += cleaned;
        outcome_.required_resource_packs = required_resourcepacks(plan.files);
        send_modpack_progress(events_, kBuildUpdated, {}, total_bytes_, total_bytes_);
        return {};
    }

    ModpackSyncOutcome outcome() const { return outcome_; }

private:
    Status handle_file(const backend::ModpackFile& file, std::size_t n) {
        VELMORA_TRY(stdfs::path target, files::join_managed_path(game_data_, file.relative_path));
        const std::string path = files::normalize_rel_path(file.relative_path);
        const std::string key = optional_key(file.optional_key.value_or(""));
        std::vector<std::string> args{display_name(target, path), std::to_string(n), std::to_string(count_)};

        if (file.bucket.kind() == backend::Bucket::Optional && !path.starts_with(kParkingFolder) && !key.empty() &&
            disabled_.contains(key)) {
            VELMORA_TRY(bool deleted, files::remove_managed_file(game_data_, file.relative_path));
            outcome_.removed += deleted ? 1 : 0;
            ++outcome_.reused;
            return {};
        }
        switch (file.sync_mode.kind()) {
        case backend::SyncMode::Ignore:
            return {};
        case backend::SyncMode::SeedOnce:
            if (seeded_.contains(path) || files::is_regular_file(target)) {
                seeded_.insert(path);
                ++outcome_.reused;
                return {};
            }
            VELMORA_TRY_VOID(download(file, target, std::move(args)));
            seeded_.insert(path);
            ++outcome_.downloaded;
            return {};
        case backend::SyncMode::Sync: {
            bool hashed = false;
            if (is_current(file, path, target, hashed)) {
                ++outcome_.reused;
            } else {
                VELMORA_TRY_VOID(download(file, target, std::move(args), hashed));
                ++outcome_.downloaded;
            }
            tracked_[path] = tracked_file_from_disk(path, file.sha256, target);
            return {};
        }
        }
        return {};
    }

    // The recorded size and time settle it when the digest is unchanged; otherwise a file of the listed size is
    // hashed (`hashed` tells the download that it need not hash it again).
    bool is_current(const backend::ModpackFile& file, const std::string& path, const stdfs::path& target,
                    bool& hashed) const {
        if (auto entry = previous_tracked_.find(path); entry != previous_tracked_.end()) {
            const TrackedFile& recorded = entry->second;
            if (files::file_unchanged(recorded.size, recorded.last_modified_millis, target) &&
                digest_matches(recorded.sha256, file.sha256))
                return true;
        }
        auto opened = files::RegularFile::open(target);
        if (!opened || !*opened || (*opened)->stamp().size != file.size)
            return false;
        auto digest = (*opened)->sha256();
        if (!digest)
            return false;
        hashed = true;
        return digest_matches(file.sha256, *digest);
    }

    Status download(const backend::ModpackFile& file, const stdfs::path& target, std::vector<std::string> args,
                    bool known_stale = false) {
        const std::uint64_t start = processed_;
        send_modpack_progress(events_, kUpdatingBuild, args, start, total_bytes_);
        net::DownloadRequest request;
        request.client = client_;
        request.urls = {file.download_url};
        request.target = target;
        request.expected_size = file.size;
        request.expected_sha256 = file.sha256;
        request.target_known_stale = known_stale;
        // The game folder is this launcher's alone: the digest taken as the file streamed in stands.
        request.hash_on_disk = false;
        request.progress = [this, start, &args](std::uint64_t written, std::optional<std::uint64_t>) {
            send_modpack_progress(events_, kUpdatingBuild, args, start + written, total_bytes_);
        };
        return net::download_file(request, timing_);
    }

    const stdfs::path& game_data_;
    std::shared_ptr<const net::HttpClient> client_;
    state::EventSink& events_;
    const net::DownloadTiming& timing_;

    std::map<std::string, TrackedFile> previous_tracked_;
    std::map<std::string, TrackedFile> tracked_;
    std::set<std::string> seeded_;
    DisabledSet disabled_;
    std::set<std::string> known_keys_;
    ModpackSyncOutcome outcome_;
    std::uint64_t total_bytes_ = 0;
    std::uint64_t processed_ = 0;
    std::size_t count_ = 0;
};

} // namespace

void send_modpack_progress(state::EventSink& events, std::string_view message_key, std::vector<std::string> args,
                           std::uint64_t transferred, std::uint64_t total) {
    state::LaunchProgress progress;
    progress.phase = state::LaunchPhase::SyncingModpack;
    progress.message_key = std::string(message_key);
    progress.message_args = std::move(args);
    if (total > 0)
        progress.fraction = static_cast<double>(transferred) / static_cast<double>(total);
    progress.transferred_bytes = transferred;
    progress.total_bytes = total;
    (void)state::send_launch_progress(events, progress);
}

TrackedFile tracked_file_from_disk(std::string relative_path, std::string sha256, const stdfs::path& path) {
    files::FileStamp stamp = files::file_mtime_millis(path);
    return {std::move(relative_path), std::move(sha256), stamp.size, stamp.modified_millis};
}

std::vector<std::string> required_resourcepacks(const std::vector<backend::ModpackFile>& files) {
    std::vector<std::string> out;
    for (const auto& file : files) {
        if (file.bucket.kind() != backend::Bucket::Required || file.sync_mode.kind() != backend::SyncMode::Sync)
            continue;
        std::string path = file.relative_path;
        std::replace(path.begin(), path.end(), '\\', '/');
        if (!path.starts_with(kResourcePacks) || path.size() < kResourcePacks.size() + 4)
            continue;
        std::string_view rest = std::string_view(path).substr(kResourcePacks.size());
        std::string_view name;
        if (rest.ends_with(".zip"))
            name = rest;
        else if (rest.ends_with(kPackMeta))
            name = rest.substr(0, rest.size() - kPackMeta.size());
        else
            continue;
        if (!resource_pack_name_ok(name))
            continue;
        std::string entry = "file/" + std::string(name);
        if (std::find(out.begin(), out.end(), entry) == out.end())
            out.push_back(std::move(entry));
    }
    return out;
}

Result<std::uint32_t> delete_stale_files(const stdfs::path& game_data,
                                         const std::map<std::string, TrackedFile>& previous,
                                         const std::map<std::string, TrackedFile>& current,
                                         const std::vector<std::string>& roots) {
    std::vector<std::string> checked_roots;
    for (const auto& root : roots) {
        VELMORA_TRY_VOID(files::join_managed_path(game_data, root));
        if (auto valid = files::validate_managed_path(root))
            checked_roots.push_back(std::move(*valid));
    }
    std::uint32_t removed = 0;
    for (const auto& [key, file] : previous) {
        if (current.contains(key))
            continue;
        auto path = files::validate_managed_path(key);
        if (!path)
            continue;
        bool inside = std::any_of(checked_roots.begin(), checked_roots.end(), [&](const std::string& root) {
            return *path == root || (path->starts_with(root) && (*path)[root.size()] == '/');
        });
        if (!inside)
            continue;
        VELMORA_TRY(bool deleted, files::remove_managed_file(game_data, *path));
        removed += deleted ? 1 : 0;
    }
    return removed;
}

Result<ModpackSyncOutcome> sync_modpack(const stdfs::path& game_data, std::shared_ptr<const net::HttpClient> client,
                                        std::string_view signing_key,
                                        const std::vector<backend::RuntimeFile>& runtime_files,
                                        state::EventSink& events, std::mutex& disabled_mods_lock,
                                        const net::DownloadTiming& timing) {
    VELMORA_TRY(backend::ModpackManifest manifest, backend::fetch_modpack_manifest(*client, signing_key));
    VELMORA_TRY_VOID(backend::refuse_paths_of_the_runtime(manifest.files, runtime_files));
    // Every path is checked before anything on disk changes (each folder once; every file is checked again when
    // its turn comes). A file of the player's where the build needs a folder is named, relative to the game folder.
    files::ManagedPathChecker checker(game_data);
    auto check = [&](const std::string& relative) -> Status {
        if (auto joined = checker.join(relative); !joined)
            return fail(
                files::naming_what_is_in_the_way(joined.error(), game_data, files::normalize_rel_path(relative)));
        return {};
    };
    for (const auto& policy : manifest.policies)
        VELMORA_TRY_VOID(check(policy.relative_path));
    for (const auto& file : manifest.files)
        VELMORA_TRY_VOID(check(file.relative_path));
    const ModpackPlan plan = plan_modpack(std::move(manifest));

    ModpackRun run(game_data, std::move(client), events, timing);
    run.load_previous(load_modpack_state(game_data).value_or(LocalModpackState{}));
    VELMORA_TRY_VOID(run.disable_new_keys(plan.files, disabled_mods_lock));
    VELMORA_TRY_VOID(run.handle_files(plan.files));
    VELMORA_TRY_VOID(run.finish(plan));
    return run.outcome();
}

} // namespace velmora::sync
