#include "backend/signing.hpp"

#include <array>
#include <memory>
#include <openssl/bn.h>
#include <sodium.h>

#include "core/base64.hpp"
#include "core/handle.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"

namespace velmora::backend {

namespace {

using Bn = CHandle<BIGNUM, BN_free>;
Bn make_bn() {
    return Bn(BN_new());
}

// True when the 32 bytes decompress to a point of the Edwards curve: x^2 = (y^2 - 1) / (d y^2 + 1) must have a
// root mod p. The sign bit and a y at or above p are left to the verification itself.
bool decompresses(const unsigned char* key) {
    std::array<unsigned char, 32> y_bytes{};
    std::copy(key, key + 32, y_bytes.begin());
    y_bytes[31] &= 0x7F;
    CHandle<BN_CTX, BN_CTX_free> ctx(BN_CTX_new());
    Bn p = make_bn(), d = make_bn(), y = make_bn(), y2 = make_bn(), u = make_bn(), v = make_bn(), w = make_bn(),
       e = make_bn(), t = make_bn(), one = make_bn();
    if (!ctx || !p || !d || !y || !y2 || !u || !v || !w || !e || !t || !one)
        return false;
    bool ok = BN_set_word(one.get(), 1) && BN_lshift(p.get(), one.get(), 255) && BN_sub_word(p.get(), 19) &&
              // d = -121665 / 121666 mod p
              BN_set_word(t.get(), 121666) && BN_mod_inverse(t.get(), t.get(), p.get(), ctx.get()) != nullptr &&
              BN_set_word(d.get(), 121665) && BN_mod_mul(d.get(), d.get(), t.get(), p.get(), ctx.get()) &&
              BN_mod_sub(d.get(), p.get(), d.get(), p.get(), ctx.get()) &&
              BN_lebin2bn(y_bytes.data(), 32, y.get()) != nullptr && BN_nnmod(y.get(), y.get(), p.get(), ctx.get()) &&
              BN_mod_sqr(y2.get(), y.get(), p.get(), ctx.get()) &&
              BN_mod_sub(u.get(), y2.get(), one.get(), p.get(), ctx.get()) &&
              BN_mod_mul(v.get(), d.get(), y2.get(), p.get(), ctx.get()) &&
              BN_mod_add(v.get(), v.get(), one.get(), p.get(), ctx.get()) &&
              BN_mod_inverse(v.get(), v.get(), p.get(), ctx.get()) != nullptr &&
              BN_mod_mul(w.get(), u.get(), v.get(), p.get(), ctx.get());
    if (!ok)
        return false;
    if (BN_is_zero(w.get()))
        return true;
    // Euler's criterion: w^((p-1)/2) == 1 for a square.
    if (!BN_sub(e.get(), p.get(), one.get()) || !BN_rshift1(e.get(), e.get()) ||
        !BN_mod_exp(t.get(), w.get(), e.get(), p.get(), ctx.get()))
        return false;
    return BN_is_one(t.get());
}

} // namespace

std::string signed_payload(std::string_view tag, std::initializer_list<std::string_view> fields) {
    return signed_payload(tag, std::span<const std::string_view>(fields.begin(), fields.size()));
}

std::string signed_payload(std::string_view tag, std::span<const std::string_view> fields) {
    std::string out(tag);
    for (auto field : fields) {
        out += '|';
        out += base64::encode_url(field);
    }
    return out;
}

std::string integrity_digest(std::string_view integrity_text) {
    // Only a failed allocation inside OpenSSL can fail; the empty digest then matches no real manifest digest.
    return sha256_hex(integrity_text).value_or(std::string());
}

Status verify_ed25519(std::string_view signing_key, std::string_view payload, std::string_view signature,
                      std::string_view invalid_message) {
    auto key_bytes = base64::decode(text::trim(signing_key));
    if (!key_bytes)
        return fail(LauncherError::backend("Signing public key is not valid base64."));
    std::string_view raw_key;
    if (key_bytes->size() == 32)
        raw_key = *key_bytes;
    else if (key_bytes->size() == 44)
        raw_key = std::string_view(*key_bytes).substr(12);
    else
        return fail(LauncherError::backend("Unexpected signing key length."));
    const auto* key = reinterpret_cast<const unsigned char*>(raw_key.data());
    if (!decompresses(key))
        return fail(LauncherError::backend("Signing key is not a valid Ed25519 key."));

    auto invalid = [&] { return fail(LauncherError::backend(std::string(invalid_message))); };
    auto sig = base64::decode(text::trim(signature));
    if (!sig || sig->size() != crypto_sign_BYTES)
        return invalid();
    // libsodium checks S < L, refuses small-order R and keys, and compares [S]B - [k]A with R without the cofactor.
    if (sodium_init() < 0)
        return invalid();
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig->data()),
                                    reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), key) != 0)
        return invalid();
    return {};
}

} // namespace velmora::backend
