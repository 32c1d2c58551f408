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

namespace {
std::string quote(const std::string& text) {
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}
} // namespace

int run(const std::string& command) {
    return std::system(command.c_str());
}

const TestKey& TestKey::get(const std::string& name) {
    static std::mutex mutex;
    static std::map<std::string, TestKey> keys;
    std::lock_guard lock(mutex);
    if (auto it = keys.find(name); it != keys.end())
        return it->second;
    auto dir = fresh_dir("key-" + name);
    TestKey key;
    key.pem = dir / "key.pem";
    auto der = dir / "pub.der";
    EXPECT_EQ(run("openssl genpkey -algorithm ed25519 -out " + quote(key.pem) + " 2>/dev/null"), 0);
    EXPECT_EQ(run("openssl pkey -in " + quote(key.pem) + " -pubout -outform DER -out " + quote(der)), 0);
    std::string spki = read_text(der);
    EXPECT_EQ(spki.size(), 44u);
    key.spki_base64 = base64::encode(spki);
    key.raw_base64 = base64::encode(spki.substr(12));
    return keys.emplace(name, std::move(key)).first->second;
}

std::string openssl_sign(const TestKey& key, const std::string& message) {
    auto dir = fresh_dir("sign");
    write_text(dir / "message", message);
    EXPECT_EQ(run("openssl pkeyutl -sign -inkey " + quote(key.pem) + " -rawin -in " + quote(dir / "message") +
                  " -out " + quote(dir / "sig")),
              0);
    return base64::encode(read_text(dir / "sig"));
}

std::string make_runtime_manifest(const json::Value& description, const TestKey& key) {
    auto dir = fresh_dir("manifest");
    write_text(dir / "description.json", description.dump());
    std::string script = std::string(VELMORA_TEST_FIXTURES) + "/make_runtime_manifest.py";
    EXPECT_EQ(run("python3 " + quote(script) + " " + quote(key.pem) + " < " + quote(dir / "description.json") + " > " +
                  quote(dir / "manifest.json")),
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
