#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "auth/account.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "core/stop.hpp"
#include "platform/data_protection.hpp"
#include "state/account.hpp"
#include "state/paths.hpp"

namespace velmora::state {
class EventSink;
}

namespace velmora::auth {

// What the account operations touch: the account slot, the folder of account.json, the sink of account://changed
// and the CDN the account's view points its avatar at.
struct AccountContext {
    state::AccountCell& cell;
    const state::LauncherPaths& paths;
    state::EventSink& events;
    std::string_view discord_cdn_base_url;
};

inline constexpr std::string_view protected_prefix = "dpapi:";

std::filesystem::path account_file(const state::LauncherPaths& paths);

// The stored account, or nothing (missing file silently; unreadable account or secrets with a warning). Never fails
// and never changes the file. Without a protector the current user's one is used.
std::optional<Account> load_account(const state::LauncherPaths& paths);
std::optional<Account> load_account(const state::LauncherPaths& paths, platform::DataProtector& protector);

// Writes account.json (secrets protected, game tokens empty) or, with nothing, deletes it. Touches no state.
Status save_account(const state::LauncherPaths& paths, const std::optional<Account>& account);
Status save_account(const state::LauncherPaths& paths, const std::optional<Account>& account,
                    platform::DataProtector& protector);

// The first keyring access of a save (D-Bus calls to the Secret Service), done before the account mutex is taken
// so account_state on the main thread never waits on it. Nothing to do for an account without tokens.
Status prepare_account_save(const std::optional<Account>& account);

// Stores only while sign_in_generation still equals `expected`: true when stored, false when a newer account
// operation won. Saves, replaces the slot and sends account://changed under one hold of the account mutex.
Result<bool> store_account(const AccountContext& accounts, std::uint64_t expected, std::optional<Account> account);

// Sends account://changed with the account's view, or null. Callers hold the account mutex; failures are ignored.
void emit_account_changed(const AccountContext& accounts, const std::optional<Account>& account);

AccountAccess account_access(const Account& account);
// The account view of the interface.
json::Value account_summary(const Account& account, AccountAccess access, std::string_view discord_cdn_base_url);
// The view of the stored account, or null.
json::Value current_account_summary(const AccountContext& accounts);

// Cancels a running launch (raises `cancel_requested`), deletes account.json and empties the slot, moving
// sign_in_generation around the delete.
Status sign_out(const AccountContext& accounts, StopSource& cancel_requested);

} // namespace velmora::auth
