#pragma once

#include <filesystem>
#include <string>

#include "core/json.hpp"

// Ed25519 keys and signed manifests made by outside tools (openssl, python3), for the tests of the signed payloads.
namespace velmora::testing {

// An Ed25519 key made by `openssl genpkey`, once per key name and test run.
struct TestKey {
    std::filesystem::path pem;
    std::string spki_base64; // 60 characters: the DER SubjectPublicKeyInfo
    std::string raw_base64;  // the 32 raw bytes

    static const TestKey& get(const std::string& name = "site");
};

// Signs `message` with `openssl pkeyutl -sign -rawin`; standard base64 of the 64-byte signature.
std::string openssl_sign(const TestKey& key, const std::string& message);

// A signed modpack manifest made by tests/unit/common/make_modpack_manifest.py from a description (see the script).
json::Value make_modpack_manifest(const json::Value& description, const TestKey& key = TestKey::get());

} // namespace velmora::testing
