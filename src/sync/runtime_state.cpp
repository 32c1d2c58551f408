/*
 * Reads and writes runtime-state.json. parse_runtime_state accepts either an object keyed by kKeys
 * or an array of up to five values in that order. Both forms go through read_value, which maps a
 * key's position to the field it fills. serialize_runtime_state always writes the object form.
 */
#include "sync/runtime_state.hpp"

#include <fmt/format.h>

#include "core/json.hpp"

namespace velmora::sync {

namespace {

// An error from either number field fails the whole record. Assigning through the map lets a path
// that is already present be overwritten.
Result<std::map<std::string, LocalRuntimeFile>> read_files(const json::Value& value) {
    VELMORA_TRY_VOID(json::expect_object(value));
    std::map<std::string, LocalRuntimeFile> files;
    for (const auto& [path, entry] : value.items()) {
        LocalRuntimeFile file;
        VELMORA_TRY(file.size, json::u64_field(entry, "size"));
        VELMORA_TRY(file.last_modified, json::u64_field(entry, "lastModified"));
        files[path] = file;
    }
    return files;
}

Status read_value(LocalRuntimeState& state, std::size_t index, const json::Value& value) {
    // The index is the key's position in kKeys; the default case is position 4, the files map.
    switch (index) {
    case 0: {
        VELMORA_TRY(state.runtime_id, json::as_string(value));
        return {};
    }
    case 1: {
        VELMORA_TRY(state.installed_version_id, json::as_string(value));
        return {};
    }
    case 2: {
        VELMORA_TRY(state.runtime_sha256, json::as_string(value));
        return {};
    }
    case 3: {
        VELMORA_TRY(state.validation_version, json::as_u32(value));
        return {};
    }
    default: {
        VELMORA_TRY(state.files, read_files(value));
        return {};
    }
    }
}

// Both the array form and read_value's case numbers rely on this order.
constexpr std::string_view kKeys[] = {"runtimeId", "installedVersionId", "runtimeSha256", "validationVersion", "files"};

} // namespace

Result<LocalRuntimeState> parse_runtime_state(std::string_view text) {
    // The strict reader's rules, except that the files map (an object two levels down) keeps the last of a repeated
    // path instead of refusing the record.
    auto repeated_path = [](std::size_t depth, std::string_view) { return depth == 2; };
    VELMORA_TRY(json::Value root, json::parse_strict(text, repeated_path));

    LocalRuntimeState state;
    if (root.is_array()) {
        // A shorter array leaves the remaining fields at their defaults: ["id","v"] fills
        // runtime_id and installed_version_id, and validation_version stays 0. Six or more values
        // are refused.
        if (root.size() > std::size(kKeys))
            return fail(LauncherError::json(fmt::format("invalid length {}, expected 5 values", root.size())));
        for (std::size_t i = 0; i < root.size(); ++i)
            VELMORA_TRY_VOID(read_value(state, i, root[i]));
        return state;
    }
    VELMORA_TRY_VOID(json::expect_object(root));
    // Only the five known keys are looked up, so any other key in the object is ignored.
    for (std::size_t i = 0; i < std::size(kKeys); ++i)
        if (const json::Value* value = json::find(root, kKeys[i]))
            VELMORA_TRY_VOID(read_value(state, i, *value));
    return state;
}

std::string serialize_runtime_state(const LocalRuntimeState& state) {
    json::Value files = json::Value::object();
    for (const auto& [path, file] : state.files) {
        json::Value entry = json::Value::object();
        entry["size"] = file.size;
        entry["lastModified"] = file.last_modified;
        // The paths come from a map, so no member is added twice.
        json::append_new_member(files, path, std::move(entry)); // the map's keys are unique
    }
    json::Value out = json::Value::object();
    out["runtimeId"] = state.runtime_id;
    out["installedVersionId"] = state.installed_version_id;
    out["runtimeSha256"] = state.runtime_sha256;
    out["validationVersion"] = state.validation_version;
    out["files"] = std::move(files);
    return json::to_compact(out);
}

} // namespace velmora::sync
