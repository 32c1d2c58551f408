#pragma once

#include <filesystem>
#include <string>

// Scratch folders and whole-file helpers shared by the unit tests.
namespace velmora::testing {

// VELMORA_TEST_TMP (set by CTest to a folder in the build tree), else the system temp folder.
std::filesystem::path scratch_root();
// A new empty folder, unique per process and call, named after the running test.
std::filesystem::path fresh_dir(const std::string& name);
std::string read_text(const std::filesystem::path& path);
// Creates missing parent folders; replaces the file.
void write_text(const std::filesystem::path& path, const std::string& text);

} // namespace velmora::testing
