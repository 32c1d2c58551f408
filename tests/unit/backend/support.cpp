#include "support.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sstream>
#include <unistd.h>

#include "core/base64.hpp"

namespace velmora::backend::testing {

using velmora::testing::shell_quote;

int run(const std::string& command) {
    return std::system(command.c_str());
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
