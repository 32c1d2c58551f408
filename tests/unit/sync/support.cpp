#include "support.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sstream>
#include <unistd.h>

#include "core/text.hpp"

namespace velmora::sync::testing {

stdfs::path fresh_dir(const std::string& name) {
    static std::atomic<int> counter{0};
    const char* base = std::getenv("VELMORA_TEST_TMP");
    auto dir = stdfs::path(base ? base : stdfs::temp_directory_path().string()) /
               ("sync-" + name + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
    stdfs::remove_all(dir);
    stdfs::create_directories(dir);
    return dir;
}

std::string read_text(const stdfs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_text(const stdfs::path& path, const std::string& text) {
    if (path.has_parent_path())
        stdfs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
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

} // namespace velmora::sync::testing
