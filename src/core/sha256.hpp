#pragma once

#include <openssl/evp.h>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/handle.hpp"

namespace velmora {

// Incremental SHA-256 (OpenSSL EVP). A failure inside OpenSSL (only a failed allocation can cause one) is kept and
// reported by finish_hex, so feeding bytes costs no check at the caller.
class Sha256 {
public:
    Sha256() { restart(); }

    // Starts a new message, keeping the context: a hasher reused for many files allocates nothing more.
    void restart();
    void update(std::string_view bytes) {
        if (!failed_ && EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1)
            failed_ = true;
    }
    // 64 lower-case hexadecimal digits of the bytes since the start; `Io` when OpenSSL failed. restart() comes before
    // the next message.
    Result<std::string> finish_hex();

private:
    CHandle<EVP_MD_CTX, EVP_MD_CTX_free> ctx_;
    bool failed_ = false;
};

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
Result<std::string> sha256_hex(std::string_view bytes);

// A digest from a manifest, a state file or the configuration against another one (mostly a computed one): equal
// length, ASCII case ignored. Nothing is trimmed; a caller whose digest may carry white space trims it first.
bool digest_matches(std::string_view expected, std::string_view actual);

} // namespace velmora
