#include <gtest/gtest.h>

#include <atomic>
#include <limits>

#include "auth/account_store.hpp"
#include "auth/session.hpp"
#include "ipc/command_bodies.hpp"
#include "support.hpp"

using namespace velmora;
using namespace velmora::auth;
using namespace velmora::auth::testing;

namespace {

// Test site with the two session routes; the hooks can be set after `start()` because each handler
// reads them when a request arrives.
struct SessionSite {
    TestSite site;
    // Counts refresh requests, including those answered by `on_refresh`, so the n-th refresh can
    // hand out the pair numbered n.
    std::atomic<int> refreshes{0};
    // When set, replaces the default profile reply; left empty, every read succeeds with
    // `profile_json()`.
    std::function<void(const httplib::Request&, httplib::Response&)> on_profile;
    std::function<void(const httplib::Request&, httplib::Response&)> on_refresh;

    SessionSite() {
        site.post("/api/v1/launcher/token/refresh", [this](const httplib::Request& req, httplib::Response& res) {
            // The counter is raised before the hook runs, so an override reading `refreshes` sees
            // this refresh's own number: the first refresh reads 1.
            int n = ++refreshes;
            if (on_refresh)
                return on_refresh(req, res);
            // Default reply: the first refresh yields w1/r1, the second w2/r2, which lets the
            // tests tell which pair a later request carried.
            reply_json(res, 200, tokens_json("w" + std::to_string(n), "r" + std::to_string(n)));
        });
        site.get("/api/v1/launcher/profile", [this](const httplib::Request& req, httplib::Response& res) {
            if (on_profile)
                return on_profile(req, res);
            reply_json(res, 200, profile_json());
        });
        site.start();
    }
};

// Signed-in fixture: the account is saved to disk and put into the state, so both the stored file
// and the snapshot can be checked.
struct SessionApp {
    SessionSite site;
    // `site` is declared before `app`, so the site has started and its origin is known when the
    // app is built.
    TestApp app{site.site.origin()};
    SessionApp(Account account) {
        // A fixed clock keeps `now_s` constant, making the 30-second expiry boundary exact.
        app.state->clock = fixed_clock();
        EXPECT_TRUE(save_account(app.state->paths, account));
        // The account starts at generation 1; the tests compare later generations against it.
        app.put_account(account, 1);
    }
};

} // namespace

// Exactly 30 seconds left counts as expiring, so the refresh comes first and the profile read uses
// the pair it returns.
TEST(EnsureSession, RefreshesATokenExpiringWithinThirtySeconds) {
    SessionApp s(sample_account(now_s + 30));
    auto reply = ipc::account_refresh(*s.app.state);
    ASSERT_TRUE(reply) << reply.error().display();

    auto requests = s.site.site.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/api/v1/launcher/token/refresh");
    // The sample account starts with the pair w0/r0; the refresh sends r0 in its body and carries
    // no bearer header.
    EXPECT_EQ(requests[0].body, R"({"refresh_token":"r0"})");
    EXPECT_FALSE(requests[0].has("Authorization"));
    EXPECT_EQ(requests[1].method, "GET");
    EXPECT_EQ(requests[1].path, "/api/v1/launcher/profile");
    EXPECT_EQ(requests[1].get("Authorization"), "Bearer w1");

    auto [generation, stored] = s.app.state->account_snapshot();
    EXPECT_EQ(generation, 1u);
    EXPECT_EQ(stored->web_token, "w1");
    EXPECT_EQ(stored->refresh_token, "r1");
    // The refresh reply's 3600-second lifetime is added to the fixed `now_s`.
    EXPECT_EQ(stored->web_token_expires_at, now_s + 3600);
    EXPECT_EQ(stored->status, "ACTIVE");
    EXPECT_EQ(stored->uuid.hyphenated(), "7c9e6679-7425-40de-944b-e07fc1f90ae7");
    EXPECT_EQ(load_account(s.app.state->paths)->web_token, "w1");
    EXPECT_EQ((*reply)["access"], "allowed");
    // Once with the renewed pair, stored at once, and once with the profile read after it.
    EXPECT_EQ(s.app.sink->payloads("account://changed").size(), 2u);
}

// One second above the boundary: no refresh, and the profile is read with the original bearer w0.
TEST(EnsureSession, KeepsATokenWithThirtyOneSecondsLeft) {
    SessionApp s(sample_account(now_s + 31));
    ASSERT_TRUE(ipc::account_refresh(*s.app.state));
    auto requests = s.site.site.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/api/v1/launcher/profile");
    EXPECT_EQ(requests[0].get("Authorization"), "Bearer w0");
}

// Each 401 from the profile read triggers one refresh and a retry; a second rejection signs the
// account out, and the command replies null rather than failing.
TEST(EnsureSession, RejectedProfileTwiceSignsOut) {
    SessionApp s(sample_account(now_s + 30));
    s.site.on_profile = [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, 401, R"({"message":"Unauthenticated."})");
    };
    LogCapture logs;
    auto reply = ipc::account_refresh(*s.app.state);
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_TRUE(reply->is_null());

    auto requests = s.site.site.requests();
    ASSERT_EQ(requests.size(), 4u); // refresh, read, refresh, read
    // The retry refreshes with r1, the pair the first refresh stored, not the original r0.
    EXPECT_EQ(requests[2].body, R"({"refresh_token":"r1"})");
    EXPECT_EQ(requests[3].get("Authorization"), "Bearer w2");

    // Signing out removes the account file as well as the in-memory account.
    EXPECT_FALSE(stdfs::exists(s.app.account_path()));
    EXPECT_FALSE(s.app.state->account_snapshot().second);
    EXPECT_EQ(s.app.state->account_snapshot().first, 2u);
    // Each renewed pair was stored at once; the sign-out comes last.
    auto changed = s.app.sink->payloads("account://changed");
    ASSERT_EQ(changed.size(), 3u);
    EXPECT_TRUE(changed[2].is_null());
    EXPECT_NE(logs.text().find("INFO velmora_lib::ipc::commands: stored launcher session was rejected; signing out"),
              std::string::npos)
        << logs.text();
}

// An expired account refreshes before any read, so the refresh status alone decides the result:
// 401 and 403 sign out, while 400 and 500 keep the account and surface the site's `error` text and
// status.
TEST(EnsureSession, RefreshFailuresSignOutOnlyWhenRejected) {
    struct Case {
        int status;
        bool signed_out;
    };
    for (const Case c : {Case{403, true}, Case{401, true}, Case{500, false}, Case{400, false}}) {
        SCOPED_TRACE(c.status);
        SessionApp s(sample_account(0));
        s.site.on_refresh = [&](const httplib::Request&, httplib::Response& res) {
            reply_json(res, c.status, R"({"error":"nope"})");
        };
        auto reply = ipc::account_refresh(*s.app.state);
        EXPECT_EQ(stdfs::exists(s.app.account_path()), !c.signed_out) << c.status;
        EXPECT_EQ(s.app.state->account_snapshot().second.has_value(), !c.signed_out) << c.status;
        if (c.signed_out) {
            ASSERT_TRUE(reply) << c.status;
            EXPECT_TRUE(reply->is_null());
        } else {
            ASSERT_FALSE(reply) << c.status;
            EXPECT_EQ(reply.error().display(), "nope");
            EXPECT_EQ(reply.error().status(), c.status);
        }
        // A failed refresh ends the command, so no profile read follows it.
        EXPECT_EQ(s.site.site.requests().size(), 1u);
    }
}

TEST(EnsureSession, BlankTokensAndTheSecondReadError) {
    // A blank bearer refreshes whatever the expiry says; a blank refresh token then ends without a request.
    {
        // The expiry is far ahead, so only the blank bearer can cause the refresh attempt.
        SessionApp s([] {
            Account a = sample_account(now_s + 9999);
            a.web_token = " ";
            // The refresh token holds only a Unicode space, so it counts as blank as well.
            a.refresh_token = "\u2003";
            return a;
        }());
        auto reply = ipc::account_refresh(*s.app.state);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind(), LauncherError::Kind::Auth);
        EXPECT_EQ(reply.error().display(), "Launcher device session has ended. Sign in again.");
        EXPECT_TRUE(s.site.site.requests().empty());
        EXPECT_TRUE(stdfs::exists(s.app.account_path()));
    }
    // A 401 then a 500: the second read's error is the result; only the pair the refresh between them brought is
    // stored (the site has retired the old one).
    {
        // Far expiry: the first read uses w0 and gets 401, which leads to one refresh (w1/r1), and
        // the retry then gets 500.
        SessionApp s(sample_account(now_s + 9999));
        std::atomic<int> reads{0};
        s.site.on_profile = [&](const httplib::Request&, httplib::Response& res) {
            // The first read answers 401 and every later one answers 500.
            reply_json(res, ++reads == 1 ? 401 : 500, R"({"message":"down"})");
        };
        auto reply = ipc::account_refresh(*s.app.state);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().status(), 500);
        EXPECT_EQ(s.app.state->account_snapshot().second->web_token, "w1");
        EXPECT_EQ(load_account(s.app.state->paths)->refresh_token, "r1");
    }
}

// The site rotates the pair on a refresh and retires the old refresh token: when the profile read after it fails,
// the command fails with that error but the new pair is stored, so the next refresh sends no retired token.
TEST(EnsureSession, ARenewedPairIsKeptWhenTheReadAfterItFails) {
    struct Case {
        const char* name;
        std::function<ipc::Reply(ipc::AppState&)> command;
    };
    const Case cases[] = {
        {"account_refresh", [](ipc::AppState& app) { return ipc::account_refresh(app); }},
        {"skins_equip", [](ipc::AppState& app) { return ipc::skins_equip(app, "s2"); }},
        {"skins_list", [](ipc::AppState& app) { return ipc::skins_list(app); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionApp s(sample_account(now_s + 30));
        // Every pair lives 10 s only, so each command refreshes first.
        s.site.on_refresh = [&](const httplib::Request&, httplib::Response& res) {
            // `refreshes` has already been raised for this request, so the first refresh hands out
            // w1/r1.
            const std::string n = std::to_string(s.site.refreshes.load());
            // A 10-second lifetime is inside the 30-second window, so with the clock fixed the
            // next command refreshes again.
            reply_json(res, 200, tokens_json("w" + n, "r" + n, 10));
        };
        std::atomic<bool> healthy{false};
        s.site.on_profile = [&](const httplib::Request&, httplib::Response& res) {
            if (healthy)
                reply_json(res, 200, profile_json());
            else
                reply_json(res, 503, R"({"message":"Service down"})");
        };
        auto failed = c.command(*s.app.state);
        ASSERT_FALSE(failed);
        // The profile read's 503 and its message become the command's error.
        EXPECT_EQ(failed.error(), LauncherError::backend_status(503, "Service down"));
        EXPECT_EQ(s.app.state->account_snapshot().second->refresh_token, "r1");
        EXPECT_EQ(load_account(s.app.state->paths)->refresh_token, "r1");

        // Once the site recovers, the next refresh must send r1; sending the retired r0 again
        // would show the rotated pair was lost.
        healthy = true;
        auto refreshed = ipc::account_refresh(*s.app.state);
        ASSERT_TRUE(refreshed) << refreshed.error().display();
        EXPECT_FALSE(refreshed->is_null());
        std::vector<std::string> sent;
        for (const auto& r : s.site.site.requests())
            if (r.path == "/api/v1/launcher/token/refresh")
                sent.push_back(r.body);
        // Exactly two refreshes happened, and none reused a token.
        EXPECT_EQ(sent, (std::vector<std::string>{R"({"refresh_token":"r0"})", R"({"refresh_token":"r1"})"}));
    }
}

// The account is replaced at generation 3 while the profile read is in flight; the reply describes
// the newer account, and no event shows the stale result being stored over it.
TEST(EnsureSession, AccountReplacedMeanwhileIsTheReply) {
    SessionApp s(sample_account(now_s + 9999));
    s.site.on_profile = [&](const httplib::Request&, httplib::Response& res) {
        Account other = sample_account(now_s + 9999);
        other.username = "Alex";
        s.app.put_account(other, 3);
        reply_json(res, 200, profile_json());
    };
    auto reply = ipc::account_refresh(*s.app.state);
    ASSERT_TRUE(reply);
    EXPECT_EQ((*reply)["nickname"], "Alex");
    EXPECT_TRUE(s.app.sink->events().empty());
}

// Without any account, the command replies null and contacts the site not at all.
TEST(EnsureSession, NoAccountRepliesNullWithoutRequests) {
    SessionSite site;
    TestApp app(site.site.origin());
    auto reply = ipc::account_refresh(*app.state);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->is_null());
    EXPECT_TRUE(site.site.requests().empty());
}

// Calls `ensure_session` directly to check which account fields the profile overwrites and which
// it keeps.
TEST(EnsureSession, ProfileCopiedIntoTheAccount) {
    SessionSite site;
    site.on_profile = [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, 200,
                   profile_json("Alex", R"(,"has_game_pass":false,"skin":{"url":"https://t/s.png","model":"SLIM"})"));
    };
    TestApp app(site.site.origin());
    Account account = sample_account(now_s + 9999);
    account.discord_id = "42";
    account.discord_avatar = "hash";
    account.can_change_username_once = true;
    account.role = "ADMIN";
    auto updated = ensure_session(*app.state->http, account, fixed_clock());
    ASSERT_FALSE(updated); // duplicate key "has_game_pass" in that reply
    EXPECT_EQ(updated.error().kind(), LauncherError::Kind::Json);

    // A valid reply: a hyphen-less uuid, a null `discord`, no `can_change_username_once`, and an
    // unknown top-level `extra` key that is ignored.
    site.on_profile = [](const httplib::Request&, httplib::Response& res) {
        reply_json(res, 200,
                   R"({"profile":{"uuid":"7c9e6679742540de944be07fc1f90ae7","username":"Alex",)"
                   R"("has_game_pass":false,"can_join":false,"discord":null,)"
                   R"("skin":{"url":"https://t/s.png","model":"SLIM"}},"extra":1})");
    };
    Account again = sample_account(now_s + 9999);
    again.discord_id = "42";
    again.can_change_username_once = true;
    again.role = "ADMIN";
    ASSERT_TRUE(ensure_session(*app.state->http, again, fixed_clock()));
    EXPECT_EQ(again.username, "Alex");
    // A null `discord` clears the stored Discord id.
    EXPECT_FALSE(again.discord_id);
    // Absent from the profile, `can_change_username_once` is reset rather than kept.
    EXPECT_FALSE(again.can_change_username_once);
    EXPECT_EQ(again.can_join, false);
    // The profile has no role field, so the stored role survives.
    EXPECT_EQ(again.role, "ADMIN");
    EXPECT_EQ(again.active_skin_url, "https://t/s.png");
    EXPECT_EQ(again.active_skin_model, SkinModel::Slim);
    // The session records the base URL of the site it talked to.
    EXPECT_EQ(again.backend_base_url, site.site.origin());
    // With the Discord id cleared, the summary's `discordName` falls back to the username.
    EXPECT_EQ(json::to_compact(account_summary(again, account_access(again), "")["discordName"]), "\"Alex\"");
}

// A profile uuid is accepted in either case, with hyphens placed anywhere or omitted, as long as
// exactly 32 hex digits remain; 31 or 33 digits, a non-hex `g`, braces and the empty string are
// all refused with one backend error.
TEST(SessionRules, ProfileUuidForms) {
    const std::pair<std::string, bool> cases[] = {
        {"7C9E6679742540DE944BE07FC1F90AE7", true},
        {"7c9e6679-7425-40de-944b-e07fc1f90ae7", true},
        {"7-c-9-e-6-6-7-9-7-4-2-5-4-0-d-e-9-4-4-b-e-0-7-f-c-1-f-9-0-a-e-7", true},
        {"7c9e6679742540de944be07fc1f90ae", false},
        {"7c9e6679742540de944be07fc1f90ae70", false},
        {"7c9e6679742540de944be07fc1f90aeg", false},
        {"{7c9e6679-7425-40de-944b-e07fc1f90ae7}", false},
        {"", false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        auto uuid = parse_profile_uuid(text);
        EXPECT_EQ(uuid.has_value(), ok) << text;
        if (ok)
            EXPECT_EQ(uuid->simple(), "7c9e6679742540de944be07fc1f90ae7");
        else
            EXPECT_EQ(uuid.error(), LauncherError::backend("Invalid UUID received from the site."));
    }
}

// Only the word "slim", in any letter case and with no surrounding spaces, gives Slim; every other
// word, including "wide" and the empty string, falls back to Classic.
TEST(SessionRules, SkinModelWords) {
    const std::pair<std::string, SkinModel> cases[] = {
        {"slim", SkinModel::Slim},     {"SLIM", SkinModel::Slim},       {"sLiM", SkinModel::Slim},
        {"slim ", SkinModel::Classic}, {" slim", SkinModel::Classic},   {"", SkinModel::Classic},
        {"wide", SkinModel::Classic},  {"classic", SkinModel::Classic},
    };
    for (const auto& [word, model] : cases) {
        LauncherProfile profile;
        profile.skin = LauncherSkin{"u", word};
        EXPECT_EQ(profile_skin(profile).second, model) << '"' << word << '"';
    }
    // A profile without a skin yields neither a URL nor a model.
    EXPECT_EQ(profile_skin(LauncherProfile{}),
              std::make_pair(std::optional<std::string>{}, std::optional<SkinModel>{}));
}

// The expiry is `now_s + expires_in`, clamped at the int64 limits instead of wrapping.
TEST(SessionRules, TokenLifetimeSaturatesInsteadOfOverflowing) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    const std::pair<std::int64_t, std::int64_t> cases[] = {
        {3600, now_s + 3600}, {max, max}, {max - now_s, max}, {max - now_s + 1, max}, {min, now_s + min}, {-now_s, 0},
    };
    for (const auto& [expires_in, expected] : cases) {
        SCOPED_TRACE(expires_in);
        Account account = sample_account();
        apply_tokens(account, {"a", "r", "t", expires_in}, fixed_clock());
        EXPECT_EQ(account.web_token_expires_at, expected) << expires_in;
        EXPECT_EQ(account.web_token, "a");
        EXPECT_EQ(account.refresh_token, "r");
        EXPECT_EQ(account.token_type, "t");
    }
    // Both limits are checked directly: a step below min stays min, a step above max stays max.
    EXPECT_EQ(saturating_add(-1, min), min);
    EXPECT_EQ(saturating_add(1, max), max);
}

// A 307 or 308 from the refresh route points at another host; the request body holding the refresh
// token must not be sent there.
TEST(EnsureSession, ARefreshRedirectedToAnotherHostSendsItNothingAndFails) {
    TestSite elsewhere;
    // Accepts any POST so that a followed redirect would show up in `elsewhere.requests()`.
    elsewhere.post(".*", [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, "{}"); });
    elsewhere.start();
    for (int status : {307, 308}) {
        SCOPED_TRACE(status);
        SessionApp s(sample_account(0));
        s.site.on_refresh = [&](const httplib::Request&, httplib::Response& res) {
            res.status = status;
            res.set_header("Location", elsewhere.origin() + "/collect");
        };
        auto reply = ipc::account_refresh(*s.app.state);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind(), LauncherError::Kind::Network) << reply.error().display();
        // A transport failure is a Network error, not a rejection, so the account file stays.
        EXPECT_TRUE(elsewhere.requests().empty()) << "the refresh token went to another host";
        EXPECT_TRUE(stdfs::exists(s.app.account_path())) << "a failed request is no rejected session";
    }
}
