#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace velmora::auth {

// One game server of an account.
struct StoredServer {
    std::string slug;
    std::string title;
    std::string address;
    bool primary = false;

    friend bool operator==(const StoredServer&, const StoredServer&) = default;
};

// The stored community-site account (account.json). Completed by the account store.
struct Account {
    std::string user_id;
    std::string username;
    std::vector<StoredServer> servers;

    friend bool operator==(const Account&, const Account&) = default;
};

} // namespace velmora::auth
