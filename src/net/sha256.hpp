#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace velmora::net {

// Incremental SHA-256 (OpenSSL EVP).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(Sha256&&) noexcept;
    Sha256& operator=(Sha256&&) noexcept;

    void update(std::string_view bytes);
    // 64 lower-case hexadecimal digits; the hasher is spent afterwards.
    std::string finish_hex();

private:
    struct Ctx;
    std::unique_ptr<Ctx> ctx_;
};

// A digest from a manifest or a caller against a computed one: trimmed, equal length, ASCII case ignored.
bool digest_matches(std::string_view expected, std::string_view computed_hex);

} // namespace velmora::net
