/*
 * Checks the signing primitives: the text signed_payload builds, verify_ed25519 with keys in
 * SubjectPublicKeyInfo and raw 32-byte base64 form, and integrity_digest. verify_ed25519 must
 * report key problems with fixed messages before any signature check, and report every signature
 * failure with the message the caller passes. Signatures come from the openssl tool through
 * openssl_sign or from libsodium directly, so verification is tested against signers other than
 * itself, including two hand-built signatures that must be refused.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <string>

#include "backend/signing.hpp"
#include "config/deployment.hpp"
#include "core/base64.hpp"
#include "support.hpp"

using namespace velmora;
using namespace velmora::backend;
using namespace velmora::backend::testing;

namespace {

// Caller-chosen text that verify_ed25519 is expected to return for any signature failure.
constexpr const char* kInvalid = "Runtime manifest signature is invalid.";

std::string bytes_of(std::initializer_list<unsigned char> list) {
    return std::string(list.begin(), list.end());
}

// Asserts a Backend-kind failure whose display text is exactly the given message.
void expect_backend(const Status& r, const std::string& message) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::Backend);
    EXPECT_EQ(r.error().display(), message);
}

} // namespace

TEST(SignedPayload, FieldsAreUnpaddedUrlSafeBase64) {
    // The tag goes first as written, then each field base64-encoded without padding, all joined by
    // pipes; an empty field stays empty between two pipes.
    EXPECT_EQ(signed_payload("runtime-meta", {"a", "", "12"}), "runtime-meta|YQ||MTI");
    // Bytes that standard base64 writes as "+/8=".
    EXPECT_EQ(signed_payload("t", {bytes_of({0xFB, 0xFF})}), "t|-_8");
    // A newline inside a field is encoded too, so field bytes never appear raw in the payload.
    EXPECT_EQ(signed_payload("t", {"a\nb"}), "t|YQpi");
}

TEST(Ed25519, SignaturesMadeByTheOpensslToolVerify) {
    const auto& key = TestKey::get();
    const std::string message = "runtime|" + std::string(200, 'x');
    const std::string signature = openssl_sign(key, message);

    // Both key forms verify, and whitespace around the key and the signature is trimmed.
    EXPECT_TRUE(verify_ed25519(key.spki_base64, message, signature, kInvalid));
    EXPECT_TRUE(verify_ed25519(key.raw_base64, message, signature, kInvalid));
    EXPECT_TRUE(verify_ed25519("  " + key.spki_base64 + "\n", message, " " + signature + "\n", kInvalid));

    std::string changed = message;
    // Changing one message byte fails with the caller's message, as does checking the right
    // signature against another key.
    changed[10] = 'y';
    expect_backend(verify_ed25519(key.spki_base64, changed, signature, kInvalid), kInvalid);
    expect_backend(verify_ed25519(TestKey::get("other").spki_base64, message, signature, kInvalid), kInvalid);
}

TEST(Ed25519, MalformedSignaturesGiveTheCallersMessage) {
    const auto& key = TestKey::get();
    const std::string message = "payload";
    const std::string raw = *base64::decode(openssl_sign(key, message));
    // The character before "==" carries four unused bits; setting one makes the text non-canonical.
    std::string not_canonical = base64::encode(raw);
    ASSERT_EQ(not_canonical.substr(not_canonical.size() - 2), "==");
    char& last = not_canonical[not_canonical.size() - 3];
    // The character before "==" here can only be A, Q, g or w; each is replaced by its successor,
    // which sets the lowest unused bit without changing the decoded bytes.
    last = last == 'A' ? 'B' : (last == 'Q' ? 'R' : (last == 'g' ? 'h' : 'x'));
    // Too short, too long, non-canonical padding bits, the URL-safe alphabet, empty text and
    // non-base64 text must all fail with the caller's message, not with a decoding message.
    const std::string cases[] = {
        base64::encode(raw.substr(0, 63)),
        base64::encode(raw + "x"),
        not_canonical,
        base64::encode_url(raw),
        "",
        "not base64 at all",
    };
    for (const auto& signature : cases)
        expect_backend(verify_ed25519(key.spki_base64, message, signature, "Modpack manifest signature is invalid."),
                       "Modpack manifest signature is invalid.");
}

TEST(Ed25519, KeyProblemsComeFirstWithTheirOwnMessages) {
    const auto& key = TestKey::get();
    const std::string signature = openssl_sign(key, "m");
    // Key errors have fixed messages of their own: text that is not base64, a decoded length
    // matching neither key form, and 32 bytes that do not decode to a curve point.
    expect_backend(verify_ed25519("%%%", "m", signature, kInvalid), "Signing public key is not valid base64.");
    expect_backend(verify_ed25519(base64::encode(std::string(33, '\x05')), "m", signature, kInvalid),
                   "Unexpected signing key length.");
    // The signature here is empty, so a key error is reported before the signature is looked at.
    expect_backend(verify_ed25519(base64::encode(std::string(31, '\x05')), "m", "", kInvalid),
                   "Unexpected signing key length.");
    std::string not_a_point(32, '\0');
    not_a_point[0] = 2; // y = 2 has no x on the curve
    expect_backend(verify_ed25519(base64::encode(not_a_point), "m", signature, kInvalid),
                   "Signing key is not a valid Ed25519 key.");
    // The identity point decodes; being of small order it only fails the verification.
    std::string identity(32, '\0');
    identity[0] = 1;
    expect_backend(verify_ed25519(base64::encode(identity), "m", signature, kInvalid), kInvalid);
}

TEST(Ed25519, RefusesSmallOrderRAndOversizedScalar) {
    ASSERT_GE(sodium_init(), 0);
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const std::string key = base64::encode(std::string(reinterpret_cast<char*>(pk), sizeof pk));
    const std::string message = "runtime|abc";

    // R = identity and S = k * a: [S]B - [k]A is the identity, so the cofactorless equation holds.
    unsigned char r[32] = {1};
    unsigned char a_wide[64] = {}, a[32], k_wide[64], k[32], s[32];
    unsigned char clamped[32];
    // a is the clamped secret scalar reduced mod L, whose base-point multiple is the public key. k
    // is the challenge hash over R, the public key and the message, reduced the same way.
    crypto_sign_ed25519_sk_to_curve25519(clamped, sk);
    std::copy(clamped, clamped + 32, a_wide);
    crypto_core_ed25519_scalar_reduce(a, a_wide);
    crypto_hash_sha512_state h;
    crypto_hash_sha512_init(&h);
    crypto_hash_sha512_update(&h, r, 32);
    crypto_hash_sha512_update(&h, pk, 32);
    crypto_hash_sha512_update(&h, reinterpret_cast<const unsigned char*>(message.data()), message.size());
    crypto_hash_sha512_final(&h, k_wide);
    crypto_core_ed25519_scalar_reduce(k, k_wide);
    crypto_core_ed25519_scalar_mul(s, k, a);
    unsigned char sb[32], ka[32];
    ASSERT_EQ(crypto_scalarmult_ed25519_base_noclamp(sb, s), 0);
    ASSERT_EQ(crypto_scalarmult_ed25519_noclamp(ka, k, pk), 0);
    // Confirms that [S]B equals [k]A, so the forged pair satisfies the cofactorless equation;
    // verify_ed25519 must still refuse it because R has small order.
    ASSERT_EQ(std::string(reinterpret_cast<char*>(sb), 32), std::string(reinterpret_cast<char*>(ka), 32));
    std::string forged(reinterpret_cast<char*>(r), 32);
    forged.append(reinterpret_cast<char*>(s), 32);
    expect_backend(verify_ed25519(key, message, base64::encode(forged), kInvalid), kInvalid);

    // A genuine signature verifies; the same with L added to S does not.
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(), sk);
    std::string genuine(reinterpret_cast<char*>(sig), sizeof sig);
    EXPECT_TRUE(verify_ed25519(key, message, base64::encode(genuine), kInvalid));
    static const unsigned char order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                                            0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    // Adds the 32-byte table to S byte by byte, little-endian with carry, leaving R untouched.
    unsigned carry = 0;
    for (int i = 0; i < 32; ++i) {
        unsigned sum = static_cast<unsigned char>(genuine[32 + i]) + order[i] + carry;
        genuine[32 + i] = static_cast<char>(sum & 0xFF);
        carry = sum >> 8;
    }
    expect_backend(verify_ed25519(key, message, base64::encode(genuine), kInvalid), kInvalid);
}

TEST(IntegrityDigest, IsTheSha256OfTheJoinedLines) {
    // Expected digests are lowercase hex, and the input is hashed exactly as given.
    EXPECT_EQ(integrity_digest(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(integrity_digest("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Ed25519, TheBuiltInKeyIsAWellFormedSubjectPublicKeyInfo) {
    const std::string key = config::Deployment::defaults().manifest_signing_key;
    // 60 base64 characters encode 44 bytes, the size of the SubjectPublicKeyInfo form; an all-zero
    // signature then shows the key passes every key check and fails only at verification.
    EXPECT_EQ(key.size(), 60u);
    // A well-formed key gets as far as the signature check.
    expect_backend(verify_ed25519(key, "m", base64::encode(std::string(64, '\0')), kInvalid), kInvalid);
}
