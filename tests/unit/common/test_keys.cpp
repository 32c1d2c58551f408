/*
 * Makes Ed25519 test keys, signatures and signed manifests with openssl and python3 run through
 * the shell. Inputs go to the tools as files in fresh scratch folders, and the tools' output files
 * are read back. Exit statuses are checked with EXPECT, so a failing tool marks the test failed
 * while the function still returns whatever it read.
 */
#include "common/test_keys.hpp"

#include <gtest/gtest.h>
#include <map>
#include <mutex>

#include "common/test_files.hpp"
#include "core/base64.hpp"

namespace velmora::testing {

namespace {
int status_of(const std::string& command) {
    return std::system(command.c_str());
}
} // namespace

const TestKey& TestKey::get(const std::string& name) {
    static std::mutex mutex;
    // The cache lasts the whole program and the mutex guards it. References handed out stay valid,
    // because std::map never moves its elements when new ones are inserted.
    static std::map<std::string, TestKey> keys;
    std::lock_guard lock(mutex);
    if (auto it = keys.find(name); it != keys.end())
        return it->second;
    auto dir = fresh_dir("key-" + name);
    TestKey key;
    key.pem = dir / "key.pem";
    auto der = dir / "pub.der";
    EXPECT_EQ(status_of("openssl genpkey -algorithm ed25519 -out " + shell_quote(key.pem) + " 2>/dev/null"), 0);
    EXPECT_EQ(status_of("openssl pkey -in " + shell_quote(key.pem) + " -pubout -outform DER -out " + shell_quote(der)),
              0);
    std::string spki = read_text(der);
    // An Ed25519 SubjectPublicKeyInfo in DER is a 12-byte fixed header followed by the 32-byte
    // key, 44 bytes in all, so substr(12) leaves exactly the raw key.
    EXPECT_EQ(spki.size(), 44u);
    key.spki_base64 = base64::encode(spki);
    key.raw_base64 = base64::encode(spki.substr(12));
    return keys.emplace(name, std::move(key)).first->second;
}

std::string openssl_sign(const TestKey& key, const std::string& message) {
    auto dir = fresh_dir("sign");
    write_text(dir / "message", message);
    // -rawin makes pkeyutl sign the whole message, as Ed25519 needs, rather than a digest.
    EXPECT_EQ(status_of("openssl pkeyutl -sign -inkey " + shell_quote(key.pem) + " -rawin -in " +
                        shell_quote(dir / "message") + " -out " + shell_quote(dir / "sig")),
              0);
    return base64::encode(read_text(dir / "sig"));
}

json::Value make_modpack_manifest(const json::Value& description, const TestKey& key) {
    auto dir = fresh_dir("modpack-manifest");
    write_text(dir / "description.json", description.dump());
    std::string script = std::string(VELMORA_TEST_COMMON_DIR) + "/make_modpack_manifest.py";
    EXPECT_EQ(status_of("python3 " + shell_quote(script) + " " + shell_quote(key.pem) + " < " +
                        shell_quote(dir / "description.json") + " > " + shell_quote(dir / "manifest.json")),
              0);
    // When parsing fails, the manifest text is printed and an empty json::Value is returned so
    // that the test can go on.
    auto out = json::parse_strict(read_text(dir / "manifest.json"));
    EXPECT_TRUE(out) << read_text(dir / "manifest.json");
    return out ? *out : json::Value();
}

} // namespace velmora::testing
