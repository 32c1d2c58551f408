#include "auth/account_store.hpp"

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include "auth/account_json.hpp"
#include "config/log.hpp"
#include "core/base64.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "state/events.hpp"

namespace velmora::auth {

namespace {

constexpr std::string_view log_target = "velmora_lib::auth::account";

// Written through a fresh temporary name beside the target (never a fixed name another file could be linked to), kept
// to its owner: the file carries sealed tokens.
Status write_account_file(const std::filesystem::path& target, std::string_view data) {
    // The bytes are synced to disk inside the fill step. A failed fsync is reported as an Io error
    // carrying errno.
    auto fill = [data](int fd) -> Status {
        VELMORA_TRY_VOID(fs::write_all(fd, data));
        if (::fsync(fd) != 0)
            return fail(LauncherError::io(errno));
        return {};
    };
    return fs::write_through_temp(target, fill, 0600, fs::Links::Follow);
}

// A missing file counts as success, so signing out with no file on disk does not fail.
Status delete_account_file(const state::LauncherPaths& paths) {
    if (::unlink(account_file(paths).c_str()) != 0 && errno != ENOENT)
        return fail(LauncherError::io(errno));
    return {};
}

// The text after the prefix must be valid base64. If it is not, this fails before the protector is
// asked to unseal anything.
Result<Account> unprotect_secrets(Account account, platform::DataProtector& protector) {
    auto sealed = base64::decode(std::string_view(account.web_token).substr(protected_prefix.size()));
    if (!sealed)
        return fail(LauncherError::other("Invalid symbol or padding in base64 text"));
    VELMORA_TRY(std::string plain, protector.unprotect(*sealed));
    auto decoded = device_secrets_from_json(plain);
    // The plaintext is wiped before the parse result is checked, so it is cleared on success and
    // on failure alike.
    sodium_memzero(plain.data(), plain.size());
    VELMORA_TRY(DeviceSecrets secrets, std::move(decoded));
    account.web_token = std::move(secrets.access_token);
    account.refresh_token = std::move(secrets.refresh_token);
    return account;
}

} // namespace

std::filesystem::path account_file(const state::LauncherPaths& paths) {
    return paths.shared_data / "account.json";
}

std::optional<Account> load_account(const state::LauncherPaths& paths) {
    return load_account(paths, platform::user_data_protector());
}

// Each failure gives nullopt, which the caller treats as signed out: an unreadable file, malformed
// JSON (logged) or secrets that cannot be unsealed (logged). A webToken without the prefix is
// taken as it stands.
std::optional<Account> load_account(const state::LauncherPaths& paths, platform::DataProtector& protector) {
    auto bytes = fs::read_file(account_file(paths), fs::kOwnFileLimitBytes);
    if (!bytes)
        return std::nullopt;
    auto account = account_from_json(*bytes);
    if (!account) {
        log::warn(log_target, "stored account could not be read; treating as signed out",
                  {{"error", log::Display{account.error().display()}}});
        return std::nullopt;
    }
    if (!account->web_token.starts_with(protected_prefix))
        return std::move(*account);
    auto unprotected = unprotect_secrets(std::move(*account), protector);
    if (!unprotected) {
        log::warn(log_target, "stored account secrets could not be decrypted",
                  {{"error", log::Display{unprotected.error().display()}}});
        return std::nullopt;
    }
    return std::move(*unprotected);
}

Status save_account(const state::LauncherPaths& paths, const std::optional<Account>& account) {
    return save_account(paths, account, platform::user_data_protector());
}

Status save_account(const state::LauncherPaths& paths, const std::optional<Account>& account,
                    platform::DataProtector& protector) {
    // A nullopt account means signed out, so the file is removed rather than written.
    if (!account)
        return delete_account_file(paths);
    auto target = account_file(paths);
    std::error_code ec;
    std::filesystem::create_directories(target.parent_path(), ec);
    if (ec)
        return fail(LauncherError::io(ec));

    // Works on a copy so the caller keeps its tokens. The access and client tokens are never
    // written to disk.
    Account copy = *account;
    copy.access_token.clear();
    copy.client_token.clear();
    // When both tokens are empty, nothing is sealed and an empty webToken is written; the loader
    // then takes that webToken as it stands.
    if (!copy.web_token.empty() || !copy.refresh_token.empty()) {
        std::string secrets = device_secrets_to_json({copy.web_token, copy.refresh_token});
        auto protected_secrets = protector.protect(secrets);
        // The plaintext is wiped before protect's result is checked.
        sodium_memzero(secrets.data(), secrets.size());
        VELMORA_TRY(std::string sealed, std::move(protected_secrets));
        copy.web_token = std::string(protected_prefix) + base64::encode(sealed);
        copy.refresh_token.clear();
    }
    std::string text = json::to_pretty(account_to_json(copy));
    // The site's replies (up to 4 MiB each, the sealed tokens a third larger in base64, the server list longer
    // pretty-printed) could add up past what the start-up reads: such an account is refused, the old file stays.
    VELMORA_TRY_VOID(fs::check_read_back("The account", text.size(), fs::kOwnFileLimitBytes));
    return write_account_file(target, text);
}

void emit_account_changed(const AccountContext& accounts, const std::optional<Account>& account) {
    json::Value payload = account ? account_summary(*account, account_access(*account), accounts.discord_cdn_base_url)
                                  : json::Value(nullptr);
    (void)accounts.events.emit("account://changed", payload);
}

// Only an account with a token needs the protector ready; nullopt or a token-less account skips
// it.
Status prepare_account_save(const std::optional<Account>& account) {
    if (!account || (account->web_token.empty() && account->refresh_token.empty()))
        return {};
    return platform::user_data_protector().prepare();
}

// The protector is prepared before the lock is taken. A generation that has moved since `expected`
// gives false even if preparing failed, so a stale call answers false rather than an error.
// Storing nullopt advances the generation. For example, with expected 4 and the slot at 4, the
// account is saved; storing nullopt moves the slot to 5, and a later store still holding 4 returns
// false.
Result<bool> store_account(const AccountContext& accounts, std::uint64_t expected, std::optional<Account> account) {
    Status keyring = prepare_account_save(account);
    auto slot = accounts.cell.lock();
    if (slot->sign_in_generation != expected)
        return false;
    if (!keyring)
        return fail(keyring.error());
    VELMORA_TRY_VOID(save_account(accounts.paths, account));
    if (!account)
        slot->move_generation(expected + 1);
    slot->account = std::move(account);
    emit_account_changed(accounts, slot->account);
    return true;
}

// The checks run in order: tokens, then nickname, then pass. can_join blocks only when it is
// exactly false, so an absent value is allowed. Only four of the seven values can come from here.
AccountAccess account_access(const Account& account) {
    if (text::is_blank(account.web_token) || text::is_blank(account.refresh_token))
        return AccountAccess::SignedOut;
    if (text::is_blank(account.username))
        return AccountAccess::NicknameRequired;
    if (account.can_join == false)
        return AccountAccess::PassMissing;
    return AccountAccess::Allowed;
}

namespace {

bool present(const std::optional<std::string>& value) {
    return value && !value->empty();
}

// Without a Discord id, this is the game username. Otherwise it is the first non-blank of the
// global name and the Discord username, and failing both a fixed label.
std::string discord_name(const Account& a) {
    if (!present(a.discord_id))
        return a.username;
    for (const auto* name : {&a.discord_global_name, &a.discord_username})
        if (*name && !text::is_blank(**name))
            return **name;
    return "Discord account";
}

// An avatar starting "a_" is a gif. For example, id 42 with avatar "a_x" gives
// <cdn>/avatars/42/a_x.gif?size=128.
json::Value avatar_url(const Account& a, std::string_view cdn_base) {
    if (!present(a.discord_id) || !present(a.discord_avatar))
        return nullptr;
    std::string_view extension = a.discord_avatar->starts_with("a_") ? "gif" : "png";
    std::string url(cdn_base);
    url += "/avatars/" + *a.discord_id + "/" + *a.discord_avatar + "." + std::string(extension) + "?size=128";
    return url;
}

} // namespace

json::Value account_summary(const Account& a, AccountAccess access, std::string_view discord_cdn_base_url) {
    json::Value out = json::Value::object();
    out["discordId"] = a.discord_id.value_or("");
    out["discordName"] = discord_name(a);
    // The nickname is null while the one rename is still available or the username is blank.
    out["nickname"] =
        !a.can_change_username_once && !text::is_blank(a.username) ? json::Value(a.username) : json::Value(nullptr);
    out["avatarUrl"] = avatar_url(a, discord_cdn_base_url);
    out["skinUrl"] = json::or_null(a.active_skin_url);
    out["skinModel"] =
        a.active_skin_model ? json::Value(std::string(skin_model_name(*a.active_skin_model))) : json::Value(nullptr);
    out["hasPass"] = a.has_game_pass;
    out["servers"] = servers_to_json(a.servers);
    out["access"] = std::string(access_name(access));
    return out;
}

json::Value current_account_summary(const AccountContext& accounts) {
    // Reads a snapshot of the slot, so the summary is built without holding its lock.
    std::optional<Account> account = accounts.cell.snapshot().account;
    if (!account)
        return nullptr;
    return account_summary(*account, account_access(*account), accounts.discord_cdn_base_url);
}

// The stop is raised first, so running sign-in work sees it. The generation is advanced before the
// file is deleted, so a waiting store is refused even if the delete fails; that failure returns
// with the account still in the slot. After a successful delete, the generation is advanced again,
// the account is cleared and nullopt is announced.
Status sign_out(const AccountContext& accounts, StopSource& cancel_requested) {
    cancel_requested.raise();
    auto slot = accounts.cell.lock();
    slot->move_generation(slot->sign_in_generation + 1);
    VELMORA_TRY_VOID(delete_account_file(accounts.paths));
    slot->move_generation(slot->sign_in_generation + 1);
    slot->account.reset();
    emit_account_changed(accounts, std::nullopt);
    return {};
}

} // namespace velmora::auth
