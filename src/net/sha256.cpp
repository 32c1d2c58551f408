/*
 * Wraps an OpenSSL EVP digest context as an incremental SHA-256 hasher, and compares a hex digest
 * text against a computed one. Ctx keeps the OpenSSL type out of the header. A caller constructs
 * the hasher, calls update any number of times, then calls finish_hex once. Any OpenSSL failure
 * aborts the process instead of returning an error.
 */
#include "net/sha256.hpp"

#include <cstdlib>
#include <openssl/evp.h>

#include "core/text.hpp"

namespace velmora::net {

struct Sha256::Ctx {
    struct Free {
        void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
    };
    std::unique_ptr<EVP_MD_CTX, Free> md{EVP_MD_CTX_new()};
};

Sha256::Sha256() : ctx_(std::make_unique<Ctx>()) {
    // Only allocation failure can make these fail; nothing sensible remains to do then.
    if (!ctx_->md || EVP_DigestInit_ex(ctx_->md.get(), EVP_sha256(), nullptr) != 1)
        std::abort();
}
Sha256::~Sha256() = default;
Sha256::Sha256(Sha256&&) noexcept = default;
Sha256& Sha256::operator=(Sha256&&) noexcept = default;

void Sha256::update(std::string_view bytes) {
    // Empty input skips the OpenSSL call altogether.
    if (!bytes.empty() && EVP_DigestUpdate(ctx_->md.get(), bytes.data(), bytes.size()) != 1)
        std::abort();
}

std::string Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_->md.get(), digest, &size) != 1)
        std::abort();
    return text::to_hex(digest, size);
}

bool digest_matches(std::string_view expected, std::string_view computed_hex) {
    // Only the expected text is trimmed, so a digest read with a trailing newline still matches.
    std::string_view trimmed = text::trim(expected);
    return trimmed.size() == computed_hex.size() && text::eq_ignore_ascii_case(trimmed, computed_hex);
}

} // namespace velmora::net
