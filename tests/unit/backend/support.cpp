#include "support.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <httplib.h>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <unistd.h>

#include "common/http_listen.hpp"
#include "core/base64.hpp"

namespace velmora::backend::testing {

using velmora::testing::shell_quote;

int run(const std::string& command) {
    return std::system(command.c_str());
}

std::string empty_objects_reply(std::string_view key, std::size_t bytes) {
    std::string head = "{\"" + std::string(key) + "\":[{}";
    std::string out = head;
    out.reserve(bytes);
    while (out.size() + 3 + 2 <= bytes)
        out += ",{}";
    return out + "]}";
}

struct OneReplySite::Server {
    httplib::Server http;
    std::thread thread;
};

OneReplySite::OneReplySite(const std::string& path, std::string body) : server_(std::make_unique<Server>()) {
    server_->http.Get(path, [body = std::move(body)](const httplib::Request&, httplib::Response& res) {
        res.set_content(body, "application/json");
    });
    const int port = server_->http.bind_to_any_port("127.0.0.1");
    server_->thread = velmora::testing::listen_in_background(server_->http);
    base_url_ = "http://127.0.0.1:" + std::to_string(port);
}

OneReplySite::~OneReplySite() {
    server_->http.stop();
    server_->thread.join();
}

std::string make_runtime_manifest(const json::Value& description, const TestKey& key) {
    auto dir = fresh_dir("manifest");
    write_text(dir / "description.json", description.dump());
    std::string script = std::string(VELMORA_TEST_FIXTURES) + "/make_runtime_manifest.py";
    EXPECT_EQ(run("python3 " + shell_quote(script) + " " + shell_quote(key.pem) + " < " +
                  shell_quote(dir / "description.json") + " > " + shell_quote(dir / "manifest.json")),
              0);
    return read_text(dir / "manifest.json");
}

} // namespace velmora::backend::testing

namespace velmora::backend::testing {

std::vector<json::Value> make_runtime_manifests(const std::vector<json::Value>& descriptions, const TestKey& key) {
    json::Value list = json::Value::array();
    for (const auto& d : descriptions)
        list.push_back(d);
    auto out = json::parse_strict(make_runtime_manifest(list, key));
    EXPECT_TRUE(out && out->is_array());
    std::vector<json::Value> manifests;
    if (out)
        for (const auto& m : *out)
            manifests.push_back(m);
    return manifests;
}

} // namespace velmora::backend::testing
