#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/guarded.hpp"
#include "core/stop.hpp"
#include "core/uuid.hpp"

// The plain account record and the slot that holds it; reading, storing and protecting it belong to auth.
namespace velmora::state {

// Arm model of a skin, "classic" or "slim" in JSON.
enum class SkinModel : std::uint8_t { Classic, Slim };

// One game server of an account.
struct StoredServer {
    std::string slug;
    std::string title;
    std::string address;
    bool primary = false;

    friend bool operator==(const StoredServer&, const StoredServer&) = default;
};

// The stored community-site account (account.json). Field order is the order of the file's keys.
struct Account {
    Uuid identifier;
    std::string username;
    Uuid uuid;
    std::string access_token; // game session, memory only
    std::string client_token; // game session, memory only
    std::string web_token;
    std::string refresh_token;
    std::int64_t web_token_expires_at = 0;
    std::string token_type;
    std::string user_id;
    std::vector<StoredServer> servers;
    std::optional<std::string> discord_id;
    std::optional<std::string> discord_username;
    std::optional<std::string> discord_global_name;
    std::optional<std::string> discord_avatar;
    std::optional<std::string> role;
    std::optional<std::string> status;
    bool has_game_pass = false;
    std::optional<bool> can_join;
    bool can_change_username_once = false;
    std::optional<std::string> active_skin_url;
    std::optional<SkinModel> active_skin_model;
    std::string backend_base_url;

    friend bool operator==(const Account&, const Account&) = default;
};

// The signed-in account, if any, and the counter that orders account operations.
struct AccountSlot {
    std::optional<Account> account;
    std::uint64_t sign_in_generation = 0;
    // The waiting sign-in's stop, raised as the counter moves on from the value it waits under.
    std::shared_ptr<StopSource> sign_in_moved;

    // Moves the counter to `to`, waking the sign-in that waited under the old value.
    void move_generation(std::uint64_t to) {
        sign_in_generation = to;
        if (sign_in_moved) {
            sign_in_moved->raise();
            sign_in_moved.reset();
        }
    }
};

// The application's one account slot: every read and write holds its mutex.
using AccountCell = Guarded<AccountSlot>;

} // namespace velmora::state
