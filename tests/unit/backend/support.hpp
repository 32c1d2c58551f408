#pragma once

#include "common/test_files.hpp"
#include "common/test_keys.hpp"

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

using velmora::testing::openssl_sign;
using velmora::testing::TestKey;

// A manifest made by fixtures/make_runtime_manifest.py from a description (see the script).
std::string make_runtime_manifest(const json::Value& description, const TestKey& key = TestKey::get());
// Several at once (one run of the script).
std::vector<json::Value> make_runtime_manifests(const std::vector<json::Value>& descriptions,
                                                const TestKey& key = TestKey::get());

} // namespace velmora::backend::testing
