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
    using F = TrackedFile;
    return json::decode_record<F>(v, json::field("relativePath", &F::relative_path), json::field("sha256", &F::sha256),
                                  json::field("size", &F::size),
                                  json::field("lastModifiedMillis", &F::last_modified_millis));
}

Result<OptionalFile> read_optional(const json::Value& v) {
    using F = OptionalFile;
    return json::decode_record<F>(v, json::field("relativePath", &F::relative_path),
                                  json::field("optionalKey", &F::optional_key));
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
    using S = LocalModpackState;
    return json::decode_record<S>(v,
                                  json::field("manifestSha256", &S::manifest_sha256, json::or_default(std::string())),
                                  json::field("files", &S::files, json::list_of(read_tracked)),
                                  json::field("optionalKeys", &S::optional_keys, json::list_of(json::as_string)),
                                  json::field("optionalFiles", &S::optional_files, json::list_of(read_optional)),
                                  json::field("seededPaths", &S::seeded_paths, json::list_of(json::as_string)),
                                  json::field("syncRoots", &S::sync_roots, json::list_of(json::as_string)));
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
    auto text = fs::read_file(state_path(game_data), kModpackStateLimitBytes);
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
    const std::string text = serialize_modpack_state(state);
    VELMORA_TRY_VOID(fs::check_read_back("The modpack state", text.size(), kModpackStateLimitBytes));
    return files::write_atomic(path, text);
}

} // namespace velmora::sync
