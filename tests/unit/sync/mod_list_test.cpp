#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>
#include <thread>

#include "backend/mod_metadata.hpp"
#include "common/http_listen.hpp"
#include "modpack_support.hpp"
#include "sync/mod_list.hpp"
#include "sync/optional_mods.hpp"

using namespace velmora;
using namespace velmora::sync;
using namespace velmora::sync::testing;

namespace {

// The mod-metadata service: projects by id, every request path recorded.
class MetadataService {
public:
    MetadataService() {
        server_.Get(R"(/v2/project/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            paths.push_back(req.target);
            auto it = projects.find(req.matches[1]);
            if (it == projects.end()) {
                res.status = 404;
                res.set_content(R"({"error":"not_found"})", "application/json");
                return;
            }
            res.set_content(it->second, "application/json");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = velmora::testing::listen_in_background(server_);
    }
    ~MetadataService() {
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v2"; }
    std::size_t count() {
        std::lock_guard lock(mutex_);
        return paths.size();
    }

    std::map<std::string, std::string> projects;
    std::vector<std::string> paths;

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
};

backend::ModpackFile optional(std::string path, std::optional<std::string> key, std::uint64_t size = 10) {
    backend::ModpackFile f;
    f.relative_path = std::move(path);
    f.optional_key = std::move(key);
    f.size = size;
    f.bucket = "OPTIONAL";
    f.sync_mode = "SYNC";
    return f;
}

} // namespace

TEST(ModList, ReadableNames) {
    const std::pair<const char*, const char*> cases[] = {
        {"Better_Mod-1.2.jar.jar", "Better Mod 1.2"},
        {"extra.JAR", "extra.JAR"},
        {"plain", "plain"},
        {".jar", ""},
    };
    for (const auto& [file, name] : cases)
        EXPECT_EQ(readable_mod_name(file), name) << file;
}

TEST(ModList, ListsOptionalKeysWithCachedMetadata) {
    MetadataService service;
    service.projects["sodium"] =
        R"({"title":"Sodium","description":"Fast.","icon_url":"https://cdn.test/s.png","x":1})";
    service.projects["iris"] = R"({"title":"","description":null,"icon_url":""})";
    service.projects["bad"] = R"({"title":5})";
    auto folder = fresh_dir("mods");
    net::HttpClientOptions options;
    auto client = net::build_http_client(options).value();
    ModListSources sources{folder / "game", folder / "cache", client.get(), service.base()};
    write_text(sources.game_data / "config/optionalmods/disabled-mods.txt", "iris\n");

    backend::ModpackManifest manifest;
    manifest.files = {optional("mods\\Sodium-0.5.jar", " Sodium ", 100),
                      optional("mods/core.jar", std::nullopt),
                      optional("mods/blank.jar", "   "),
                      optional("mods/Iris_Shaders-1.6.jar", "IRIS"),
                      optional("mods/bad-1.0.jar.jar", "bad"),
                      optional("mods/unknown_mod.jar", "unknown")};
    auto mods = list_optional_mods(manifest, sources);
    EXPECT_EQ(json::to_compact(optional_mods_to_json(mods)),
              R"([{"id":"sodium","name":"Sodium","description":"Fast.","version":null,)"
              R"("iconUrl":"https://cdn.test/s.png","enabled":true,"sizeBytes":100},)"
              R"({"id":"iris","name":"","description":null,"version":null,"iconUrl":null,"enabled":false,)"
              R"("sizeBytes":10},)"
              R"({"id":"bad","name":"bad 1.0","description":null,"version":null,"iconUrl":null,"enabled":true,)"
              R"("sizeBytes":10},)"
              R"({"id":"unknown","name":"unknown mod","description":null,"version":null,"iconUrl":null,)"
              R"("enabled":true,"sizeBytes":10}])");
    EXPECT_EQ(service.count(), 4u);
    EXPECT_EQ(read_text(sources.cache / "mod-metadata.json"),
              R"({"bad":null,"iris":{"title":"","description":null,"icon_url":null},)"
              R"("sodium":{"title":"Sodium","description":"Fast.","icon_url":"https://cdn.test/s.png"},)"
              R"("unknown":null})");

    // Everything cached, failed lookups included: no request at all.
    service.projects["unknown"] = R"({"title":"Now known"})";
    EXPECT_EQ(list_optional_mods(manifest, sources), mods);
    EXPECT_EQ(service.count(), 4u);
}

TEST(ModList, UnreachableServiceAndBrokenCache) {
    auto folder = fresh_dir("offline");
    auto client = net::build_http_client(net::HttpClientOptions{}).value();
    // A port nothing listens on.
    ModListSources sources{folder / "game", folder / "cache", client.get(), "http://127.0.0.1:9/v2"};
    write_text(sources.cache / "mod-metadata.json", "{not json");
    backend::ModpackManifest manifest;
    manifest.files = {optional("mods/Zoom-1.jar", "zoom")};
    auto mods = list_optional_mods(manifest, sources);
    ASSERT_EQ(mods.size(), 1u);
    EXPECT_EQ(mods[0].name, "Zoom 1");
    EXPECT_EQ(read_text(sources.cache / "mod-metadata.json"), R"({"zoom":null})");

    // A cached record with a null title and a description keeps the file name with that description.
    write_text(sources.cache / "mod-metadata.json", R"({"zoom":{"description":"Zooms."}})");
    mods = list_optional_mods(manifest, sources);
    EXPECT_EQ(mods[0].name, "Zoom 1");
    EXPECT_EQ(mods[0].description, "Zooms.");

    // A cache far larger than its bound is not read: it counts as unreadable and is rebuilt. (Its record is followed
    // by white space, so without the bound the whole file would parse.)
    std::string large = R"({"zoom":{"description":"Zooms."}})";
    large.resize(9 << 20, ' ');
    write_text(sources.cache / "mod-metadata.json", large);
    mods = list_optional_mods(manifest, sources);
    EXPECT_FALSE(mods[0].description);
    EXPECT_EQ(read_text(sources.cache / "mod-metadata.json"), R"({"zoom":null})");
}

TEST(ModList, IdsAreOneEncodedPathSegment) {
    EXPECT_EQ(backend::mod_project_url("https://api.test/v2", "a b/c?d#é"),
              "https://api.test/v2/project/a%20b%2Fc%3Fd%23%C3%A9");
    EXPECT_EQ(backend::mod_project_url("https://api.test/v2", "evil\r\nHost: x"), std::nullopt);
    EXPECT_EQ(backend::mod_project_url("https://api.test/v2", "tab\there"), std::nullopt);

    MetadataService service;
    auto client = net::build_http_client(net::HttpClientOptions{}).value();
    EXPECT_EQ(backend::fetch_mod_metadata(*client, service.base(), "x\x7f"), std::nullopt);
    EXPECT_EQ(backend::fetch_mod_metadata(*client, service.base(), "../../admin"), std::nullopt);
    ASSERT_EQ(service.count(), 1u);
    EXPECT_EQ(service.paths[0], "/v2/project/..%2F..%2Fadmin");
}

// "." and ".." would reach the service as "<base>/project/" and "<base>/": refused before any request and cached
// as failed lookups, like a key with a control character.
TEST(ModList, DotKeysAreRefusedBeforeAnyRequest) {
    EXPECT_EQ(backend::mod_project_url("https://api.test/v2", "."), std::nullopt);
    EXPECT_EQ(backend::mod_project_url("https://api.test/v2", ".."), std::nullopt);
    EXPECT_EQ(backend::mod_project_url("https://api.test/v2", "..."), "https://api.test/v2/project/...");

    MetadataService service;
    auto folder = fresh_dir("dots");
    auto client = net::build_http_client(net::HttpClientOptions{}).value();
    ModListSources sources{folder / "game", folder / "cache", client.get(), service.base()};
    backend::ModpackManifest manifest;
    manifest.files = {optional("mods/one.jar", "."), optional("mods/two_mod.jar", " .. ")};
    auto mods = list_optional_mods(manifest, sources);
    ASSERT_EQ(mods.size(), 2u);
    EXPECT_EQ(mods[0].id, ".");
    EXPECT_EQ(mods[0].name, "one");
    EXPECT_EQ(mods[1].id, "..");
    EXPECT_EQ(mods[1].name, "two mod");
    EXPECT_EQ(service.count(), 0u);
    EXPECT_EQ(read_text(sources.cache / "mod-metadata.json"), R"({".":null,"..":null})");
}

// Whatever stands at the cache's name instead of a file of its own (a link to a file elsewhere, a dangling link, a
// FIFO) is neither read nor written through: the cache is looked up again and written as a file of its own.
TEST(ModList, TheCacheIsNeverReadOrWrittenThroughALink) {
    MetadataService service;
    service.projects["sodium"] = R"({"title":"Sodium"})";
    auto client = net::build_http_client(net::HttpClientOptions{}).value();
    backend::ModpackManifest manifest;
    manifest.files = {optional("mods/sodium.jar", "sodium")};
    const std::string planted = R"({"sodium":{"title":"Planted"}})";
    const std::string expected = R"({"sodium":{"title":"Sodium","description":null,"icon_url":null}})";

    enum class Kind { LinkToFile, DanglingLink, Fifo, HardLink };
    for (Kind kind : {Kind::LinkToFile, Kind::DanglingLink, Kind::Fifo, Kind::HardLink}) {
        SCOPED_TRACE(kind == Kind::LinkToFile     ? "link to a file"
                     : kind == Kind::DanglingLink ? "dangling link"
                     : kind == Kind::Fifo         ? "FIFO"
                                                  : "hard link");
        auto folder = fresh_dir("cache-link");
        ModListSources sources{folder / "game", folder / "cache", client.get(), service.base()};
        const auto cache = sources.cache / "mod-metadata.json";
        const auto outside = folder / "outside" / "precious.json";
        stdfs::create_directories(sources.cache);
        stdfs::create_directories(outside.parent_path());
        if (kind == Kind::LinkToFile)
            write_text(outside, planted);
        if (kind == Kind::HardLink) {
            // Read as the cache (it names no mod of the list), but never written through.
            write_text(outside, "{}");
            ASSERT_EQ(::chmod(outside.c_str(), 0640), 0);
            stdfs::create_hard_link(outside, cache);
        } else if (kind == Kind::Fifo) {
            ASSERT_EQ(::mkfifo(cache.c_str(), 0644), 0);
        } else {
            stdfs::create_symlink(outside, cache);
        }

        const auto before = service.count();
        auto mods = list_optional_mods(manifest, sources);
        ASSERT_EQ(mods.size(), 1u);
        EXPECT_EQ(mods[0].name, "Sodium") << static_cast<int>(kind);
        EXPECT_EQ(service.count(), before + 1) << static_cast<int>(kind);
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(cache))) << static_cast<int>(kind);
        EXPECT_EQ(read_text(cache), expected) << static_cast<int>(kind);
        if (kind == Kind::LinkToFile)
            EXPECT_EQ(read_text(outside), planted);
        else if (kind == Kind::HardLink) {
            EXPECT_EQ(read_text(outside), "{}");
            EXPECT_EQ(stdfs::status(outside).permissions() & stdfs::perms::all,
                      stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read);
        } else
            EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(outside))) << static_cast<int>(kind);
    }
}

TEST(ModList, ServiceTextsAreBoundedBeforeTheyAreCached) {
    MetadataService service;
    const std::string long_title = "Ü" + std::string(300, 't');
    const std::string long_description(5000, 'd');
    service.projects["long"] =
        json::to_compact(json::Value{{"title", long_title},
                                     {"description", long_description},
                                     {"icon_url", "https://cdn.test/" + std::string(3000, 'i')}});
    // A title of 8 MiB: the whole reply is over the client's bound and the lookup fails.
    service.projects["huge"] = R"({"title":")" + std::string(8u << 20, 'h') + R"("})";
    auto client = net::build_http_client(net::HttpClientOptions{}).value();

    auto bounded = backend::fetch_mod_metadata(*client, service.base(), "long");
    ASSERT_TRUE(bounded);
    EXPECT_EQ(bounded->title, long_title.substr(0, 257)) << "256 characters, the first one two bytes long";
    EXPECT_EQ(bounded->description, long_description.substr(0, 2048));
    EXPECT_EQ(bounded->icon_url, std::nullopt) << "a cut address would lead nowhere";
    EXPECT_EQ(backend::fetch_mod_metadata(*client, service.base(), "huge"), std::nullopt);

    auto folder = fresh_dir("bounded");
    ModListSources sources{folder / "game", folder / "cache", client.get(), service.base()};
    backend::ModpackManifest manifest;
    manifest.files = {optional("mods/huge.jar", "huge"), optional("mods/long.jar", "long")};
    auto mods = list_optional_mods(manifest, sources);
    ASSERT_EQ(mods.size(), 2u);
    EXPECT_EQ(mods[0].name, "huge");
    EXPECT_LT(std::filesystem::file_size(sources.cache / "mod-metadata.json"), 3000u);

    // A cache written before the bounds is cut when it is read.
    write_text(sources.cache / "mod-metadata.json",
               json::to_compact(json::Value{{"huge", {{"title", std::string(1 << 20, 'h')}}}, {"long", nullptr}}));
    mods = list_optional_mods(manifest, sources);
    EXPECT_EQ(mods[0].name, std::string(256, 'h'));
}
