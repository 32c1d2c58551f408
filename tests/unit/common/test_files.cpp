#include "common/test_files.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <mutex>
#include <openssl/evp.h>
#include <spawn.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "core/text.hpp"

namespace velmora::testing {

namespace stdfs = std::filesystem;

stdfs::path scratch_root() {
    const char* tmp = std::getenv("VELMORA_TEST_TMP");
    return tmp && *tmp ? stdfs::path(tmp) : stdfs::temp_directory_path();
}

namespace {

// Every test program makes thousands of folders over a run, some of them hundreds of megabytes: left behind, a few
// runs fill the disk.
struct MadeFolders {
    std::mutex mutex;
    std::vector<stdfs::path> for_test, for_program;
};

MadeFolders& made_folders() {
    static MadeFolders made;
    return made;
}

std::vector<stdfs::path> take(std::vector<stdfs::path>& folders) {
    std::lock_guard lock(made_folders().mutex);
    return std::exchange(folders, {});
}

void remove_folder(const stdfs::path& dir) {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
    if (!ec)
        return;
    const std::string error = ec.message();
    // A tree deeper than a path can name: rm walks it by descriptor.
    const char* argv[] = {"rm", "-rf", "--", dir.c_str(), nullptr};
    pid_t pid = -1;
    if (::posix_spawnp(&pid, "rm", nullptr, nullptr, const_cast<char* const*>(argv), environ) == 0) {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }
    if (stdfs::symlink_status(dir, ec).type() != stdfs::file_type::not_found)
        std::fprintf(stderr, "could not remove the test folder %s (%s)\n", dir.c_str(), error.c_str());
}

void settle(std::vector<stdfs::path> folders, bool failed) {
    const char* keep = std::getenv("VELMORA_KEEP_TEST_FILES");
    const bool kept = failed || (keep && *keep && std::string_view(keep) != "0");
    for (const auto& dir : folders) {
        if (kept)
            std::fprintf(stderr, "test folder kept: %s\n", dir.c_str());
        else
            remove_folder(dir);
    }
}

class RemoveMadeFolders : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo& info) override {
        settle(take(made_folders().for_test), info.result()->Failed());
    }
    void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
        settle(take(made_folders().for_test), unit.Failed());
        settle(take(made_folders().for_program), unit.Failed());
    }
};

// Linked in with the first use of these folders; gtest owns the listener.
[[maybe_unused]] const bool listening = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new RemoveMadeFolders);
    return true;
}();

stdfs::path make_folder(const std::string& name, bool for_program) {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string label = info ? std::string(info->test_suite_name()) + "." + info->name() : "global";
    std::replace(label.begin(), label.end(), '/', '.'); // parameterised tests' names
    stdfs::path dir =
        scratch_root() / (label + "-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    std::lock_guard lock(made_folders().mutex);
    (for_program || !info ? made_folders().for_program : made_folders().for_test).push_back(dir);
    return dir;
}

} // namespace

stdfs::path fresh_dir(const std::string& name) {
    return make_folder(name, false);
}

stdfs::path program_dir(const std::string& name) {
    return make_folder(name, true);
}

stdfs::path daily_folder(const std::string& name, const std::function<void(const stdfs::path&)>& build) {
    std::time_t now = std::time(nullptr);
    char day[16];
    std::strftime(day, sizeof day, "%Y%m%d", std::gmtime(&now));
    // One per build tree as well: another tree may build the files differently.
    std::error_code ec;
    const std::string tree = sha256_hex(stdfs::read_symlink("/proc/self/exe", ec).parent_path().string()).substr(0, 12);
    stdfs::path dir = scratch_root() / (name + "-" + day + "-" + tree);
    if (!stdfs::exists(dir / "done")) {
        stdfs::path scratch = scratch_root() / (name + "-tmp-" + std::to_string(::getpid()));
        stdfs::remove_all(scratch);
        stdfs::create_directories(scratch);
        build(scratch);
        write_text(scratch / "done", "");
        stdfs::rename(scratch, dir, ec);
        stdfs::remove_all(scratch, ec);
    }
    return dir;
}

std::vector<std::string> names_in(const stdfs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_text(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const stdfs::path& path, std::string_view text) {
    if (path.has_parent_path())
        stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

std::function<const char*(const char*)> FakeEnv::fn() const {
    return [this](const char* name) -> const char* {
        auto it = vars.find(name);
        return it == vars.end() ? nullptr : it->second.c_str();
    };
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    return text::to_hex(digest, length);
}

void run(const std::string& command) {
    int rc = std::system(command.c_str());
    ASSERT_EQ(rc, 0) << command;
}

std::string shell_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

} // namespace velmora::testing
