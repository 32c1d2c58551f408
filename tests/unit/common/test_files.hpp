#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// Scratch folders and whole-file helpers shared by the unit tests.
namespace velmora::testing {

// VELMORA_TEST_TMP when set, else the system temp folder (never the build tree or the working folder).
std::filesystem::path scratch_root();
// A new empty folder, unique per process and call, named after the running test. It is removed when that test ends
// (when the test program ends, for one made outside a test), unless the test failed or VELMORA_KEEP_TEST_FILES is
// set: the program then names the folders it keeps.
std::filesystem::path fresh_dir(const std::string& name);
// As fresh_dir, for a folder that later tests of the same program use too: removed when the program ends.
std::filesystem::path program_dir(const std::string& name);
// A folder under the scratch root kept for the day and shared by the test processes of one build tree, which only
// read it: `build` fills a private folder once, which is then renamed into place (a process that loses the race uses
// the winner's files).
std::filesystem::path daily_folder(const std::string& name,
                                   const std::function<void(const std::filesystem::path&)>& build);
std::string read_text(const std::filesystem::path& path);
// The names of a folder's entries, sorted.
std::vector<std::string> names_in(const std::filesystem::path& folder);
// Creates missing parent folders; replaces the file.
void write_text(const std::filesystem::path& path, std::string_view text);

// SHA-256 as 64 lower-case hex digits.
std::string sha256_hex(const std::string& bytes);
// Runs a shell command; fails the test when it exits non-zero.
void run(const std::string& command);
std::string shell_quote(const std::string& text);

// A fake environment for code that takes a getenv function: only the given variables are set.
struct FakeEnv {
    std::map<std::string, std::string> vars;
    std::function<const char*(const char*)> fn() const;
};

} // namespace velmora::testing
