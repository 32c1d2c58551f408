#include "sync/build_status.hpp"

#include <sys/stat.h>

#include "core/sha256.hpp"
#include "core/text.hpp"
#include "files/files.hpp"

namespace velmora::sync {

namespace {

bool tracked_file_missing(const TrackedFile& file, const std::filesystem::path& game_data) {
    // Only read here, so a plain join will do.
    const std::filesystem::path path = game_data / files::normalize_rel_path(file.relative_path);
    if (!files::is_regular_file(path))
        return true;
    if (files::file_unchanged(file.size, file.last_modified_millis, path))
        return false;
    auto digest = files::hash_file(path);
    return !digest || !digest_matches(file.sha256, *digest);
}

} // namespace

std::string_view build_state_name(BuildState state) {
    switch (state) {
    case BuildState::Checking:
        return "checking";
    case BuildState::Ready:
        return "ready";
    case BuildState::Update:
        return "update";
    case BuildState::Unavailable:
        return "unavailable";
    }
    return "unavailable";
}

json::Value build_status_to_json(const BuildStatus& status) {
    json::Value out = json::Value::object();
    out["state"] = build_state_name(status.state);
    out["totalFiles"] = status.total_files;
    out["missingFiles"] = status.missing_files;
    out["minecraftVersion"] = status.minecraft_version;
    out["loader"] = status.loader;
    out["loaderVersion"] = json::or_null(status.loader_version);
    out["version"] = nullptr;
    out["changelog"] = nullptr;
    return out;
}

BuildStatus check_installed_build(const ModpackPlan& plan, const std::optional<LocalModpackState>& state,
                                  const std::filesystem::path& game_data) {
    BuildStatus status;
    if (!state || text::is_blank(state->manifest_sha256)) {
        status.state = BuildState::Update;
        status.missing_files = plan.sync_file_count;
        return status;
    }
    status.total_files = static_cast<std::uint32_t>(state->files.size());
    std::uint32_t missing = 0;
    for (const auto& file : state->files)
        if (!text::is_blank(file.relative_path) && tracked_file_missing(file, game_data))
            ++missing;
    const bool same_plan = digest_matches(plan.fingerprint, state->manifest_sha256);
    status.state = !same_plan || missing > 0 ? BuildState::Update : BuildState::Ready;
    status.missing_files = status.state == BuildState::Ready ? 0 : missing;
    return status;
}

void apply_runtime_fields(BuildStatus& status, const std::optional<backend::RuntimeManifest>& runtime) {
    if (!runtime) {
        status.minecraft_version.clear();
        status.loader.clear();
        status.loader_version.reset();
        return;
    }
    status.minecraft_version = runtime->minecraft_version;
    status.loader = std::string(backend::loader_display_name(runtime->loader));
    if (runtime->loader_version.empty())
        status.loader_version.reset();
    else
        status.loader_version = runtime->loader_version;
}

bool runtime_fits_platform(const backend::RuntimeManifest& runtime, std::string_view platform_key) {
    if (!runtime.platform)
        return true;
    std::string platform = text::ascii_lowercase(text::trim(*runtime.platform));
    return platform == platform_key || !backend::is_known_platform_key(platform);
}

} // namespace velmora::sync
