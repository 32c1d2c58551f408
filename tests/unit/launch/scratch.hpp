#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "core/uuid.hpp"

// A fresh folder under VELMORA_TEST_TMP (or the system temp folder) per test.
inline std::filesystem::path scratch_dir(std::string_view name) {
    const char* base = std::getenv("VELMORA_TEST_TMP");
    std::filesystem::path dir = base != nullptr ? base : std::filesystem::temp_directory_path();
    dir /= std::string(name) + "-" + velmora::Uuid::new_v4().simple().substr(0, 8);
    std::filesystem::create_directories(dir);
    return dir;
}

inline void write_text(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
