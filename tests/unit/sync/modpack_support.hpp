#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "common/test_keys.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"
#include "site.hpp"
#include "support.hpp"
#include "sync/modpack.hpp"

namespace velmora::sync::testing {

struct RecordingSink final : state::EventSink {
    std::mutex mutex;
    std::vector<json::Value> events;
    bool emit(std::string_view, const json::Value& payload) override {
        std::lock_guard lock(mutex);
        events.push_back(payload);
        return true;
    }
};

struct ModFile {
    std::string path;
    std::string content;
    std::string bucket = "REQUIRED";
    std::optional<std::string> sync_mode = std::nullopt;
    std::optional<std::string> optional_key = std::nullopt;
    bool disabled_by_default = false;
};

// A signed modpack manifest and its files served over HTTP on 127.0.0.1, with a game folder beside an "outside"
// folder that no sync may touch.
class ModpackFixture {
public:
    explicit ModpackFixture(const std::string& name);

    void add(ModFile file);
    void policy(const std::string& path, const std::string& mode);
    // Signs and serves the manifest; `edit` changes the signed document before it is served.
    void publish(const std::function<void(json::Value&)>& edit = {});
    Result<ModpackSyncOutcome> sync();
    // Requests for files (not the manifest) since the last clear.
    std::size_t file_requests() const;

    FileSite site;
    stdfs::path root, game, outside;
    std::shared_ptr<net::HttpClient> client;
    json::Value description = json::Value::object();
    RecordingSink events;
    std::mutex disabled_lock;
    std::vector<backend::RuntimeFile> runtime_files; // what the runtime sync placed before
};

// Every file under a folder with its content, by relative path.
std::map<std::string, std::string> tree(const stdfs::path& dir);

} // namespace velmora::sync::testing
