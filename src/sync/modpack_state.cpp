#include "sync/modpack_state.hpp"

#include "config/log.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "files/files.hpp"

namespace velmora::sync {

namespace {

constexpr std::string_view kLog = "velmora_lib::sync::state";

Result<TrackedFile> read_tracked(const json::Value& v) {
    VELMORA_TRY_VOID(json::expect_object(v));
    TrackedFile f;
    VELMORA_TRY(f.relative_path, json::string_field(v, "relativePath"));
    VELMORA_TRY(f.sha256, json::string_field(v, "sha256"));
    VELMORA_TRY(f.size, json::u64_field(v, "size"));
    VELMORA_TRY(f.last_modified_millis, json::u64_field(v, "lastModifiedMillis"));
    return f;
}

Result<OptionalFile> read_optional(const json::Value& v) {
    VELMORA_TRY_VOID(json::expect_object(v));
    OptionalFile f;
    VELMORA_TRY(f.relative_path, json::string_field(v, "relativePath"));
    VELMORA_TRY(f.optional_key, json::string_field(v, "optionalKey"));
    return f;
}

json::Value strings(const std::vector<std::string>& items) {
    json::Value out = json::Value::array();
    for (const auto& item : items)
        out.push_back(item);
    return out;
}

std::filesystem::path state_path(const std::filesystem::path& game_data) {
    return game_data / files::normalize_rel_path(kModpackStateFile);
}

} // namespace

Result<LocalModpackState> parse_modpack_state(std::string_view text) {
    VELMORA_TRY(json::Value v, json::parse_strict(text));
    VELMORA_TRY_VOID(json::expect_object(v));
    LocalModpackState s;
    VELMORA_TRY(s.manifest_sha256, json::defaulted_field(v, "manifestSha256", std::string(), json::as_string));
    VELMORA_TRY(s.files, json::list_field<TrackedFile>(v, "files", read_tracked));
    VELMORA_TRY(s.optional_keys, json::list_field<std::string>(v, "optionalKeys", json::as_string));
    VELMORA_TRY(s.optional_files, json::list_field<OptionalFile>(v, "optionalFiles", read_optional));
    VELMORA_TRY(s.seeded_paths, json::list_field<std::string>(v, "seededPaths", json::as_string));
    VELMORA_TRY(s.sync_roots, json::list_field<std::string>(v, "syncRoots", json::as_string));
    return s;
}

std::string serialize_modpack_state(const LocalModpackState& state) {
    json::Value files = json::Value::array();
    for (const auto& f : state.files)
        files.push_back(json::Value{{"relativePath", f.relative_path},
                                    {"sha256", f.sha256},
                                    {"size", f.size},
                                    {"lastModifiedMillis", f.last_modified_millis}});
    json::Value optional_files = json::Value::array();
    for (const auto& f : state.optional_files)
        optional_files.push_back(json::Value{{"relativePath", f.relative_path}, {"optionalKey", f.optional_key}});
    json::Value out = json::Value::object();
    out["manifestSha256"] = state.manifest_sha256;
    out["files"] = std::move(files);
    out["optionalKeys"] = strings(state.optional_keys);
    out["optionalFiles"] = std::move(optional_files);
    out["seededPaths"] = strings(state.seeded_paths);
    out["syncRoots"] = strings(state.sync_roots);
    return json::to_compact(out);
}

std::optional<LocalModpackState> load_modpack_state(const std::filesystem::path& game_data) {
    auto text = fs::read_file(state_path(game_data));
    if (!text || !text::is_valid_utf8(*text))
        return std::nullopt;
    auto state = parse_modpack_state(*text);
    if (!state) {
        log::warn(kLog, "local modpack state could not be read; rebuilding it",
                  {{"error", log::Display{state.error().message()}}});
        return std::nullopt;
    }
    return std::move(*state);
}

Status save_modpack_state(const std::filesystem::path& game_data, const LocalModpackState& state) {
    VELMORA_TRY(std::filesystem::path path, files::join_managed_path(game_data, kModpackStateFile));
    return files::write_atomic(path, serialize_modpack_state(state));
}

} // namespace velmora::sync
