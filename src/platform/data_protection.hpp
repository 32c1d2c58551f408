#pragma once

#include <array>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "platform/secret.hpp"

namespace velmora::platform {

// Per-user protection of secrets at rest: protect() gives opaque bytes that only unprotect() of the same user can
// turn back into the original. Failures are Io errors; nothing ever falls back to plain text.
class DataProtector {
public:
    virtual ~DataProtector() = default;
    virtual Result<std::string> protect(std::string_view plain) = 0;
    virtual Result<std::string> unprotect(std::string_view sealed) = 0;
    // Does the slow part of the first use now (fetching the key), so a caller can keep it out of its locks.
    virtual Status prepare() { return {}; }
};

// A random 256-bit key kept in the Secret Service (created on first use, then read once and cached) seals the data
// with XSalsa20-Poly1305; the output is the 24-byte nonce followed by the sealed box.
class SecretServiceProtector final : public DataProtector {
public:
    explicit SecretServiceProtector(std::shared_ptr<SecretStore> store);
    ~SecretServiceProtector() override;

    Result<std::string> protect(std::string_view plain) override;
    Result<std::string> unprotect(std::string_view sealed) override;
    Status prepare() override;

private:
    using Key = std::array<unsigned char, 32>;
    Result<Key> key();

    std::shared_ptr<SecretStore> store_;
    std::mutex mutex_;
    std::optional<Key> key_;
};

// The protector of the current user, shared by the whole process (the key is cached in it).
DataProtector& user_data_protector();

} // namespace velmora::platform
