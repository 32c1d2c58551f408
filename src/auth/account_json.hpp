#pragma once

#include <string>
#include <string_view>

#include "auth/account.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace velmora::auth {

// The account exactly as given (no protection applied), all keys in declaration order.
json::Value account_to_json(const Account& account);
// Strict read of account.json: required keys, exact types, null only where the field is optional.
Result<Account> account_from_json(std::string_view text);

json::Value server_to_json(const StoredServer& server);
json::Value servers_to_json(const std::vector<StoredServer>& servers);

// Compact {"accessToken":...,"refreshToken":...}.
std::string device_secrets_to_json(const DeviceSecrets& secrets);
Result<DeviceSecrets> device_secrets_from_json(std::string_view text);

} // namespace velmora::auth
