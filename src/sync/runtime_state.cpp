#include "sync/runtime_state.hpp"

#include <fmt/format.h>
#include <unordered_set>
#include <vector>

#include "core/json.hpp"

namespace velmora::sync {

namespace {

// The strict reader's rules, except that the files map (an object two levels down) keeps the last of a repeated
// path instead of refusing the record.
class StateSax {
public:
    explicit StateSax(json::Value& root) : root_(root) {}

    bool null() { return put(json::Value(nullptr)); }
    bool boolean(bool v) { return put(json::Value(v)); }
    bool number_integer(json::Value::number_integer_t v) { return put(json::Value(v)); }
    bool number_unsigned(json::Value::number_unsigned_t v) { return put(json::Value(v)); }
    bool number_float(json::Value::number_float_t v, const std::string&) { return put(json::Value(v)); }
    bool string(std::string& v) { return put(json::Value(std::move(v))); }
    bool binary(json::Value::binary_t&) { return false; }
    bool start_object(std::size_t) { return open(json::Value(json::Value::value_t::object)); }
    bool start_array(std::size_t) { return open(json::Value(json::Value::value_t::array)); }
    bool key(std::string& k) {
        bool fresh = keys_.back().insert(k).second;
        if (!fresh && stack_.size() != 2)
            return false;
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

private:
    bool open(json::Value v) {
        stack_.push_back(place(std::move(v)));
        keys_.emplace_back();
        return true;
    }
    bool close() {
        stack_.pop_back();
        keys_.pop_back();
        return true;
    }
    json::Value* place(json::Value v) {
        if (stack_.empty()) {
            root_ = std::move(v);
            return &root_;
        }
        json::Value& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        json::Value& slot = parent[pending_key_];
        slot = std::move(v);
        return &slot;
    }
    bool put(json::Value v) {
        place(std::move(v));
        return true;
    }

    json::Value& root_;
    std::vector<json::Value*> stack_;
    std::vector<std::unordered_set<std::string>> keys_;
    std::string pending_key_;
};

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

constexpr std::string_view kKeys[] = {"runtimeId", "installedVersionId", "runtimeSha256", "validationVersion", "files"};

} // namespace

Result<LocalRuntimeState> parse_runtime_state(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF"))
        return fail(LauncherError::json("leading byte-order mark"));
    json::Value root;
    StateSax sax(root);
    if (!json::Value::sax_parse(text, &sax, json::Value::input_format_t::json, true))
        return fail(LauncherError::json("runtime state is not a valid record"));

    LocalRuntimeState state;
    if (root.is_array()) {
        if (root.size() > std::size(kKeys))
            return fail(LauncherError::json(fmt::format("invalid length {}, expected 5 values", root.size())));
        for (std::size_t i = 0; i < root.size(); ++i)
            VELMORA_TRY_VOID(read_value(state, i, root[i]));
        return state;
    }
    VELMORA_TRY_VOID(json::expect_object(root));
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
        files[path] = std::move(entry);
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
