/*
 * Tests obtaining a game session with the stored account's web token against a local site that
 * answers the session endpoint from a scripted list. obtain builds a fresh app per call, runs
 * obtain_game_session with a fixed clock, and returns the status, the account as changed, and the
 * requests the site saw. The cases cover the request's shape, one refresh-and-retry on a first
 * 401, the check that the session belongs to the account's own profile, and the reply shapes
 * rejected as JSON errors.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "auth/game_session.hpp"
#include "support.hpp"

using namespace velmora;
using namespace velmora::auth;
using namespace velmora::auth::testing;

namespace {

// A well-formed session reply for the given profile id and name; the unknown extra field must be
// accepted.
std::string session_json(const std::string& id = "7c9e6679-7425-40de-944b-e07fc1f90ae7",
                         const std::string& name = "Steve") {
    return R"({"access_token":"game-access","client_token":"game-client","expires_in":86400,)"
           R"("selected_profile":{"id":")" +
           id + R"(","name":")" + name + R"(","properties":[]},"extra":1})";
}

// The site's game-session endpoint answers from a list of (status, body), one per request, the last one repeated.
struct SessionSite {
    // One site per case, since sessions and refreshes count from zero for that case alone.
    TestSite site;
    std::vector<std::pair<int, std::string>> replies;
    std::atomic<std::size_t> sessions{0};
    std::atomic<int> refreshes{0};
    // Every refresh gets the same pair, w1 and r1.
    std::string refresh_reply = tokens_json("w1", "r1");

    explicit SessionSite(std::vector<std::pair<int, std::string>> answers) : replies(std::move(answers)) {
        site.post("/api/v1/launcher/game-session", [this](const httplib::Request&, httplib::Response& res) {
            // The post-increment gives a 0-based index: the first request takes replies[0] and
            // every request past the end reuses the last entry.
            std::size_t n = sessions++;
            // An empty replies list would underflow this index, so every case gives at least one
            // entry.
            const auto& [status, body] = replies[std::min(n, replies.size() - 1)];
            reply_json(res, status, body);
        });
        site.post("/api/v1/launcher/token/refresh", [this](const httplib::Request&, httplib::Response& res) {
            ++refreshes;
            reply_json(res, 200, refresh_reply);
        });
        site.start();
    }
};

// The account is returned by value after the call, so tests see the tokens obtain_game_session
// wrote into it.
struct Obtained {
    Status status;
    Account account;
    std::vector<Recorded> requests;
};

// By default the web token lasts an hour past the fixed clock, so nothing forces a refresh before
// the first request.
Obtained obtain(SessionSite& s, Account account = sample_account(now_s + 3600)) {
    TestApp app(s.site.origin());
    auto status = obtain_game_session(*app.state->http, account, fixed_clock());
    return {status, account, s.site.requests()};
}

} // namespace

// The request carries only the bearer, with an empty body and no Content-Type, and the web token
// is left as it was.
TEST(GameSession, RequestIsABodilessPostWithTheBearerAndFillsTheGameTokens) {
    SessionSite s({{200, session_json()}});
    auto r = obtain(s);
    ASSERT_TRUE(r.status) << r.status.error().display();
    ASSERT_EQ(r.requests.size(), 1u);
    EXPECT_EQ(r.requests[0].method, "POST");
    EXPECT_EQ(r.requests[0].path, "/api/v1/launcher/game-session");
    EXPECT_EQ(r.requests[0].get("Authorization"), "Bearer w0");
    EXPECT_EQ(r.requests[0].body, "");
    EXPECT_FALSE(r.requests[0].has("Content-Type"));
    EXPECT_EQ(r.account.access_token, "game-access");
    EXPECT_EQ(r.account.client_token, "game-client");
    EXPECT_EQ(r.account.web_token, "w0");
}

TEST(GameSession, UnauthorizedFirstReplyRefreshesOnceAndRetries) {
    const std::string unauthorized = R"({"message":"Unauthenticated."})";
    struct Case {
        const char* name;
        std::vector<std::pair<int, std::string>> replies;
        std::string refresh_token;
        int refreshes;
        std::size_t sessions;
        std::optional<std::string> error;
    };
    // Only 401 triggers the refresh; a blank refresh token ends the session without calling the
    // site, while 403 and 500 fail at once with the site's message.
    const Case cases[] = {
        {"second request succeeds", {{401, unauthorized}, {200, session_json()}}, "r0", 1, 2, std::nullopt},
        {"second 401 fails with its own text",
         {{401, unauthorized}, {401, R"({"message":"Still not you."})"}},
         "r0",
         1,
         2,
         "Still not you."},
        {"blank refresh token ends the session",
         {{401, unauthorized}},
         " ",
         0,
         1,
         "Launcher device session has ended. Sign in again."},
        {"forbidden is not retried", {{403, R"({"message":"Banned."})"}}, "r0", 0, 1, "Banned."},
        {"server error is not retried", {{500, R"({"error":"boom"})"}}, "r0", 0, 1, "boom"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionSite s(c.replies);
        Account account = sample_account(now_s + 3600);
        // Replaced per case; a single space counts as blank.
        account.refresh_token = c.refresh_token;
        auto r = obtain(s, account);
        EXPECT_EQ(s.refreshes.load(), c.refreshes);
        EXPECT_EQ(s.sessions.load(), c.sessions);
        if (c.error) {
            ASSERT_FALSE(r.status);
            EXPECT_EQ(r.status.error().display(), *c.error);
            EXPECT_EQ(r.account.access_token, "");
        } else {
            ASSERT_TRUE(r.status) << r.status.error().display();
            EXPECT_EQ(r.requests.back().get("Authorization"), "Bearer w1");
            EXPECT_EQ(r.account.access_token, "game-access");
        }
        // After a refresh the account holds w1 and r1 with the lifetime taken from the fixed
        // clock, whether the retry succeeded or not.
        if (c.refreshes == 1) {
            // The refreshed launcher tokens stay in the account, whatever the retry gave.
            EXPECT_EQ(r.account.web_token, "w1");
            EXPECT_EQ(r.account.refresh_token, "r1");
            EXPECT_EQ(r.account.web_token_expires_at, now_s + 3600);
        }
    }
}

// Profile ids match across hyphenated and plain forms and across letter case, while names must
// match exactly, including case.
TEST(GameSession, SessionMustBeForTheAccountsOwnProfile) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> error;
    };
    const Case cases[] = {
        {"hyphenated id", session_json("7c9e6679-7425-40de-944b-e07fc1f90ae7"), std::nullopt},
        {"plain upper-case id", session_json("7C9E6679742540DE944BE07FC1F90AE7"), std::nullopt},
        {"another id", session_json("00000000742540de944be07fc1f90ae7"),
         "The game session belongs to another profile."},
        {"name differs in case only", session_json("7c9e6679742540de944be07fc1f90ae7", "steve"),
         "The game session belongs to another profile."},
        {"id is not a UUID", session_json("not-a-uuid"), "Invalid UUID received from the site."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionSite s({{200, c.body}});
        auto r = obtain(s);
        if (c.error) {
            ASSERT_FALSE(r.status);
            EXPECT_EQ(r.status.error().display(), *c.error);
            EXPECT_EQ(r.account.access_token, "");
        } else {
            EXPECT_TRUE(r.status) << r.status.error().display();
        }
    }
}

// Empty, null, missing expires_in, fractional expires_in, missing name and a duplicated key all
// fail as Json errors rather than yielding a session.
TEST(GameSession, RepliesThatAreNotASessionAreJsonErrors) {
    const char* bodies[] = {
        "",
        "null",
        R"({"access_token":"a","client_token":"c","selected_profile":{"id":"x","name":"Steve"}})",
        R"({"access_token":"a","client_token":"c","expires_in":1.5,"selected_profile":{"id":"x","name":"Steve"}})",
        R"({"access_token":"a","client_token":"c","expires_in":1,"selected_profile":{"id":"x"}})",
        R"({"access_token":"a","access_token":"b","client_token":"c","expires_in":1,)"
        R"("selected_profile":{"id":"x","name":"Steve"}})",
    };
    for (const char* body : bodies) {
        SCOPED_TRACE(body);
        SessionSite s({{200, body}});
        auto r = obtain(s);
        ASSERT_FALSE(r.status);
        EXPECT_EQ(r.status.error().kind(), LauncherError::Kind::Json) << r.status.error().display();
    }
}
