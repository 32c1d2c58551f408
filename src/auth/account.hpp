#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "state/account.hpp"

namespace velmora::auth {

using state::Account;
using state::SkinModel;
using state::StoredServer;

std::string_view skin_model_name(SkinModel model);
// The site's model texts: "slim" in any ASCII case (exactly four characters) is slim, anything else classic.
SkinModel skin_model_from_site(std::string_view text);

// The protected payload of account.json: the launcher-API token pair.
struct DeviceSecrets {
    std::string access_token;
    std::string refresh_token;
};

// Whether the player may launch, sent to the interface by name.
enum class AccountAccess : std::uint8_t {
    Allowed,
    SignedOut,
    VerificationRequired,
    PassMissing,
    Disabled,
    Blocked,
    NicknameRequired,
};

std::string_view access_name(AccountAccess access);

} // namespace velmora::auth
