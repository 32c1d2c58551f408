/*
 * Small helpers for sync tests: a SHA-256 hex digest through OpenSSL, a shell runner that fails
 * the test on a nonzero status, and single-quote shell escaping.
 */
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

// Each ' becomes '\'' (close, escaped quote, reopen), so it's gives 'it'\''s'.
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
