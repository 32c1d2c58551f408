/*
 * Tests minisign verification of update packages, the extraction of the signed version, and
 * semantic-version ordering. MinisignKey signs the same package with both the prehashed and the
 * legacy algorithm. check() sends each signature through public-key decoding, signature-file
 * parsing and file-based verification. The refusal tests build altered signature files with
 * with_line and compare the leading part of each error message. The SemVer test walks an ascending
 * list pair by pair and then lists strings the parser must reject.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>

#include "core/base64.hpp"
#include "core/fs.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"
#include "update/support.hpp"
#include "update/updater.hpp"

namespace velmora::update {
namespace {

using namespace testing;

// Begins with the ELF magic and runs to 324 bytes (24 of text plus 300 'z'), so the byte flipped
// at index 100 falls in the 'z' run.
const std::string kPackage = "\x7f"
                             "ELF new launcher build " +
                             std::string(300, 'z');

Status check(const MinisignKey& key, const std::string& signature_file, const std::string& data) {
    auto public_key = decode_public_key(key.public_setting());
    EXPECT_TRUE(public_key);
    auto signature = parse_signature_file(signature_file);
    // A parse failure is returned as a Status rather than asserted, so malformed-file cases
    // compare its message the same way as the verifier's.
    if (!signature)
        return fail(signature.error());
    // Checked as the updater checks a package: through the file that holds it.
    fs::UniqueFd file(::memfd_create("package", MFD_CLOEXEC));
    EXPECT_TRUE(file) << std::strerror(errno);
    EXPECT_TRUE(fs::write_all(file.get(), data));
    // write_all leaves the offset at the end; rewinding to 0 lets verification read the package
    // from its first byte.
    EXPECT_EQ(::lseek(file.get(), 0, SEEK_SET), 0);
    return verify_minisign_file(*public_key, *signature, file.get());
}

// Replaces line `index` (0-based) of a .minisig text.
std::string with_line(const std::string& text, std::size_t index, const std::string& line) {
    // Splitting on '\n' drops the trailing empty piece, and every line is rejoined with '\n'. So
    // "a\nb\n" with index 1 set to "c" gives "a\nc\n". An index past the last line makes at()
    // throw.
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto end = text.find('\n', start);
        lines.push_back(text.substr(start, end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    lines.at(index) = line;
    std::string out;
    for (const auto& l : lines)
        out += l + "\n";
    return out;
}

TEST(Minisign, AcceptsSignaturesOfTheRealToolInBothAlgorithms) {
    MinisignKey key("minisign-both");
    // The same key signs the same package both ways; parsed->prehashed must match the algorithm
    // the file declares.
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        auto signature = key.sign(kPackage, comment_for("9.9.9"), legacy);
        auto parsed = parse_signature_file(signature);
        ASSERT_TRUE(parsed) << parsed.error().display();
        EXPECT_EQ(parsed->prehashed, !legacy);
        EXPECT_EQ(parsed->trusted_comment, comment_for("9.9.9"));
        auto verified = check(key, signature, kPackage);
        EXPECT_TRUE(verified) << (legacy ? "legacy: " : "prehashed: ") << verified.error().display();
    }
}

TEST(Minisign, RefusesTamperedDataOtherKeysAndEditedComments) {
    MinisignKey key("minisign-refusals");
    MinisignKey other("minisign-other");
    for (bool legacy : {false, true}) {
        auto good = key.sign(kPackage, comment_for("9.9.9"), legacy);
        std::string flipped = kPackage;
        flipped[100] ^= 0x01;
        auto by_other = other.sign(kPackage, comment_for("9.9.9"), legacy);
        // The other key's signature line under our key id: the key id passes, the signature does not.
        auto ours = *base64::decode(good.substr(good.find('\n') + 1, 100));
        auto theirs = *base64::decode(by_other.substr(by_other.find('\n') + 1, 100));
        std::string forged_line = ours.substr(0, 10) + theirs.substr(10);
        auto forged = with_line(good, 1, base64::encode(forged_line));
        struct Case {
            std::string what;
            std::string signature;
            std::string data;
            std::string error;
        } cases[] = {
            {"a flipped byte", good, flipped, "the update signature does not match the downloaded package"},
            {"another key", by_other, kPackage, "the update was signed with another key"},
            {"another key's signature under our key id", forged, kPackage,
             "the update signature does not match the downloaded package"},
            {"an edited trusted comment", with_line(good, 2, "trusted comment: " + comment_for("9.9.10")), kPackage,
             "the update signature's trusted comment is not signed by the key"},
            {"a broken signature line", with_line(good, 1, "RWQ="), kPackage, "the update signature line is malformed"},
            {"no trusted comment", with_line(good, 2, "comment: x"), kPackage,
             "the update signature is not a minisign signature file"},
        };
        // Messages are matched by prefix, so any detail after the fixed part does not matter.
        for (const auto& c : cases) {
            auto verified = check(key, c.signature, c.data);
            ASSERT_FALSE(verified) << c.what;
            EXPECT_TRUE(verified.error().display().starts_with(c.error))
                << c.what << (legacy ? " (legacy)" : "") << ": " << verified.error().display();
        }
    }
}

TEST(Minisign, PublicKeySettingIsTheBase64OfTheWholeKeyFile) {
    MinisignKey key("minisign-key");
    auto parsed = decode_public_key(key.public_setting());
    ASSERT_TRUE(parsed) << parsed.error().display();
    // The key file's first line ends with the key id in hex with its leading zeros dropped, so the
    // expected suffix strips them from key_id_text.
    auto first_line = key.public_file().substr(0, key.public_file().find('\n'));
    EXPECT_TRUE(
        first_line.ends_with(key_id_text(parsed->key_id).substr(key_id_text(parsed->key_id).find_first_not_of('0'))))
        << first_line;
    struct Case {
        std::string setting;
        std::string error;
    } cases[] = {
        {"", "no updater public key is configured"},
        {"not base64!", "the updater public key is not valid base64"},
        {base64::encode("just one line"), "the updater public key is not a minisign public key file"},
        {base64::encode("untrusted comment: x\nRWQ=\n"), "the updater public key is not a minisign Ed25519 key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.setting));
        auto refused = decode_public_key(c.setting);
        ASSERT_FALSE(refused) << c.setting;
        EXPECT_EQ(refused.error().display(), c.error);
    }
}

TEST(SignedVersion, IsTheVersionFieldAmongTheTabSeparatedOnes) {
    struct Case {
        std::string comment;
        std::optional<std::string> version;
    } cases[] = {
        {"timestamp:1700000000\tfile:velmora\tversion:9.9.9", "9.9.9"},
        {"version:1.2.3", "1.2.3"},
        {"timestamp:1700000000\tfile:velmora", std::nullopt},
        {"timestamp:1 version:9.9.9", std::nullopt},
        {"xversion:9.9.9", std::nullopt},
    };
    // Only a tab-separated field that starts exactly with version: counts; a space-joined field or
    // a longer key such as xversion: yields nothing.
    for (const auto& c : cases) {
        auto found = signed_version(c.comment);
        EXPECT_EQ(found ? std::optional<std::string>(*found) : std::nullopt, c.version) << c.comment;
    }
}

TEST(SemVer, OrdersByPrecedence) {
    // Each is lower than the next.
    const char* ordered[] = {
        "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
        "1.0.0",       "1.0.7",         "1.0.10",           "1.1.0",      "2.0.0"};
    // Numeric identifiers compare as numbers (beta.2 before beta.11, 1.0.7 before 1.0.10), a
    // pre-release sorts below its release, and only neighbours are compared.
    for (std::size_t i = 0; i + 1 < std::size(ordered); ++i) {
        auto a = SemVer::parse(ordered[i]), b = SemVer::parse(ordered[i + 1]);
        ASSERT_TRUE(a && b) << ordered[i];
        EXPECT_LT(*a, *b) << ordered[i] << " < " << ordered[i + 1];
    }
    // Build metadata after + plays no part in equality.
    EXPECT_EQ(*SemVer::parse("1.0.7+build.5"), *SemVer::parse("1.0.7"));
    // Rejected: missing or extra parts, a v prefix, leading zeros in a number or a numeric
    // pre-release id, an empty pre-release or an empty identifier, and non-numeric parts.
    for (const char* bad : {"", "1.0", "1.0.7.1", "v1.0.7", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0-a..b", "1.0.x"})
        EXPECT_FALSE(SemVer::parse(bad)) << bad;
}

} // namespace
} // namespace velmora::update
