#pragma once

#include "common/test_files.hpp"
#include "common/test_keys.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace velmora::backend::testing {

namespace stdfs = std::filesystem;

using velmora::testing::fresh_dir;
using velmora::testing::read_text;
using velmora::testing::write_text;
// Runs a shell command and gives its exit status.
int run(const std::string& command);

using velmora::testing::openssl_sign;
using velmora::testing::TestKey;

// A manifest made by fixtures/make_runtime_manifest.py from a description (see the script).
std::string make_runtime_manifest(const json::Value& description, const TestKey& key = TestKey::get());
// Several at once (one run of the script).
std::vector<json::Value> make_runtime_manifests(const std::vector<json::Value>& descriptions,
                                                const TestKey& key = TestKey::get());

// `{"<key>":[{},{},...]}` of `bytes` bytes or a few fewer: text that parses to some 25 times its size.
std::string empty_objects_reply(std::string_view key, std::size_t bytes);

// A loopback HTTP site answering every GET of `path` with `body`, until it goes out of scope.
class OneReplySite {
public:
    OneReplySite(const std::string& path, std::string body);
    ~OneReplySite();
    const std::string& base_url() const { return base_url_; }

private:
    struct Server;
    std::unique_ptr<Server> server_;
    std::string base_url_;
};

} // namespace velmora::backend::testing
