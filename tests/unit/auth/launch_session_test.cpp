#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include "auth/account_store.hpp"
#include "common/launch_start.hpp"
#include "ipc/command_bodies.hpp"
#include "ipc/launch_pipeline.hpp"
#include "support.hpp"

using namespace velmora;
using namespace velmora::auth;
using namespace velmora::auth::testing;

namespace {

constexpr std::string_view kProfile = "/api/v1/launcher/profile";
constexpr std::string_view kGameSession = "/api/v1/launcher/game-session";

// The site as a launch's account steps meet it: a refresh retires the token it was given (a second use gets 401)
// and issues a pair the launcher believes lasts 10 s, so every account step refreshes first. One request is held
// back: it raises the launch's cancel flag as it arrives and answers only once the test lets it go.
struct RotatingSite {
    TestSite site;
    std::string held_path;
    int held_at = 1;                // the n-th request to held_path is held
    bool session_unauthorized_once; // the first game-session request gets 401
    StopSource* cancel = nullptr;

    std::mutex mutex;
    std::condition_variable let_go;
    bool released = false;
    std::set<std::string> retired;
    int issued = 0;
    int reused = 0;
    std::map<std::string, int> seen;

    RotatingSite(std::string_view held_request, int at, bool unauthorized_once)
        : held_path(held_request), held_at(at), session_unauthorized_once(unauthorized_once) {
        site.post("/api/v1/launcher/token/refresh", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex);
            auto given = json::parse_strict(req.body);
            const std::string token = given ? (*given)["refresh_token"].get<std::string>() : std::string();
            if (!retired.insert(token).second || token != "r" + std::to_string(issued)) {
                ++reused;
                return reply_json(res, 401, R"({"message":"The launcher session has ended."})");
            }
            ++issued;
            reply_json(res, 200, tokens_json("w" + std::to_string(issued), "r" + std::to_string(issued), 10));
        });
        site.get(std::string(kProfile), [this](const httplib::Request&, httplib::Response& res) {
            if (!held(kProfile))
                reply_json(res, 200, profile_json());
        });
        site.post(std::string(kGameSession), [this](const httplib::Request&, httplib::Response& res) {
            bool first = false;
            {
                std::lock_guard lock(mutex);
                first = seen[std::string(kGameSession)] == 0;
            }
            if (held(kGameSession))
                return;
            if (first && session_unauthorized_once)
                return reply_json(res, 401, R"({"message":"Unauthenticated."})");
            reply_json(res, 200,
                       R"({"access_token":"game-access","client_token":"game-client","expires_in":86400,)"
                       R"("selected_profile":{"id":"7c9e6679742540de944be07fc1f90ae7","name":"Steve"}})");
        });
        site.start();
    }

    ~RotatingSite() { release(); }

    // Counts the request; holds it (true) when it is the one to hold.
    bool held(std::string_view path) {
        std::unique_lock lock(mutex);
        if (++seen[std::string(path)] != held_at || path != held_path)
            return false;
        cancel->raise();
        let_go.wait_for(lock, std::chrono::seconds(30), [this] { return released; });
        return true;
    }

    void release() {
        std::lock_guard lock(mutex);
        released = true;
        let_go.notify_all();
    }
};

} // namespace

TEST(LaunchSession, ACancelDuringTheAccountStepsKeepsEveryTokenPairTheSiteIssued) {
    struct Case {
        const char* name;
        std::string_view held;
        int held_at;
        bool unauthorized_once;
        bool game_phase;
        int refreshes; // pairs issued before the cut
    };
    const Case cases[] = {
        {"profile read after the first refresh", kProfile, 1, false, false, 1},
        {"game session after the second section's refresh", kGameSession, 1, false, true, 2},
        {"game session retried after a 401 and a third refresh", kGameSession, 2, true, true, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RotatingSite site(c.held, c.held_at, c.unauthorized_once);
        TestApp app(site.site.origin());
        app.state->clock = fixed_clock();
        site.cancel = &app.state->cancel_requested;
        Account account = sample_account(now_s + 10);
        ASSERT_TRUE(save_account(app.state->paths, account));
        app.put_account(account, 1);

        // The account phase, and for the game session the game phase right after it.
        std::vector<ipc::LaunchPhaseStep> phases = ipc::launch_phases();
        std::vector<ipc::LaunchPhaseStep> run{phases.front()};
        if (c.game_phase)
            run.push_back(phases.back());
        auto reply = velmora::testing::start_launch_with(*app.state, [&](ipc::AppState& a) -> ipc::Reply {
            VELMORA_TRY_VOID(ipc::run_launch_phases(a, run));
            return json::Value(nullptr);
        });
        site.release();
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), LauncherError::cancelled());

        // The last pair the site issued is the stored one, in the slot and in the file.
        const std::string last = "r" + std::to_string(c.refreshes);
        EXPECT_EQ(site.issued, c.refreshes);
        EXPECT_EQ(app.state->account_snapshot().second->refresh_token, last);
        EXPECT_EQ(load_account(app.state->paths)->refresh_token, last);

        // So the next refresh is accepted and the player stays signed in.
        auto refreshed = ipc::account_refresh(*app.state);
        ASSERT_TRUE(refreshed) << refreshed.error().display();
        EXPECT_NE(*refreshed, nullptr);
        EXPECT_TRUE(stdfs::exists(app.account_path()));
        EXPECT_EQ(site.reused, 0);
    }
}

TEST(LaunchSession, ARaisedCancelLetsTheRefreshThroughAndStopsTheNextRequest) {
    TestSite site;
    site.post("/api/v1/launcher/token/refresh",
              [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, tokens_json("w1", "r1")); });
    site.get("/api/v1/launcher/profile",
             [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, profile_json()); });
    site.start();
    TestApp app(site.origin());
    StopSource cancel(LauncherError::cancelled());
    cancel.raise();
    net::CancelScope scope(cancel);

    // The site retires the old refresh token as it reads the request: its answer must arrive.
    auto tokens = refresh_tokens(*app.state->http, "r0");
    ASSERT_TRUE(tokens) << tokens.error().display();
    EXPECT_EQ(tokens->refresh_token, "r1");

    std::vector<std::string> kept;
    Account account = sample_account(now_s + 10);
    auto session = ensure_session(*app.state->http, account, fixed_clock(), [&](const Account& renewed) -> Status {
        kept.push_back(renewed.refresh_token);
        return {};
    });
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(), LauncherError::cancelled());
    EXPECT_EQ(kept, std::vector<std::string>{"r1"});
    auto requests = site.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1].path, "/api/v1/launcher/token/refresh");
}
