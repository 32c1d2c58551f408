/*
 * Exercises the device-code sign-in against a local site whose device, token and profile endpoints
 * each test scripts. SignInSite serves those endpoints and records each poll's time on the run's
 * fake clock. SignInRun wires a SignInEnvironment whose clock and sleep read and advance that same
 * FakeTime, so pauses cost no real time and their lengths can be checked exactly. The tests cover
 * the trust check on the confirmation address, the poll's pacing and deadline, the outcomes of
 * each token reply, cancellation by sign-out or a newer sign-in, and what ends up stored.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "auth/account_json.hpp"
#include "auth/account_store.hpp"
#include "auth/device_sign_in.hpp"
#include "common/processes.hpp"
#include "support.hpp"

using namespace velmora;
using namespace velmora::auth;
using namespace velmora::auth::testing;
using namespace std::chrono_literals;

namespace {

using steady = std::chrono::steady_clock;

// Exact user-facing texts that several tests compare whole errors against.
const std::string untrusted = "The device authorization URL is not a trusted Thornvale HTTPS URL.";
const std::string changed = "The account changed. Retry with the current account.";
const std::string expired = "The launcher connection code expired. Try again.";

// A monotonic clock that only moves when the sign-in sleeps.
struct FakeTime {
    // Guards now and sleeps, which the token handler on the server thread reads while the
    // sign-in's sleep writes them.
    mutable std::mutex mutex;
    steady::time_point now = steady::time_point(1000h);
    std::vector<steady::duration> sleeps;

    // Elapsed fake time from the fixed starting point of 1000 h, so poll times read as 0 s, 1 s
    // and so on.
    steady::duration since_start() const {
        std::lock_guard lock(mutex);
        return now - steady::time_point(1000h);
    }
};

// The site's side of a sign-in: the device reply comes from device_reply, and the token and
// profile replies come from the hooks or, when a hook is empty, from canned success bodies.
struct SignInSite {
    TestSite site;
    std::string device_reply;
    std::function<void(int attempt, httplib::Response&)> on_token;
    std::function<void(httplib::Response&)> on_profile;
    // Counts every token request across all runs sharing this site, so tests that reuse one site
    // compare differences.
    std::atomic<int> token_requests{0};
    std::mutex mutex;
    // Fake-clock time of each token request, filled only while time points at a run's FakeTime.
    std::vector<steady::duration> poll_times;
    // Set by SignInRun's constructor; a test that swaps in the real sleep resets it to null so no
    // poll time is taken from a clock that no longer moves.
    FakeTime* time = nullptr;

    // An interval of 0 still gives 1 s pauses in the polling tests, as
    // PollsUntilGrantedAndStoresTheNewAccount expects.
    explicit SignInSite(std::string confirm_path = "/launcher/connect?code=ABCD", std::uint64_t expires_in = 600,
                        std::uint64_t interval = 0) {
        site.post("/api/v1/launcher/device",
                  [this](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, device_reply); });
        site.post("/api/v1/launcher/device/token", [this](const httplib::Request&, httplib::Response& res) {
            // The pre-increment makes attempt 1-based, which the on_token hooks switch on.
            int attempt = ++token_requests;
            if (time) {
                std::lock_guard lock(mutex);
                poll_times.push_back(time->since_start());
            }
            if (on_token)
                return on_token(attempt, res);
            reply_json(res, 200, tokens_json("w1", "r1", 3600));
        });
        site.get("/api/v1/launcher/profile", [this](const httplib::Request&, httplib::Response& res) {
            if (on_profile)
                return on_profile(res);
            reply_json(res, 200, profile_json());
        });
        site.start();
        // Runs after start() because the confirmation address needs the site's origin, which
        // includes the port it bound.
        set_device(site.origin() + confirm_path, expires_in, interval);
    }

    // Rebuilds the device reply; verification_uri always points at this site, while
    // verification_uri_complete is the address under test for the trust check and the browser.
    void set_device(const std::string& confirm, std::uint64_t expires_in = 600, std::uint64_t interval = 0) {
        device_reply = R"({"device_code":"dev-1","user_code":"ABCD-EFGH","verification_uri":")" + site.origin() +
                       R"(/launcher/connect","verification_uri_complete":")" + confirm + R"(","expires_in":)" +
                       std::to_string(expires_in) + R"(,"interval":)" + std::to_string(interval) + "}";
    }
};

// One sign-in attempt against a SignInSite; construct a fresh run per case so the opener, events
// and fake time start empty.
struct SignInRun {
    SignInSite& site;
    TestApp app;
    FakeTime time;
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    // Succeeds by default; a test replaces it before run() to make the keyring unavailable.
    std::function<Status()> secret_store = [] { return Status{}; };

    // Points the site at this run's clock, so a later SignInRun on the same site takes over the
    // poll recording.
    explicit SignInRun(SignInSite& s) : site(s), app(s.site.origin()) {
        site.time = &time;
        // Fixed wall clock at 1'700'000'000 s, so a 3600 s token lifetime is stored as
        // 1'700'003'600.
        app.state->clock =
            Clock{[] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)); }};
    }

    // The sleep records the requested length and advances now by exactly that much without
    // waiting, and ignores the Stop, so only the poll's own checks can end the wait.
    SignInEnvironment env() {
        return {opener,
                [this] {
                    std::lock_guard lock(time.mutex);
                    return time.now;
                },
                [this](steady::duration d, const Stop&) {
                    std::lock_guard lock(time.mutex);
                    time.sleeps.push_back(d);
                    time.now += d;
                },
                [] { return std::optional<std::string>("testhost"); }, secret_store};
    }

    // Builds the sign-in context from the app state on each call, so changes the test makes to the
    // state before run() are seen.
    Result<json::Value> run() { return sign_in(ipc::sign_in_context(*app.state), env()); }
};

// Replies with an OAuth-style body whose only field is the error code, for example
// {"error":"slow_down"}.
void reply_error(httplib::Response& res, int status, const std::string& code) {
    reply_json(res, status, R"({"error":")" + code + "\"}");
}

} // namespace

// Trace: poll at 0 s gets pending, the 1 s pause leads to a poll at 1 s that gets slow_down, the
// pause grows by 5 s to 6 s, and the poll at 7 s gets the tokens.
TEST(DeviceSignIn, PollsUntilGrantedAndStoresTheNewAccount) {
    SignInSite site;
    SignInRun run(site);
    // An upper-case scheme is still accepted, and the opened address comes back in lower case,
    // matching the site's origin.
    site.set_device("HTTPS://127.0.0.1:" + std::to_string(site.site.port()) + "/launcher/connect?code=ABCD");
    site.on_token = [](int attempt, httplib::Response& res) {
        if (attempt == 1)
            return reply_error(res, 400, "authorization_pending");
        if (attempt == 2)
            return reply_error(res, 429, "slow_down");
        reply_json(res, 200, tokens_json("w1", "r1", 3600));
    };
    LogCapture logs;
    auto reply = run.run();
    ASSERT_TRUE(reply) << reply.error().display();

    auto requests = site.site.requests();
    // Device request, three token polls and the profile read; only the profile read carries the
    // new web token.
    ASSERT_EQ(requests.size(), 5u);
    EXPECT_EQ(requests[0].body, R"({"device_name":"Velmora on testhost"})");
    EXPECT_FALSE(requests[0].has("Authorization"));
    EXPECT_EQ(requests[1].body, R"({"device_code":"dev-1"})");
    EXPECT_FALSE(requests[1].has("Authorization"));
    EXPECT_EQ(requests[4].get("Authorization"), "Bearer w1");

    EXPECT_EQ(run.opener->opened(), std::vector<std::string>{site.site.origin() + "/launcher/connect?code=ABCD"});
    EXPECT_EQ(site.poll_times, (std::vector<steady::duration>{0s, 1s, 7s}));
    EXPECT_EQ(run.time.sleeps, (std::vector<steady::duration>{1s, 6s}));

    auto events = run.app.sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "account://device-auth");
    EXPECT_EQ(json::to_compact(events[0].second), R"({"userCode":"ABCD-EFGH","expiresIn":600})");
    EXPECT_EQ(events[1].first, "account://changed");
    EXPECT_EQ(events[1].second, *reply);
    EXPECT_NE(logs.text().find("INFO velmora_lib::ipc::commands: launcher device connection started"),
              std::string::npos);

    auto stored = load_account(run.app.state->paths);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->identifier.version(), 4);
    EXPECT_EQ(stored->web_token, "w1");
    EXPECT_EQ(stored->refresh_token, "r1");
    // 1'700'000'000 from the fixed wall clock plus the 3600 s lifetime from the token reply.
    EXPECT_EQ(stored->web_token_expires_at, 1'700'003'600);
    EXPECT_EQ(stored->user_id, "");
    EXPECT_EQ(stored->role, std::nullopt);
    EXPECT_EQ(stored->status, "ACTIVE");
    EXPECT_EQ(json::to_compact(servers_to_json(stored->servers)),
              R"([{"slug":"main","title":"Thornvale","address":"play.example.test","primary":true}])");
    EXPECT_EQ(stored->backend_base_url, site.site.origin());
    EXPECT_EQ(run.app.state->account_snapshot().first, 2u);
    EXPECT_EQ((*reply)["access"], "allowed");
}

// Runs twice, with and without servers on the prior account, to check which server list survives.
TEST(DeviceSignIn, PriorAccountCarriesIdentityAndServers) {
    for (bool prior_servers : {true, false}) {
        SCOPED_TRACE(prior_servers ? "prior servers" : "no prior servers");
        SignInSite site;
        SignInRun run(site);
        Account prior = sample_account();
        prior.user_id = "user-7";
        prior.role = "ADMIN";
        prior.servers = {};
        if (prior_servers)
            prior.servers = {{"eu", "Europe", "eu.example.test:25570", false}};
        run.app.put_account(prior);
        ASSERT_TRUE(run.run());
        auto stored = *run.app.state->account_snapshot().second;
        EXPECT_EQ(stored.identifier, prior.identifier);
        EXPECT_EQ(stored.user_id, "user-7");
        // The prior role is not kept even though the prior identifier and user id are.
        EXPECT_EQ(stored.role, std::nullopt);
        // A non-empty prior list wins; an empty one falls back to the profile's main server.
        EXPECT_EQ(stored.servers.at(0).slug, prior_servers ? "eu" : "main");
    }
}

// One site is shared by every case, so the final token_requests check covers them all at once.
TEST(DeviceSignIn, UntrustedConfirmationAddressesOpenNothing) {
    SignInSite site;
    const std::string origin = site.site.origin();
    const std::string other_port = "https://127.0.0.1:" + std::to_string(site.site.port() + 1);
    // Each address differs from the trusted one by one detail: scheme, host spelling, port, user
    // info, a trailing slash, an empty or filled fragment, path case, or not being a URL at all.
    const std::vector<std::string> cases = {
        "http://127.0.0.1:" + std::to_string(site.site.port()) + "/launcher/connect",
        "https://localhost:" + std::to_string(site.site.port()) + "/launcher/connect",
        other_port + "/launcher/connect",
        "https://user@127.0.0.1:" + std::to_string(site.site.port()) + "/launcher/connect",
        "https://:pw@127.0.0.1:" + std::to_string(site.site.port()) + "/launcher/connect",
        origin + "/launcher/connect/",
        origin + "/launcher/connect#",
        origin + "/launcher/connect?code=1#frag",
        origin + "/launcher/Connect",
        "not a url",
    };
    for (const auto& address : cases) {
        SCOPED_TRACE(address);
        SignInRun run(site);
        site.set_device(address);
        auto reply = run.run();
        ASSERT_FALSE(reply) << address;
        EXPECT_EQ(reply.error(), LauncherError::auth(untrusted)) << address;
        EXPECT_TRUE(run.opener->opened().empty());
        EXPECT_TRUE(run.app.sink->events().empty());
    }
    // A rejected address ends the sign-in before any poll starts.
    EXPECT_EQ(site.token_requests, 0);
}

// Pairs each address with its normalised trusted form, or nullopt when rejected: host case and
// default port 443 are normalised, an empty port or empty user info is dropped, and any other
// port, path, host suffix, credentials or missing scheme is refused.
TEST(DeviceSignIn, TrustCheckRules) {
    const std::string base = "https://site.example.test";
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"https://site.example.test/launcher/connect", "https://site.example.test/launcher/connect"},
        {"https://SITE.example.test:443/launcher/connect?a=1&b", "https://site.example.test/launcher/connect?a=1&b"},
        {"https://site.example.test:/launcher/connect", "https://site.example.test/launcher/connect"},
        {"https://@site.example.test/launcher/connect", "https://site.example.test/launcher/connect"},
        {"https://site.example.test:8443/launcher/connect", std::nullopt},
        {"https://site.example.test/launcher/connect/x", std::nullopt},
        {"https://site.example.test.evil/launcher/connect", std::nullopt},
        {"https://u:p@site.example.test/launcher/connect", std::nullopt},
        {"//site.example.test/launcher/connect", std::nullopt},
    };
    for (const auto& [address, expected] : cases)
        EXPECT_EQ(trusted_confirmation_url(base, address), expected) << address;
    EXPECT_EQ(trusted_confirmation_url("http://site.example.test", "https://site.example.test/launcher/connect"),
              std::nullopt);
    // IPv6 hosts are compared as written, so an equivalent but differently spelled address is
    // refused.
    EXPECT_EQ(trusted_confirmation_url("https://[::1]:8443", "https://[0:0::1]:8443/launcher/connect"), std::nullopt);
    EXPECT_EQ(trusted_confirmation_url("https://[::1]:8443", "https://[::1]:8443/launcher/connect"),
              "https://[::1]:8443/launcher/connect");
    EXPECT_EQ(trusted_confirmation_url("https://site.example.test:443", "https://site.example.test/launcher/connect"),
              "https://site.example.test/launcher/connect");
}

// Both ways of moving the account on during the first poll must stop the sign-in with the changed
// message after that single request.
TEST(DeviceSignIn, SignOutOrANewerSignInEndsThePoll) {
    for (bool newer_sign_in : {false, true}) {
        SCOPED_TRACE(newer_sign_in ? "newer sign-in" : "sign-out");
        SignInSite site;
        SignInRun run(site);
        site.on_token = [&](int, httplib::Response& res) {
            if (newer_sign_in) {
                ++run.app.state->account().lock()->sign_in_generation;
            } else {
                EXPECT_TRUE(sign_out(run.app.accounts(), run.app.state->cancel_requested));
            }
            reply_error(res, 400, "authorization_pending");
        };
        auto reply = run.run();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), LauncherError::auth(changed));
        // The check happens right after the poll's reply, before any pause or second request.
        EXPECT_EQ(site.token_requests, 1);
    }
}

// With the real pause: a sign-out or the launcher's exit during a long pause between polls ends the sign-in at once,
// not after the site's interval.
TEST(DeviceSignIn, ASignOutOrTheExitWakesTheRealPauseBetweenPolls) {
    enum class Wake { SignOut, Exit };
    for (Wake wake : {Wake::SignOut, Wake::Exit}) {
        SCOPED_TRACE(wake == Wake::SignOut ? "sign-out" : "exit");
        SignInSite site("/launcher/connect?code=ABCD", 600, 120);
        SignInRun run(site);
        // The site keeps no poll times here, because the real sleep leaves the fake clock still.
        site.time = nullptr;
        site.on_token = [&](int, httplib::Response& res) { reply_error(res, 400, "authorization_pending"); };
        // Starts from the real environment, with its real clock and blocking sleep, and swaps out
        // only the parts that would reach outside the test.
        SignInEnvironment env = default_sign_in_environment();
        env.opener = run.opener;
        env.host_name = [] { return std::optional<std::string>("testhost"); };
        env.secret_store = [] { return Status{}; };
        // The real pause, which tells the test which thread is about to take it.
        std::promise<pid_t> pausing;
        // Publishes the sleeping thread's id only on the pause after the first poll, so the test
        // knows which thread to watch.
        env.sleep = [&, real = env.sleep](steady::duration length, const Stop& wake) {
            if (site.token_requests == 1)
                pausing.set_value(::gettid());
            real(length, wake);
        };
        auto signing_in =
            std::async(std::launch::async, [&] { return sign_in(ipc::sign_in_context(*run.app.state), env); });
        // Woken only once it sleeps: a wake that came before the pause began is seen without any wake-up at all.
        ASSERT_TRUE(velmora::testing::blocked_in_poll(pausing.get_future().get(), 60s))
            << "the sign-in never began its pause";
        // A sign-out moves the account on, while close_all ends the app's HTTP side, which the
        // sign-in reports as the launcher closing.
        if (wake == Wake::SignOut)
            EXPECT_TRUE(sign_out(run.app.accounts(), run.app.state->cancel_requested));
        else
            run.app.state->http->close_all();
        // Far below the 120 s pause: this bound only ends the wait on a sign-in that sleeps on.
        ASSERT_EQ(signing_in.wait_for(60s), std::future_status::ready);
        auto reply = signing_in.get();
        ASSERT_FALSE(reply);
        if (wake == Wake::SignOut)
            EXPECT_EQ(reply.error(), LauncherError::auth(changed));
        else
            EXPECT_EQ(reply.error().message(), "the launcher is closing");
        // The wake must end the pause without starting another poll.
        EXPECT_EQ(site.token_requests, 1) << "no poll after the wake";
    }
}

// A sign-out while the profile is read, after the tokens were granted, must drop the result and
// leave no account file.
TEST(DeviceSignIn, MovedCounterAfterTheGrantStoresNothing) {
    SignInSite site;
    SignInRun run(site);
    site.on_profile = [&](httplib::Response& res) {
        EXPECT_TRUE(sign_out(run.app.accounts(), run.app.state->cancel_requested));
        reply_json(res, 200, profile_json());
    };
    auto reply = run.run();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), LauncherError::auth("This sign-in was cancelled or replaced."));
    EXPECT_FALSE(stdfs::exists(run.app.account_path()));
}

// Each case answers the first token request and expects the poll to end right there: only pending
// and slow_down keep polling, error codes match case-sensitively, and expired_token counts as
// expiry only with status 400.
TEST(DeviceSignIn, OutcomesOfTheTokenRequest) {
    struct Case {
        int status;
        std::string body;
        std::string display;
        LauncherError::Kind kind;
    };
    const std::vector<Case> cases = {
        {400, R"({"error":"expired_token"})", expired, LauncherError::Kind::Auth},
        {401, R"({"error":"invalid_token"})", expired, LauncherError::Kind::Auth},
        {403, R"({"error":"access_denied"})", "The launcher connection was declined on the site.",
         LauncherError::Kind::Auth},
        {400, R"({"error":"Authorization_pending"})", "Authorization_pending", LauncherError::Kind::BackendStatus},
        {401, R"({"error":"expired_token"})", "expired_token", LauncherError::Kind::BackendStatus},
        {429, R"({"error":"busy"})", "busy", LauncherError::Kind::BackendStatus},
        {500, "", "Backend request failed with HTTP 500.", LauncherError::Kind::BackendStatus},
        {200, R"({"access_token":"a"})", "json: missing field `refresh_token`", LauncherError::Kind::Json},
    };
    // Shared site, so each case measures its own token requests as a difference from before.
    SignInSite site;
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.status << " " << c.body);
        SignInRun run(site);
        int before = site.token_requests;
        site.on_token = [&](int, httplib::Response& res) { reply_json(res, c.status, c.body); };
        auto reply = run.run();
        ASSERT_FALSE(reply) << c.body;
        EXPECT_EQ(reply.error().display(), c.display) << c.body;
        EXPECT_EQ(reply.error().kind(), c.kind) << c.body;
        EXPECT_EQ(site.token_requests - before, 1) << c.body;
        EXPECT_FALSE(stdfs::exists(run.app.account_path()));
    }
}

// Each block fixes expires_in and interval through the site's device reply and checks the pauses
// the fake clock recorded.
TEST(DeviceSignIn, DeadlineEndsThePoll) {
    // expires_in 0: the event and the browser, then the expiry without a token request.
    {
        // Deadline at 0 s: the user code is still shown and the browser opened once, but no poll
        // is made.
        SignInSite site("/launcher/connect", 0, 5);
        SignInRun run(site);
        auto reply = run.run();
        EXPECT_EQ(reply.error(), LauncherError::auth(expired));
        EXPECT_EQ(run.opener->opened().size(), 1u);
        EXPECT_EQ(run.app.sink->payloads("account://device-auth").size(), 1u);
        EXPECT_EQ(site.token_requests, 0);
    }
    // A pause that would end past the deadline leads to the expiry without another request.
    {
        // Deadline 3 s, interval 5 s: after the poll at 0 s the pause is cut to the 3 s left, and
        // the sign-in expires without polling again.
        SignInSite site("/launcher/connect", 3, 5);
        SignInRun run(site);
        site.on_token = [](int, httplib::Response& res) { reply_error(res, 400, "authorization_pending"); };
        auto reply = run.run();
        EXPECT_EQ(reply.error(), LauncherError::auth(expired));
        EXPECT_EQ(site.token_requests, 1);
        EXPECT_EQ(run.time.sleeps, (std::vector<steady::duration>{3s}));
    }
    // A pause that ends before the deadline is a whole interval and another request follows, also when part of a
    // second already went by in the request.
    {
        // Deadline 6 s, interval 5 s: the first poll takes 500 ms, the full 5 s pause ends at 5.5
        // s, the second poll follows, and the last 500 ms pause runs up to the deadline.
        SignInSite site("/launcher/connect", 6, 5);
        SignInRun run(site);
        site.on_token = [&run](int attempt, httplib::Response& res) {
            if (attempt == 1) {
                std::lock_guard lock(run.time.mutex);
                run.time.now += 500ms;
            }
            reply_error(res, 400, "authorization_pending");
        };
        auto reply = run.run();
        EXPECT_EQ(reply.error(), LauncherError::auth(expired));
        EXPECT_EQ(site.token_requests, 2);
        EXPECT_EQ(run.time.sleeps, (std::vector<steady::duration>{5s, 500ms}));
    }
    // Lifetimes near the integer limit neither overflow nor wrap into the past.
    {
        // The largest unsigned lifetime for the code and the largest signed token lifetime must
        // still let the sign-in finish.
        SignInSite site("/launcher/connect", std::numeric_limits<std::uint64_t>::max(), 1);
        SignInRun run(site);
        site.on_token = [](int attempt, httplib::Response& res) {
            if (attempt == 1)
                return reply_error(res, 400, "authorization_pending");
            reply_json(res, 200, tokens_json("w1", "r1", std::numeric_limits<long long>::max()));
        };
        auto reply = run.run();
        ASSERT_TRUE(reply) << reply.error().display();
        EXPECT_EQ(run.time.sleeps, (std::vector<steady::duration>{1s}));
        // Fixed start time plus the largest token lifetime saturates at the int64 maximum instead
        // of wrapping negative.
        EXPECT_EQ(run.app.state->account_snapshot().second->web_token_expires_at,
                  std::numeric_limits<std::int64_t>::max());
    }
    // An interval near the limit, grown by a slow_down, waits out the (saturated) deadline instead of wrapping.
    {
        // Interval 2 below the maximum, grown by slow_down, cannot be added without overflow, so
        // the single pause runs to the saturated deadline.
        SignInSite site("/launcher/connect", std::numeric_limits<std::uint64_t>::max(),
                        std::numeric_limits<std::uint64_t>::max() - 2);
        SignInRun run(site);
        site.on_token = [](int, httplib::Response& res) { reply_error(res, 429, "slow_down"); };
        auto reply = run.run();
        EXPECT_EQ(reply.error(), LauncherError::auth(expired));
        EXPECT_EQ(site.token_requests, 1);
        ASSERT_EQ(run.time.sleeps.size(), 1u);
        // Only shows the pause did not wrap to a short value.
        EXPECT_GT(run.time.sleeps[0], 100'000h);
    }
}

// A browser that cannot open the address stops the sign-in before polling, and a failing save
// leaves the prior account and generation in place with no changed event.
TEST(DeviceSignIn, BrowserAndSaveFailures) {
    {
        SignInSite site;
        SignInRun run(site);
        // Error number 2 appears in the expected text as No such file or directory, after the
        // host.
        run.opener->failure = LauncherError::io(2);
        auto reply = run.run();
        EXPECT_EQ(reply.error(),
                  LauncherError::auth("Could not open 127.0.0.1: No such file or directory (os error 2)"));
        EXPECT_EQ(site.token_requests, 0);
    }
    {
        SignInSite site;
        SignInRun run(site);
        Account prior = sample_account();
        run.app.put_account(prior);
        // Creating a directory beneath the account path makes the account path itself a directory,
        // so writing the account file fails with an Io error.
        stdfs::create_directories(run.app.account_path() / "occupied");
        auto reply = run.run();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind(), LauncherError::Kind::Io);
        auto [generation, stored] = run.app.state->account_snapshot();
        EXPECT_EQ(stored, prior);
        EXPECT_EQ(generation, 2u);
        EXPECT_TRUE(run.app.sink->payloads("account://changed").empty());
    }
}

// The secret store is checked first, so a failure there sends no request, opens nothing and emits
// no event.
TEST(DeviceSignIn, AMissingOrLockedKeyringEndsTheSignInBeforeTheSiteIsAsked) {
    SignInSite site;
    SignInRun run(site);
    Account prior = sample_account();
    run.app.put_account(prior);
    ASSERT_TRUE(save_account(run.app.state->paths, prior));
    auto file_before = velmora::testing::read_text(run.app.account_path());
    // The store's own message is wrapped inside the auth error text the user sees.
    run.secret_store = [] { return Status(fail(LauncherError::io_message("Secret Service: no default collection"))); };
    auto reply = run.run();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), LauncherError::auth("The keyring that keeps the launcher's sign-in is not available "
                                                 "(Secret Service: no default collection). Start or unlock the "
                                                 "keyring (for example GNOME Keyring), then sign in again."));
    EXPECT_TRUE(site.site.requests().empty());
    EXPECT_TRUE(run.opener->opened().empty());
    EXPECT_TRUE(run.app.sink->events().empty());
    // Nothing moved: a sign-in that is polling meanwhile is not cancelled, the stored account stays.
    auto [generation, stored] = run.app.state->account_snapshot();
    // The generation counter is untouched, so a sign-in polling at the same time is not cancelled.
    EXPECT_EQ(generation, 0u);
    EXPECT_EQ(stored, prior);
    EXPECT_EQ(velmora::testing::read_text(run.app.account_path()), file_before);
}

// The host is used as is, surrounding spaces included, when it has visible text; empty,
// whitespace-only (an ideographic space counts), invalid UTF-8 or missing hosts give the plain
// name.
TEST(DeviceSignIn, DeviceNames) {
    const std::pair<std::optional<std::string>, std::string> cases[] = {
        {"box", "Velmora on box"}, {" box ", "Velmora on  box "},       {"", "Velmora"},
        {" \t\u3000", "Velmora"},  {std::string("bad\xFF"), "Velmora"}, {std::nullopt, "Velmora"},
    };
    for (const auto& [host, name] : cases)
        EXPECT_EQ(device_name(host), name) << ::testing::PrintToString(host);
}

// A second site stands in for the other host and records anything that reaches it.
TEST(DeviceSignIn, ATokenRequestRedirectedToAnotherHostSendsItNothingAndFails) {
    TestSite elsewhere;
    elsewhere.post(".*", [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, "{}"); });
    elsewhere.start();
    SignInSite site;
    SignInRun run(site);
    site.on_token = [&](int, httplib::Response& res) {
        // A 307 redirect would resend the POST body, which carries the device code, to the
        // Location host.
        res.status = 307;
        res.set_header("Location", elsewhere.origin() + "/collect");
    };
    auto reply = run.run();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().kind(), LauncherError::Kind::Network) << reply.error().display();
    EXPECT_EQ(site.token_requests.load(), 1);
    // The redirect must not be followed, so the other host never sees the request.
    EXPECT_TRUE(elsewhere.requests().empty()) << "the device code went to another host";
    EXPECT_FALSE(stdfs::exists(run.app.account_path()));
}
