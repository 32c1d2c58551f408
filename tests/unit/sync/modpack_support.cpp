#include "modpack_support.hpp"

#include <gtest/gtest.h>

namespace velmora::sync::testing {

ModpackFixture::ModpackFixture(const std::string& name) {
    root = fresh_dir(name);
    game = root / "game";
    outside = root / "outside";
    stdfs::create_directories(game);
    write_text(outside / "keep.txt", "not the launcher's");
    net::HttpClientOptions options;
    options.site_base_url = site.origin();
    client = net::build_http_client(options).value();
    description["policies"] = json::Value::array();
    description["files"] = json::Value::array();
}

void ModpackFixture::add(ModFile file) {
    std::string url_path = file.path;
    std::replace(url_path.begin(), url_path.end(), '\\', '/');
    url_path = "/modpack/files/" + url_path;
    site.put(url_path, file.content);
    json::Value f = json::Value::object();
    f["relativePath"] = file.path;
    f["_content"] = file.content;
    f["bucket"] = file.bucket;
    if (file.sync_mode)
        f["syncMode"] = *file.sync_mode;
    if (file.optional_key)
        f["optionalKey"] = *file.optional_key;
    f["disabledByDefault"] = file.disabled_by_default;
    f["downloadUrl"] = url_path;
    description["files"].push_back(f);
}

void ModpackFixture::policy(const std::string& path, const std::string& mode) {
    description["policies"].push_back(json::Value{{"label", path}, {"relativePath", path}, {"mode", mode}});
}

void ModpackFixture::publish(const std::function<void(json::Value&)>& edit) {
    json::Value manifest = velmora::testing::make_modpack_manifest(description);
    if (edit)
        edit(manifest);
    site.put("/modpack/public/manifest", manifest.dump());
    site.clear_requests();
}

Result<ModpackSyncOutcome> ModpackFixture::sync() {
    net::DownloadTiming timing;
    timing.pause = [](std::chrono::milliseconds) {};
    timing.now = [] { return std::chrono::steady_clock::now(); };
    return sync_modpack(game, client, velmora::testing::TestKey::get().spki_base64, runtime_files, events,
                        disabled_lock, timing);
}

std::size_t ModpackFixture::file_requests() const {
    std::size_t n = 0;
    for (const auto& r : site.requests())
        n += r.starts_with("/modpack/files/") ? 1 : 0;
    return n;
}

std::map<std::string, std::string> tree(const stdfs::path& dir) {
    std::map<std::string, std::string> out;
    if (!stdfs::exists(dir))
        return out;
    for (const auto& entry : stdfs::recursive_directory_iterator(dir))
        if (entry.is_regular_file())
            out[entry.path().lexically_relative(dir).string()] = read_text(entry.path());
    return out;
}

} // namespace velmora::sync::testing
