#pragma once

#include "common/test_files.hpp"

#include <filesystem>
#include <string>

namespace velmora::sync::testing {

namespace stdfs = std::filesystem;

// A unique empty folder under VELMORA_TEST_TMP.
using velmora::testing::fresh_dir;
using velmora::testing::read_text;
using velmora::testing::run;
using velmora::testing::sha256_hex;
using velmora::testing::shell_quote;
using velmora::testing::write_text;

} // namespace velmora::sync::testing
