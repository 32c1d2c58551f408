#include <gtest/gtest.h>

#include <string>

#include "core/sha256.hpp"

using velmora::digest_matches;
using velmora::Sha256;
using velmora::sha256_hex;

namespace {

// The message fed in pieces of growing, uneven sizes, so every split of a block is crossed.
std::string digest_in_pieces(const std::string& message) {
    Sha256 hasher;
    std::size_t at = 0;
    for (std::size_t piece = 1; at < message.size(); piece = piece * 3 + 1) {
        const std::size_t n = std::min(piece % 997 + 1, message.size() - at);
        hasher.update(std::string_view(message).substr(at, n));
        at += n;
    }
    return hasher.finish_hex().value();
}

} // namespace

// The published test vectors (FIPS 180-2 appendix B, and the empty message).
TEST(Sha256, PublishedTestVectors) {
    struct Case {
        std::string name;
        std::string message;
        std::string digest;
    };
    const Case cases[] = {
        {"abc", "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"two blocks", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"one million a", std::string(1'000'000, 'a'),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    Sha256 reused; // restarted for each message, as the file hasher is
    for (const auto& c : cases) {
        Sha256 whole;
        whole.update(c.message);
        EXPECT_EQ(whole.finish_hex().value(), c.digest) << c.name;
        EXPECT_EQ(digest_in_pieces(c.message), c.digest) << c.name << " in pieces";
        EXPECT_EQ(sha256_hex(c.message).value(), c.digest) << c.name << " at once";
        reused.restart();
        reused.update(c.message);
        EXPECT_EQ(reused.finish_hex().value(), c.digest) << c.name << " on a reused hasher";
    }
}

TEST(Digests, CompareIgnoringAsciiCaseWithEqualLength) {
    EXPECT_TRUE(digest_matches("ABCDEF", "abcdef"));
    EXPECT_FALSE(digest_matches("abcdef", "abcde"));
    EXPECT_FALSE(digest_matches("abcdef ", "abcdef"));
}
