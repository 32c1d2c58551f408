/*
 * Gives each test its own fresh folder through the shared test helpers and brings read_text and
 * write_text into scope.
 */
#pragma once

#include <string_view>

#include "common/test_files.hpp"

using velmora::testing::read_text;
using velmora::testing::write_text;

// A fresh folder per test.
inline std::filesystem::path scratch_dir(std::string_view name) {
    return velmora::testing::fresh_dir(std::string(name));
}
