#pragma once

#include "common/test_files.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace velmora::backend::testing {

namespace stdfs = std::filesystem;

using velmora::testing::fresh_dir;
using velmora::testing::read_text;
using velmora::testing::write_text;
// Runs a shell command and gives its exit status.
int run(const std::string& command);

// An Ed25519 key made by `openssl genpkey`, once per key name and test run.
struct TestKey {
    stdfs::path pem;
    std::string spki_base64; // 60 characters: the DER SubjectPublicKeyInfo
    std::string raw_base64;  // the 32 raw bytes

    static const TestKey& get(const std::string& name = "site");
};

// Signs `message` with `openssl pkeyutl -sign -rawin`; standard base64 of the 64-byte signature.
std::string openssl_sign(const TestKey& key, const std::string& message);

// A manifest made by fixtures/make_runtime_manifest.py from a description (see the script).
std::string make_runtime_manifest(const json::Value& description, const TestKey& key = TestKey::get());
// Several at once (one run of the script).
std::vector<json::Value> make_runtime_manifests(const std::vector<json::Value>& descriptions,
                                                const TestKey& key = TestKey::get());

} // namespace velmora::backend::testing
