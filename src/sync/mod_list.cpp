#include "sync/mod_list.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "config/log.hpp"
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

constexpr std::string_view kLog = "velmora_lib::sync::mod_list";

// A cache reached through a link is not the launcher's own: it counts as absent and is rebuilt.
backend::ModMetadataCache read_cache(const std::filesystem::path& file) {
    if (!files::ensure_no_filesystem_links(file))
        return {};
    auto text = fs::read_file(file, fs::kOwnFileLimitBytes);
    if (!text || !text::is_valid_utf8(*text))
        return {};
    auto cache = backend::parse_mod_metadata_cache(*text);
    return cache ? std::move(*cache) : backend::ModMetadataCache{};
}

// Written in place, never through a link: a link (or a FIFO, a device, a hard link) at the cache's name is replaced by
// a file of its own, so whatever it named stays as it was.
Status write_cache_file(const std::filesystem::path& file, std::string_view bytes) {
    return fs::write_in_place(file, bytes);
}

void write_cache(const std::filesystem::path& folder, const backend::ModMetadataCache& cache) {
    if (!files::ensure_no_filesystem_links(folder))
        return;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec || !files::ensure_no_filesystem_links(folder))
        return;
    // Each id's texts come from a reply of its own, and ids gather across manifests: no bound covers what they add
    // up to, so a cache the next read would refuse is not written (the lookups are made again next time).
    const std::string text = backend::serialize_mod_metadata_cache(cache);
    if (auto fits = fs::check_read_back("The mod metadata cache", text.size(), fs::kOwnFileLimitBytes); !fits) {
        log::warn(kLog, "mod metadata cache not written", {{"error", log::Display{fits.error().message()}}});
        return;
    }
    (void)write_cache_file(folder / kModMetadataFile, text);
}

} // namespace

json::Value optional_mods_to_json(const std::vector<OptionalMod>& mods) {
    json::Value out = json::Value::array();
    for (const auto& mod : mods)
        out.push_back(json::Value{{"id", mod.id},
                                  {"name", mod.name},
                                  {"description", json::or_null(mod.description)},
                                  {"version", nullptr},
                                  {"iconUrl", json::or_null(mod.icon_url)},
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
