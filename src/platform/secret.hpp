#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora::platform {

// Small secrets of the launcher kept in the user's Secret Service (libsecret), in the default collection, under the
// launcher's own schema. Never prompts: a missing or locked default collection is an Io error.
class SecretStore {
public:
    virtual ~SecretStore() = default;
    // The stored value, or nullopt when there is none.
    virtual Result<std::optional<std::string>> lookup(std::string_view name) = 0;
    virtual Status store(std::string_view name, std::string_view label, std::string_view value) = 0;
};

class SecretServiceStore final : public SecretStore {
public:
    Result<std::optional<std::string>> lookup(std::string_view name) override;
    Status store(std::string_view name, std::string_view label, std::string_view value) override;
};

} // namespace velmora::platform
