#include "common/test_files.hpp"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sstream>
#include <unistd.h>

#include "core/text.hpp"

namespace velmora::testing {

namespace stdfs = std::filesystem;

stdfs::path scratch_root() {
    const char* tmp = std::getenv("VELMORA_TEST_TMP");
    return tmp && *tmp ? stdfs::path(tmp) : stdfs::temp_directory_path();
}

stdfs::path fresh_dir(const std::string& name) {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string label = info ? std::string(info->test_suite_name()) + "." + info->name() : "global";
    stdfs::path dir =
        scratch_root() / (label + "-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    return dir;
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
