#pragma once

#include "common/test_files.hpp"

#include <filesystem>
#include <string>

namespace velmora::sync::testing {

namespace stdfs = std::filesystem;

// A unique empty folder under VELMORA_TEST_TMP.
using velmora::testing::fresh_dir;
using velmora::testing::read_text;
using velmora::testing::write_text;
std::string sha256_hex(const std::string& bytes);
// Runs a shell command; fails the test when it exits non-zero.
void run(const std::string& command);
std::string shell_quote(const std::string& text);

} // namespace velmora::sync::testing
