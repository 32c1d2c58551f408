#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/account_store.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "platform/opener.hpp"

namespace velmora::net {
class HttpClient;
}

namespace velmora::auth {

// Reply of the device request.
struct DeviceAuthorization {
    std::string device_code;
    std::string user_code;
    std::string verification_uri;
    std::string verification_uri_complete;
    std::uint64_t expires_in = 0;
    std::uint64_t interval = 0;
};

Result<DeviceAuthorization> decode_device_authorization(const json::Value& value);

// The confirmation address as it will be opened (scheme and host lower-cased, default port dropped), when it is
// exactly the site's own https connect page; nullopt otherwise.
std::optional<std::string> trusted_confirmation_url(std::string_view site_base_url, std::string_view address);

// "Velmora on <host>", or "Velmora" when the host name is unknown, not UTF-8, empty or only white space.
std::string device_name(const std::optional<std::string>& host_name);
// gethostname(); nullopt when it fails.
std::optional<std::string> machine_host_name();

// What a sign-in needs of the outside world besides the site; tests hand in their own.
struct SignInEnvironment {
    std::shared_ptr<platform::Opener> opener;
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;
    // Pauses for the duration, or less once `wake` is raised.
    std::function<void(std::chrono::steady_clock::duration, const Stop& wake)> sleep;
    std::function<std::optional<std::string>()> host_name;
    // Readies the store that will seal the new tokens (the keyring's key); its error ends the sign-in before the
    // site is asked for a code.
    std::function<Status()> secret_store;
};

// The text of a sign-in refused because the secret store is missing or locked: what failed and what to do.
std::string secret_store_unavailable_text(const LauncherError& error);

// xdg-open, the steady clock, a wait on the wake, gethostname and the user's data protector.
SignInEnvironment default_sign_in_environment();

// What a sign-in works with besides the outside world: the account slot, the site, the clock of the token expiry
// and the server a first account starts with.
struct SignInContext {
    AccountContext accounts;
    const net::HttpClient& client;
    const Clock& clock;
    std::string_view default_server_title;
    std::string_view default_server_address;
};

// The device-code sign-in. Takes no session_lock; sign_in_generation keeps it apart from other account operations.
// Gives the stored account's view.
Result<json::Value> sign_in(const SignInContext& context, const SignInEnvironment& env);

} // namespace velmora::auth
