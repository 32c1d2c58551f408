/*
 * Hashes bytes with SHA-256 through one reusable OpenSSL EVP context: restart() initialises it,
 * update() feeds it, and finish_hex() finalises it into lower-case hex and leaves the hasher
 * spent. Any failure sets failed_, which turns later updates into no-ops and makes finish_hex
 * return an Io error.
 */
#include "core/sha256.hpp"

#include "core/text.hpp"

namespace velmora {

namespace {

// Fetched once: an implicit fetch (EVP_sha256()) would search the provider store again at every restart.
const EVP_MD* sha256_method() {
    // A function-local static is initialised once, even with concurrent callers; if the fetch
    // fails it stays null, and every restart() then marks the hasher failed.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    return md;
}

} // namespace

void Sha256::restart() {
    // Only the first call allocates the context.
    if (!ctx_)
        ctx_.reset(EVP_MD_CTX_new());
    const EVP_MD* md = sha256_method();
    failed_ = !ctx_ || md == nullptr || EVP_DigestInit_ex(ctx_.get(), md, nullptr) != 1;
}

Result<std::string> Sha256::finish_hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (failed_ || EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1) {
        failed_ = true;
        return fail(LauncherError::io_message("SHA-256 is unavailable"));
    }
    failed_ = true; // spent until restart()
    return text::to_hex(digest, size);
}

Result<std::string> sha256_hex(std::string_view bytes) {
    Sha256 hasher;
    hasher.update(bytes);
    return hasher.finish_hex();
}

bool digest_matches(std::string_view expected, std::string_view actual) {
    return text::eq_ignore_ascii_case(expected, actual);
}

} // namespace velmora
