#pragma once

#include <filesystem>
#include <string>

namespace velmora::sync::testing {

namespace stdfs = std::filesystem;

// A unique empty folder under VELMORA_TEST_TMP.
stdfs::path fresh_dir(const std::string& name);
std::string read_text(const stdfs::path& path);
void write_text(const stdfs::path& path, const std::string& text);
std::string sha256_hex(const std::string& bytes);
// Runs a shell command; fails the test when it exits non-zero.
void run(const std::string& command);
std::string shell_quote(const std::string& text);

} // namespace velmora::sync::testing
