#include <gtest/gtest.h>

#include "auth/account_json.hpp"
#include "auth/account_store.hpp"
#include "core/base64.hpp"
#include "support.hpp"

using namespace velmora;
using namespace velmora::auth;
using namespace velmora::auth::testing;

namespace {

// Seals by reversing the bytes with a marker; fails on demand. Keeps these tests about the file, not the keyring.
class FakeProtector final : public platform::DataProtector {
public:
    // When set, protect fails with an Io error, which lets tests check that nothing reaches the
    // disk.
    bool fail_protect = false;
    // The sealed form is the marker SEALED followed by the plain bytes reversed; for example, "ab"
    // becomes "SEALEDba".
    Result<std::string> protect(std::string_view plain) override {
        if (fail_protect)
            return velmora::fail(LauncherError::io_message("no keyring"));
        return "SEALED" + std::string(plain.rbegin(), plain.rend());
    }
    // Anything without the marker is refused, which is how a blob sealed elsewhere shows up.
    // Otherwise it drops the 6 marker bytes and reverses the rest back to the plain text.
    Result<std::string> unprotect(std::string_view sealed) override {
        if (!sealed.starts_with("SEALED"))
            return velmora::fail(LauncherError::io_message("not ours"));
        sealed.remove_prefix(6);
        return std::string(sealed.rbegin(), sealed.rend());
    }
};

// Only shared_data is set, because the account file is read and written there as account.json.
state::LauncherPaths paths_in(const stdfs::path& dir) {
    state::LauncherPaths paths;
    paths.shared_data = dir / "shared data";
    return paths;
}

// The exact bytes expected on disk: two-space indent, keys in a fixed order, and null fields
// written out rather than left out. Tests edit copies of this text to build their cases.
const char* const full_file = R"({
  "identifier": "0f8fad5b-d9cb-469f-a165-70867728950e",
  "username": "Steve",
  "uuid": "7c9e6679-7425-40de-944b-e07fc1f90ae7",
  "accessToken": "",
  "clientToken": "",
  "webToken": "w0",
  "refreshToken": "r0",
  "webTokenExpiresAt": 1700000000,
  "tokenType": "Bearer",
  "userId": "",
  "servers": [],
  "discordId": null,
  "discordUsername": null,
  "discordGlobalName": null,
  "discordAvatar": null,
  "role": null,
  "status": null,
  "hasGamePass": false,
  "canJoin": null,
  "canChangeUsernameOnce": false,
  "activeSkinUrl": null,
  "activeSkinModel": null,
  "backendBaseUrl": "https://site.example.test"
})";

} // namespace

TEST(AccountFile, WrittenInDeclarationOrderWithProtectedSecretsAndNoGameTokens) {
    auto dir = fresh_dir("file");
    auto paths = paths_in(dir);
    FakeProtector protector;
    Account account = sample_account(1700000000);
    // The game tokens are set here to show they are not saved: the file's accessToken and
    // clientToken stay empty.
    account.access_token = "game-access";
    account.client_token = "game-client";
    account.servers.clear();
    account.can_join.reset();
    ASSERT_TRUE(save_account(paths, account, protector));

    std::string text = read_text(paths.shared_data / "account.json");
    // The expected seal covers the web token and refresh token together, as one compact JSON
    // object. The result is base64-encoded and placed behind the dpapi: prefix in the webToken
    // field.
    std::string sealed = *protector.protect(R"({"accessToken":"w0","refreshToken":"r0"})");
    std::string expected = full_file;
    expected.replace(expected.find(R"("webToken": "w0")"), 16,
                     R"("webToken": "dpapi:)" + base64::encode(sealed) + "\"");
    // The clear refreshToken field is written empty, so the refresh token exists only inside the
    // sealed value.
    expected.replace(expected.find(R"("refreshToken": "r0")"), 20, R"("refreshToken": "")");
    EXPECT_EQ(text, expected);
    EXPECT_FALSE(stdfs::exists(paths.shared_data / "account.json.tmp"));
    // The file must be readable and writable by its owner only, 0600, with no group or other bits.
    EXPECT_EQ(stdfs::status(paths.shared_data / "account.json").permissions() & stdfs::perms::all,
              stdfs::perms::owner_read | stdfs::perms::owner_write);

    auto loaded = load_account(paths, protector);
    ASSERT_TRUE(loaded);
    // Loading restores both sealed tokens but not the game tokens, which never reached the file.
    Account expected_account = account;
    expected_account.access_token.clear();
    expected_account.client_token.clear();
    EXPECT_EQ(*loaded, expected_account);
}

TEST(AccountFile, TokenPairsProtectOnlyWhenOneIsPresent) {
    struct Case {
        std::string web, refresh;
        bool protected_text;
        AccountAccess access;
    };
    // The cases show sealing whenever the web token is non-empty, even if it is only a space. With
    // both tokens empty the field stays plain. Access is Allowed only when a refresh token is
    // present.
    const Case cases[] = {
        {"", "", false, AccountAccess::SignedOut},
        {"w", "", true, AccountAccess::SignedOut},
        {" ", "", true, AccountAccess::SignedOut},
        {"w", "r", true, AccountAccess::Allowed},
    };
    FakeProtector protector;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "web " << ::testing::PrintToString(c.web) << ", refresh "
                                          << ::testing::PrintToString(c.refresh));
        auto paths = paths_in(fresh_dir("pair"));
        Account account = sample_account();
        account.web_token = c.web;
        account.refresh_token = c.refresh;
        ASSERT_TRUE(save_account(paths, account, protector));
        auto stored = json::parse_strict(read_text(paths.shared_data / "account.json"));
        // In every case the clear refreshToken field is empty, and the round trip gives back both
        // tokens exactly.
        EXPECT_EQ((*stored)["webToken"].get<std::string>().starts_with("dpapi:"), c.protected_text) << c.web;
        EXPECT_EQ((*stored)["refreshToken"], "");
        auto loaded = load_account(paths, protector);
        ASSERT_TRUE(loaded);
        EXPECT_EQ(loaded->web_token, c.web);
        EXPECT_EQ(loaded->refresh_token, c.refresh);
        EXPECT_EQ(account_access(*loaded), c.access);
    }
}

TEST(AccountFile, SealedWithTheSessionKeyringAndReadBack) {
    auto paths = paths_in(fresh_dir("keyring"));
    Account account = sample_account(1700000000);
    account.web_token = "web-token-in-clear";
    account.refresh_token = "refresh-token-in-clear";
    // No protector is passed, so the default one seals the file. Neither token may appear in
    // clear, and loading without a protector must return the identical account.
    ASSERT_TRUE(save_account(paths, account));
    std::string text = read_text(paths.shared_data / "account.json");
    EXPECT_EQ(text.find("token-in-clear"), std::string::npos) << text;
    auto loaded = load_account(paths);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(*loaded, account);
}

TEST(AccountFile, ProtectionFailureWritesNothing) {
    auto paths = paths_in(fresh_dir("noprotect"));
    FakeProtector protector;
    // A failed seal must stop the save before any write: neither account.json nor the temporary
    // file exists afterwards.
    protector.fail_protect = true;
    auto saved = save_account(paths, sample_account(), protector);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().kind(), LauncherError::Kind::Io);
    EXPECT_FALSE(stdfs::exists(paths.shared_data / "account.json"));
    EXPECT_FALSE(stdfs::exists(paths.shared_data / "account.json.tmp"));
}

TEST(AccountFile, NothingPlantedAtAFixedTemporaryNameIsWrittenThrough) {
    // The account is written through a fresh temporary name: a hard link, a link or a folder at the name older
    // versions used changes nothing, and the file it names keeps its bytes and mode.
    enum class Planted { HardLink, Link, Folder };
    for (Planted planted : {Planted::HardLink, Planted::Link, Planted::Folder}) {
        SCOPED_TRACE(static_cast<int>(planted));
        auto dir = fresh_dir("keep");
        auto paths = paths_in(dir);
        FakeProtector protector;
        // The first save creates the folder and file, and the planted entry then takes the name
        // account.json.tmp.
        ASSERT_TRUE(save_account(paths, sample_account(), protector));
        const auto file = paths.shared_data / "account.json";
        const auto temp = paths.shared_data / "account.json.tmp";
        // The target gets mode 0644, so writing through a hard link or a link, or changing its
        // mode to 0600, would show in its bytes or permissions.
        write_text(dir / "elsewhere", "untouched");
        stdfs::permissions(dir / "elsewhere", stdfs::perms::owner_read | stdfs::perms::owner_write |
                                                  stdfs::perms::group_read | stdfs::perms::others_read);
        if (planted == Planted::HardLink)
            stdfs::create_hard_link(dir / "elsewhere", temp);
        if (planted == Planted::Link)
            stdfs::create_symlink(dir / "elsewhere", temp);
        if (planted == Planted::Folder)
            stdfs::create_directories(temp);

        Account changed = sample_account();
        changed.username = "Alex";
        auto saved = save_account(paths, changed, protector);
        ASSERT_TRUE(saved) << saved.error().display();
        EXPECT_EQ(load_account(paths, protector)->username, "Alex");
        EXPECT_EQ(read_text(dir / "elsewhere"), "untouched");
        EXPECT_EQ(stdfs::status(dir / "elsewhere").permissions() & stdfs::perms::all,
                  stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_read |
                      stdfs::perms::others_read);
        EXPECT_EQ(stdfs::status(file).permissions() & stdfs::perms::all,
                  stdfs::perms::owner_read | stdfs::perms::owner_write);
        // Apart from account.json and the planted name, no account.* entry may remain, so the save
        // leaves no temporary file of its own behind.
        for (const auto& entry : stdfs::directory_iterator(paths.shared_data))
            EXPECT_FALSE(entry.path().filename().string().starts_with("account.") &&
                         entry.path().filename() != "account.json" && entry.path() != temp)
                << entry.path();
    }
}

TEST(AccountFile, ReadRulesAndWarnings) {
    // Replaces only the first occurrence of from in a copy of full_file; without uses it to delete
    // a whole line.
    auto with = [](const std::string& from, const std::string& to) {
        std::string text = full_file;
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    auto without = [&](const std::string& line) { return with(line, ""); };
    // The payload lacks the SEALED marker, so FakeProtector refuses it, just as it would refuse a
    // value sealed for another user.
    std::string sealed_other = "dpapi:" + base64::encode("SOMEONE-ELSE");
    const std::string read_warning = "stored account could not be read; treating as signed out";
    const std::string secrets_warning = "stored account secrets could not be decrypted";
    struct Case {
        std::string name;
        std::optional<std::string> text; // nullopt: no file
        bool loads;
        std::string warning;
    };
    // The cases fall into three outcomes. A missing file loads nothing and logs nothing. Shape
    // errors (a missing required key, wrong types or null, an unknown model, a duplicate key,
    // trailing text, a bad uuid) give the read warning. Bad base64 or a value that cannot be
    // unsealed gives the secrets warning. Plain web tokens, absent optional keys, and braced or
    // urn uuids load.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, false, ""},
        {"valid", full_file, true, ""},
        {"plain token kept", with(R"("webToken": "w0")", R"("webToken": "plain")"), true, ""},
        {"defaults", without("  \"refreshToken\": \"r0\",\n  \"webTokenExpiresAt\": 1700000000,\n"), true, ""},
        {"servers absent", without("  \"servers\": [],\n"), true, ""},
        {"nullables absent", without("  \"discordId\": null,\n  \"discordUsername\": null,\n"), true, ""},
        {"braced uuid", with("\"0f8fad5b-d9cb-469f-a165-70867728950e\"", "\"{0F8FAD5B-D9CB-469F-A165-70867728950E}\""),
         true, ""},
        {"urn uuid",
         with("\"7c9e6679-7425-40de-944b-e07fc1f90ae7\"", "\"urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7\""), true,
         ""},
        {"no canChangeUsernameOnce", without("  \"canChangeUsernameOnce\": false,\n"), false, read_warning},
        {"expiry null", with("1700000000", "null"), false, read_warning},
        {"expiry fraction", with("1700000000", "1700000000.5"), false, read_warning},
        {"expiry string", with("1700000000", "\"1\""), false, read_warning},
        {"servers null", with("\"servers\": []", "\"servers\": null"), false, read_warning},
        {"hasGamePass null", with("\"hasGamePass\": false", "\"hasGamePass\": null"), false, read_warning},
        {"model unknown", with("\"activeSkinModel\": null", "\"activeSkinModel\": \"Slim\""), false, read_warning},
        {"duplicate key", with("\"userId\": \"\",", "\"userId\": \"\", \"userId\": \"\","), false, read_warning},
        {"trailing text", std::string(full_file) + " x", false, read_warning},
        {"bad uuid", with("7c9e6679-7425-40de-944b-e07fc1f90ae7", "nope"), false, read_warning},
        {"bad base64", with(R"("webToken": "w0")", R"("webToken": "dpapi:***")"), false, secrets_warning},
        {"other user", with(R"("webToken": "w0")", "\"webToken\": \"" + sealed_other + "\""), false, secrets_warning},
    };
    FakeProtector protector;
    for (const auto& c : cases) {
        // The capture covers this case alone, so an empty string means no warning was logged at
        // all.
        LogCapture logs;
        auto paths = paths_in(fresh_dir("read"));
        stdfs::create_directories(paths.shared_data);
        if (c.text)
            write_text(paths.shared_data / "account.json", *c.text);
        auto loaded = load_account(paths, protector);
        EXPECT_EQ(loaded.has_value(), c.loads) << c.name;
        std::string log = logs.text();
        if (c.warning.empty()) {
            EXPECT_EQ(log, "") << c.name;
        } else {
            EXPECT_NE(log.find("WARN velmora_lib::auth::account: " + c.warning + " error="), std::string::npos)
                << c.name << ": " << log;
        }
        // Loading never rewrites or deletes the file, even when it refuses it.
        if (c.text) {
            EXPECT_EQ(read_text(paths.shared_data / "account.json"), *c.text) << c.name;
        }
    }
}

TEST(AccountFile, DefaultsOfAbsentKeys) {
    // Only the keys that load_account requires are present. The uuid has no hyphens, and the later
    // check shows it is written back in hyphenated form.
    std::string text = R"({"identifier":"0f8fad5b-d9cb-469f-a165-70867728950e","username":"","uuid":)"
                       R"("7c9e6679742540de944be07fc1f90ae7","accessToken":"","clientToken":"","webToken":"w",)"
                       R"("tokenType":"","userId":"","canChangeUsernameOnce":true,"backendBaseUrl":""})";
    auto account = account_from_json(text);
    ASSERT_TRUE(account) << account.error().display();
    EXPECT_EQ(account->refresh_token, "");
    EXPECT_EQ(account->web_token_expires_at, 0);
    EXPECT_TRUE(account->servers.empty());
    EXPECT_FALSE(account->has_game_pass);
    EXPECT_FALSE(account->can_join.has_value());
    EXPECT_EQ(json::to_compact(account_to_json(*account)["uuid"]), R"("7c9e6679-7425-40de-944b-e07fc1f90ae7")");
}

TEST(AccountView, AccessAndSummaryRules) {
    struct Case {
        std::string name;
        std::function<void(Account&)> change;
        AccountAccess access;
        std::string summary;
    };
    // Every case shares this server list, so view fills in only the varying head and the access
    // string.
    const std::string servers =
        R"("servers":[{"slug":"main","title":"Thornvale","address":"play.example.test","primary":true}])";
    auto view = [&](const std::string& head, const std::string& access) {
        return "{" + head + R"(,"skinUrl":null,"skinModel":null,"hasPass":false,)" + servers + R"(,"access":")" +
               access + "\"}";
    };
    // The first cases show the access rules. A username that is blank after whitespace, including
    // U+3000, requires a nickname. A changeable name hides the nickname. can_join false means the
    // pass is missing, while an unknown value still allows. A refresh token of only a tab signs
    // out.
    const std::vector<Case> cases = {
        {"plain", [](Account&) {}, AccountAccess::Allowed,
         view(R"("discordId":"","discordName":"Steve","nickname":"Steve","avatarUrl":null)", "allowed")},
        {"blank name", [](Account& a) { a.username = " \u3000"; }, AccountAccess::NicknameRequired,
         view(R"("discordId":"","discordName":" )"
              "\u3000"
              R"(","nickname":null,"avatarUrl":null)",
              "nicknameRequired")},
        {"name changeable", [](Account& a) { a.can_change_username_once = true; }, AccountAccess::Allowed,
         view(R"("discordId":"","discordName":"Steve","nickname":null,"avatarUrl":null)", "allowed")},
        {"no pass", [](Account& a) { a.can_join = false; }, AccountAccess::PassMissing,
         view(R"("discordId":"","discordName":"Steve","nickname":"Steve","avatarUrl":null)", "passMissing")},
        {"join unknown", [](Account& a) { a.can_join.reset(); }, AccountAccess::Allowed,
         view(R"("discordId":"","discordName":"Steve","nickname":"Steve","avatarUrl":null)", "allowed")},
        {"blank refresh", [](Account& a) { a.refresh_token = "\t"; }, AccountAccess::SignedOut,
         view(R"("discordId":"","discordName":"Steve","nickname":"Steve","avatarUrl":null)", "signedOut")},
        {"empty discord id",
         [](Account& a) {
             // An empty discord id gives no avatar, and the discord name falls back to the
             // username even though a global name and avatar are set.
             a.discord_id = "";
             a.discord_global_name = "G";
             a.discord_avatar = "abc";
         },
         AccountAccess::Allowed,
         view(R"("discordId":"","discordName":"Steve","nickname":"Steve","avatarUrl":null)", "allowed")},
        {"global name first",
         [](Account& a) {
             // A non-blank global name wins and is shown untrimmed. An avatar hash starting with
             // a_ gives a .gif URL built as base/avatars/id/hash.gif?size=128.
             a.discord_id = "42";
             a.discord_global_name = " G ";
             a.discord_username = "u";
             a.discord_avatar = "a_";
         },
         AccountAccess::Allowed,
         view(
             R"("discordId":"42","discordName":" G ","nickname":"Steve","avatarUrl":"https://cdn.example.test/avatars/42/a_.gif?size=128")",
             "allowed")},
        {"user name when global blank",
         [](Account& a) {
             a.discord_id = "42";
             // A global name of only spaces is skipped in favour of the discord username, and a
             // plain hash gives .png.
             a.discord_global_name = "  ";
             a.discord_username = "u";
             a.discord_avatar = "a";
         },
         AccountAccess::Allowed,
         view(
             R"("discordId":"42","discordName":"u","nickname":"Steve","avatarUrl":"https://cdn.example.test/avatars/42/a.png?size=128")",
             "allowed")},
        {"fallback name",
         [](Account& a) {
             // With no discord names set, the fixed text Discord account is shown, and an empty
             // avatar hash gives a null URL.
             a.discord_id = "42";
             a.discord_avatar = "";
         },
         AccountAccess::Allowed,
         view(R"("discordId":"42","discordName":"Discord account","nickname":"Steve","avatarUrl":null)", "allowed")},
        {"png for other prefix",
         [](Account& a) {
             a.discord_id = "42";
             // Only the exact prefix a_ selects gif; b_x still gives png.
             a.discord_avatar = "b_x";
         },
         AccountAccess::Allowed,
         view(
             R"("discordId":"42","discordName":"Discord account","nickname":"Steve","avatarUrl":"https://cdn.example.test/avatars/42/b_x.png?size=128")",
             "allowed")},
    };
    for (const auto& c : cases) {
        Account account = sample_account();
        c.change(account);
        EXPECT_EQ(account_access(account), c.access) << c.name;
        EXPECT_EQ(json::to_compact(account_summary(account, account_access(account), "https://cdn.example.test")),
                  c.summary)
            << c.name;
    }
}

TEST(AccountSlot, StoreHonoursTheGeneration) {
    TestApp app("https://site.example.test");
    auto& state = *app.state;
    // The slot is seeded in memory with generation 5; no file is written.
    app.put_account(sample_account(), 5);

    Account changed = sample_account();
    changed.username = "Alex";
    // A stale generation is refused with false: no file, slot and counter unchanged, and no event.
    EXPECT_EQ(store_account(app.accounts(), 4, changed), Result<bool>(false));
    EXPECT_FALSE(stdfs::exists(app.account_path()));
    EXPECT_EQ(state.account_snapshot().second->username, "Steve");
    EXPECT_EQ(state.account_snapshot().first, 5u);
    EXPECT_TRUE(app.sink->events().empty());

    EXPECT_EQ(store_account(app.accounts(), 5, changed), Result<bool>(true));
    EXPECT_EQ(state.account_snapshot().first, 5u);
    EXPECT_EQ(load_account(state.paths)->username, "Alex");
    ASSERT_EQ(app.sink->payloads("account://changed").size(), 1u);
    EXPECT_EQ(app.sink->payloads("account://changed")[0]["nickname"], "Alex");

    // Storing nullopt deletes the file, moves the counter to 6, emits a null payload, and leaves
    // the current summary null.
    EXPECT_EQ(store_account(app.accounts(), 5, std::nullopt), Result<bool>(true));
    EXPECT_FALSE(stdfs::exists(app.account_path()));
    EXPECT_EQ(state.account_snapshot().first, 6u);
    EXPECT_FALSE(state.account_snapshot().second);
    EXPECT_TRUE(app.sink->payloads("account://changed").back().is_null());
    EXPECT_TRUE(current_account_summary(app.accounts()).is_null());
}

TEST(AccountSlot, SaveFailureKeepsSlotAndCounter) {
    TestApp app("https://site.example.test");
    app.put_account(sample_account(), 3);
    // A non-empty directory at the account file path makes the save fail.
    stdfs::create_directories(app.account_path() / "occupied");
    auto stored = store_account(app.accounts(), 3, sample_account());
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().kind(), LauncherError::Kind::Io);
    // On failure the counter stays at 3 and no event is sent.
    EXPECT_EQ(app.state->account_snapshot().first, 3u);
    EXPECT_TRUE(app.sink->events().empty());
}

TEST(AccountSlot, SignOutMovesTheCounterAroundTheDelete) {
    TestApp app("https://site.example.test");
    app.put_account(sample_account(), 7);
    ASSERT_TRUE(save_account(app.state->paths, sample_account()));
    // sign_out also raises the cancel flag it is given, and the check below confirms that.
    ASSERT_TRUE(sign_out(app.accounts(), app.state->cancel_requested));
    EXPECT_TRUE(app.state->cancel_requested.raised());
    EXPECT_FALSE(stdfs::exists(app.account_path()));
    // The counter goes from 7 to 9: one bump before the file is deleted and one after.
    EXPECT_EQ(app.state->account_snapshot().first, 9u);
    EXPECT_FALSE(app.state->account_snapshot().second);
    ASSERT_EQ(app.sink->payloads("account://changed").size(), 1u);
    EXPECT_TRUE(app.sink->payloads("account://changed")[0].is_null());

    // Nothing stored: still fine.
    ASSERT_TRUE(sign_out(app.accounts(), app.state->cancel_requested));
    // A second sign-out with no file still succeeds and bumps twice, from 9 to 11.
    EXPECT_EQ(app.state->account_snapshot().first, 11u);
}

TEST(AccountSlot, SignOutThatCannotDeleteKeepsTheAccount) {
    TestApp app("https://site.example.test");
    app.put_account(sample_account(), 7);
    stdfs::create_directories(app.account_path() / "occupied");
    // A non-empty directory at the account path makes the delete fail.
    auto result = sign_out(app.accounts(), app.state->cancel_requested);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().display().starts_with("io: "));
    // The delete failed after the first bump, so the counter stops at 8 while the account stays in
    // the slot and no event is sent.
    EXPECT_EQ(app.state->account_snapshot().first, 8u);
    EXPECT_TRUE(app.state->account_snapshot().second);
    EXPECT_TRUE(app.sink->events().empty());
}
