#include "sync/mod_list.hpp"

#include <system_error>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "files/files.hpp"
#include "sync/optional_key.hpp"
#include "sync/optional_mods.hpp"

namespace velmora::sync {

namespace {

struct OptionalEntry {
    std::string key;
    std::string file_name;
    std::uint64_t size = 0;
};

std::vector<OptionalEntry> optional_entries(const backend::ModpackManifest& manifest) {
    std::vector<OptionalEntry> entries;
    for (const auto& file : manifest.files) {
        std::string key = optional_key(file.optional_key.value_or(""));
        if (key.empty())
            continue;
        std::string path = files::normalize_rel_path(file.relative_path);
        auto slash = path.rfind('/');
        entries.push_back({std::move(key), slash == std::string::npos ? path : path.substr(slash + 1), file.size});
    }
    return entries;
}

backend::ModMetadataCache read_cache(const std::filesystem::path& file) {
    auto text = fs::read_file(file);
    if (!text || !text::is_valid_utf8(*text))
        return {};
    auto cache = backend::parse_mod_metadata_cache(*text);
    return cache ? std::move(*cache) : backend::ModMetadataCache{};
}

void write_cache(const std::filesystem::path& folder, const backend::ModMetadataCache& cache) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec)
        return;
    (void)fs::write_in_place(folder / kModMetadataFile, backend::serialize_mod_metadata_cache(cache));
}

json::Value text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

} // namespace

json::Value optional_mods_to_json(const std::vector<OptionalMod>& mods) {
    json::Value out = json::Value::array();
    for (const auto& mod : mods)
        out.push_back(json::Value{{"id", mod.id},
                                  {"name", mod.name},
                                  {"description", text_or_null(mod.description)},
                                  {"version", nullptr},
                                  {"iconUrl", text_or_null(mod.icon_url)},
                                  {"enabled", mod.enabled},
                                  {"sizeBytes", mod.size_bytes}});
    return out;
}

std::string readable_mod_name(std::string_view file_name) {
    while (file_name.ends_with(".jar"))
        file_name.remove_suffix(4);
    std::string name(file_name);
    for (char& c : name)
        if (c == '_' || c == '-')
            c = ' ';
    return name;
}

std::vector<OptionalMod> list_optional_mods(const backend::ModpackManifest& manifest, const ModListSources& sources) {
    const DisabledSet disabled = read_disabled_mods(sources.game_data);
    const std::vector<OptionalEntry> entries = optional_entries(manifest);
    backend::ModMetadataCache cache = read_cache(sources.cache / kModMetadataFile);

    std::vector<std::string> missing;
    for (const auto& entry : entries)
        if (!cache.contains(entry.key))
            missing.push_back(entry.key);
    for (const auto& id : missing)
        cache[id] = backend::fetch_mod_metadata(*sources.client, sources.api_base_url, id);
    if (!missing.empty())
        write_cache(sources.cache, cache);

    std::vector<OptionalMod> mods;
    mods.reserve(entries.size());
    for (const auto& entry : entries) {
        OptionalMod mod;
        mod.id = entry.key;
        mod.enabled = !disabled.contains(entry.key);
        mod.size_bytes = entry.size;
        std::optional<std::string> title;
        if (auto cached = cache.find(entry.key); cached != cache.end() && cached->second) {
            title = cached->second->title;
            mod.description = cached->second->description;
            mod.icon_url = cached->second->icon_url;
        }
        mod.name = title ? *title : readable_mod_name(entry.file_name);
        mods.push_back(std::move(mod));
    }
    return mods;
}

} // namespace velmora::sync
