#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/runtime_manifest.hpp"
#include "core/json.hpp"
#include "sync/modpack_plan.hpp"
#include "sync/modpack_state.hpp"

namespace velmora::sync {

enum class BuildState { Checking, Ready, Update, Unavailable };

std::string_view build_state_name(BuildState state);

struct BuildStatus {
    BuildState state = BuildState::Unavailable;
    std::uint32_t total_files = 0;
    std::uint32_t missing_files = 0;
    std::string minecraft_version;
    std::string loader;
    std::optional<std::string> loader_version;

    friend bool operator==(const BuildStatus&, const BuildStatus&) = default;
};

// The eight keys in order; `version` and `changelog` are always null.
json::Value build_status_to_json(const BuildStatus& status);

// The modpack part: the state, the recorded file count and the files to fetch or repair. A tracked file is hashed
// only when its size or modification time differs from the record.
BuildStatus check_installed_build(const ModpackPlan& plan, const std::optional<LocalModpackState>& state,
                                  const std::filesystem::path& game_data);

// The runtime part: Minecraft version, loader display name and loader version (null when empty); empty without a
// manifest.
void apply_runtime_fields(BuildStatus& status, const std::optional<backend::RuntimeManifest>& runtime);

// A manifest that names another known platform than `platform_key` does not describe this build.
bool runtime_fits_platform(const backend::RuntimeManifest& runtime, std::string_view platform_key);

} // namespace velmora::sync
