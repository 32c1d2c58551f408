/*
 * Tests the launch pipeline: how access states map to refusals, which version ids are accepted,
 * the cancel checkpoint, and the order of progress events, steps, cancels and failures. PhaseRun
 * keeps the real phase list but swaps each step for one that writes "step <phase>" into a Timeline
 * and then runs a per-test act. The same Timeline receives every progress event the app emits, so
 * one ordered list holds both. That list is compared with kFullLaunch, or with a prefix of it
 * built by launch_until. Launches go through start_launch_with, so admission and failure reporting
 * run as in the real command, and each test checks that launch_running is cleared afterwards.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "common/launch_start.hpp"
#include "ipc/command_bodies.hpp"
#include "ipc/launch_pipeline.hpp"
#include "ipc_fixture.hpp"

using namespace velmora;
using velmora::auth::AccountAccess;

namespace {

// Progress events ("<phase> <key> [<args>]") and phase steps ("step <phase>") in the order they happened.
struct Timeline final : state::EventSink {
    std::vector<std::string> entries;

    bool emit(std::string_view event, const json::Value& payload) override {
        EXPECT_EQ(event, "launch://progress");
        std::string entry = payload["phase"].get<std::string>();
        if (!payload["messageKey"].is_null())
            entry += " " + payload["messageKey"].get<std::string>();
        if (!payload["messageArgs"].empty()) {
            entry += " [";
            for (std::size_t i = 0; i < payload["messageArgs"].size(); ++i)
                entry += (i ? ", " : "") + payload["messageArgs"][i].get<std::string>();
            entry += "]";
        }
        entries.push_back(std::move(entry));
        return true;
    }
};

// The whole timeline of a launch whose every phase succeeds.
const std::vector<std::string> kFullLaunch = {
    "checkingAccess ui.launch.feedback.checking_access",
    "step checkingAccess",
    "syncingRuntime ui.launch.feedback.preparing_minecraft",
    "step syncingRuntime",
    "syncingModpack ui.launch.feedback.updating_build",
    "step syncingModpack",
    "preparingMinecraft ui.launch.feedback.preparing_local",
    "step preparingMinecraft",
    "startingGame ui.launch.feedback.starting_game",
    "step startingGame",
    "running",
};

// kFullLaunch up to and including the step of `phase`, then `tail`.
std::vector<std::string> launch_until(std::string_view phase, std::vector<std::string> tail) {
    // For "syncingModpack" the step entry is the sixth of kFullLaunch, so out holds the first six
    // entries and then the tail.
    auto step = std::find(kFullLaunch.begin(), kFullLaunch.end(), "step " + std::string(phase));
    EXPECT_NE(step, kFullLaunch.end()) << phase;
    // An unknown phase has already failed the test above; it then falls back to the whole timeline
    // instead of stepping past end.
    std::vector<std::string> out(kFullLaunch.begin(), step == kFullLaunch.end() ? step : step + 1);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

// A launch over the real phases and keys whose steps are replaced: each notes that it ran, then does `act`. Its
// game folder is its own: the admission takes the game lock there, which runs beside it must not contend for.
struct PhaseRun {
    ipc::AppState app;
    // The same sink is handed to app.events in the constructor, so the test reads here what the
    // app emitted.
    std::shared_ptr<Timeline> timeline = std::make_shared<Timeline>();
    // By default every phase succeeds; tests replace act to cancel or fail in one chosen phase.
    std::function<Status(ipc::AppState&, state::LaunchPhase)> act = [](ipc::AppState&, state::LaunchPhase) {
        return Status{};
    };

    PhaseRun() {
        // Each run gets a fresh folder, so the game lock taken at admission is not shared with any
        // other run.
        test::place_folders(app, test::fresh_dir("phases"));
        app.events = timeline;
    }

    // Through the command's admission and failure reporting, as launch_start runs it.
    ipc::Reply launch() {
        // Keeps the real phases, their order and their keys, and replaces only each step.
        std::vector<ipc::LaunchPhaseStep> phases = ipc::launch_phases();
        for (auto& p : phases)
            p.step = [this, phase = p.phase](ipc::AppState& a, ipc::LaunchRun&) {
                timeline->entries.push_back("step " + std::string(state::phase_name(phase)));
                return act(a, phase);
            };
        // The body runs inside the admission; an error it returns is what the reply carries and
        // what gets reported as failed.
        return velmora::testing::start_launch_with(app, [&](ipc::AppState& a) -> ipc::Reply {
            VELMORA_TRY_VOID(ipc::run_launch_phases(a, phases));
            return json::Value(nullptr);
        });
    }
};

} // namespace

TEST(LaunchPipeline, AccessStatesOtherThanAllowedStopTheLaunchWithTheirKeys) {
    struct Case {
        AccountAccess access;
        std::optional<LauncherError> error;
    };
    // Allowed is the only state that maps to no error. SignedOut and VerificationRequired share
    // one auth key, and the other states each get their own key.
    const Case cases[] = {
        {AccountAccess::Allowed, std::nullopt},
        {AccountAccess::SignedOut, LauncherError::auth("ui.launch.status.sign_in")},
        {AccountAccess::VerificationRequired, LauncherError::auth("ui.launch.status.sign_in")},
        {AccountAccess::PassMissing, LauncherError::security("ui.launch.status.pass")},
        {AccountAccess::Disabled, LauncherError::security("ui.launch.status.disabled")},
        {AccountAccess::Blocked, LauncherError::security("ui.launch.status.blocked")},
        {AccountAccess::NicknameRequired, LauncherError::auth("ui.onboarding.nickname.finish_required")},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipc::access_refusal(c.access), c.error) << auth::access_name(c.access);
}

TEST(LaunchPipeline, VersionIdMustBeOnePlainFolderName) {
    struct Case {
        const char* id;
        bool ok;
    };
    // Only a single plain name passes: empty, "..", any path separator, a leading slash and a
    // trailing dot are all refused.
    const Case cases[] = {
        {"1.20.1", true},     {"fabric-loader-0.15.11-1.20.1", true},
        {"", false},          {"..", false},
        {"../escape", false}, {"versions/1.20.1", false},
        {"a\\b", false},      {"/1.20.1", false},
        {"1.20.1.", false},
    };
    for (const auto& c : cases) {
        auto checked = ipc::check_version_id(c.id);
        EXPECT_EQ(checked.has_value(), c.ok) << c.id;
        if (!checked) {
            // Every refusal is a Security error, not a plain validation error.
            EXPECT_EQ(checked.error().kind(), LauncherError::Kind::Security) << c.id;
        }
    }
}

TEST(LaunchPipeline, WithoutAnAccountTheLaunchAsksToConnectOnTheSitesHost) {
    test::Harness h("launch-no-account");
    // The expected text names only the host, lowercased, with no scheme, port or path.
    h.app->deployment.site_base_url = "https://Thornvale.Example:8443/base";
    const std::string text = "Connect Velmora to your account on thornvale.example first.";
    // No account is signed in, so the access phase refuses the launch.
    auto messages = h.call("launch_start", json::Value::object());
    std::vector<std::string> phases;
    std::optional<ipc::ReplyMessage> reply;
    for (auto& m : messages) {
        if (auto* r = std::get_if<ipc::ReplyMessage>(&m))
            reply = *r;
        else
            phases.push_back(std::get<ipc::EventMessage>(m).payload["phase"].get<std::string>());
    }
    // Only two events are emitted: the first phase is announced, then failed, and no later phase
    // is.
    EXPECT_EQ(phases, (std::vector<std::string>{"checkingAccess", "failed"}));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, text);
    // The running flag is cleared even when the launch stops in its first phase.
    EXPECT_FALSE(h.app->launch_running.load());
}

TEST(LaunchPipeline, CheckpointStopsOnceCancelWasAskedAndLeavesTheFlag) {
    ipc::AppState app;
    // With no cancel raised, the checkpoint passes.
    EXPECT_TRUE(ipc::check_cancelled(app));
    app.cancel_requested.raise();
    auto stopped = ipc::check_cancelled(app);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), LauncherError::cancelled());
    // The checkpoint does not reset the flag, so every later checkpoint stops as well.
    EXPECT_TRUE(app.cancel_requested.raised());
}

TEST(LaunchPhases, EachPhaseIsAnnouncedWithItsKeyBeforeItsStepAndRunningComesLast) {
    PhaseRun run;
    auto reply = run.launch();
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(*reply, nullptr);
    // The reply is null, and the timeline announces each phase before its step and ends with
    // "running".
    EXPECT_EQ(run.timeline->entries, kFullLaunch);
    EXPECT_FALSE(run.app.launch_running.load());
}

// The cancel is raised inside a phase's step. The checkpoint between phases then stops the launch
// before the next phase is announced.
TEST(LaunchPhases, ACancelStopsTheLaunchBeforeTheNextPhaseButNotOnceTheGameIsStarting) {
    const std::string stopped = "failed ui.launch.feedback.failed [ui.launch.feedback.cancelled]";
    struct Case {
        state::LaunchPhase cancelled_during;
        std::vector<std::string> then;
        bool launched;
    };
    const Case cases[] = {
        {state::LaunchPhase::CheckingAccess, {stopped}, false},
        {state::LaunchPhase::SyncingRuntime, {stopped}, false},
        {state::LaunchPhase::SyncingModpack, {stopped}, false},
        {state::LaunchPhase::PreparingMinecraft, {stopped}, false},
        // No checkpoint after the last phase: the game is already on its way.
        {state::LaunchPhase::StartingGame, {"running"}, true},
    };
    for (const auto& c : cases) {
        const std::string phase(state::phase_name(c.cancelled_during));
        SCOPED_TRACE("cancelled during " + phase);
        PhaseRun run;
        // c is captured by reference; it outlives run because both live in the same loop
        // iteration.
        run.act = [&](ipc::AppState& app, state::LaunchPhase now) {
            if (now == c.cancelled_during) {
                // launch_cancel returns true here because a launch is running.
                EXPECT_TRUE(ipc::launch_cancel(app));
            }
            return Status{};
        };
        auto reply = run.launch();
        // For example, a cancel during syncingRuntime gives the first four entries of kFullLaunch
        // and then the failed entry.
        EXPECT_EQ(run.timeline->entries, launch_until(phase, c.then));
        EXPECT_EQ(reply.has_value(), c.launched);
        if (!reply) {
            EXPECT_EQ(reply.error(), LauncherError::cancelled());
        }
        // The flag stays raised after the launch ends, whether it was stopped or finished with
        // StartingGame.
        EXPECT_TRUE(run.app.cancel_requested.raised());
        EXPECT_FALSE(run.app.launch_running.load());
    }
}

// A step that lets a request run on after a cancel (the session refresh, whose new pair must be stored) and then
// fails on its own still ends the launch as cancelled.
TEST(LaunchPhases, AStepThatFailsAfterACancelEndsTheLaunchAsCancelled) {
    const std::string stopped = "failed ui.launch.feedback.failed [ui.launch.feedback.cancelled]";
    // The first, a middle and the last phase are tried. In startingGame no checkpoint follows, so
    // only the cancel itself turns the step's own error into cancelled.
    for (auto phase : {state::LaunchPhase::CheckingAccess, state::LaunchPhase::PreparingMinecraft,
                       state::LaunchPhase::StartingGame}) {
        const std::string name(state::phase_name(phase));
        SCOPED_TRACE("cancelled during " + name);
        PhaseRun run;
        run.act = [&](ipc::AppState& app, state::LaunchPhase now) -> Status {
            if (now != phase)
                return {};
            EXPECT_TRUE(ipc::launch_cancel(app));
            // This network error shows neither in the reply nor in the reported args: both say
            // cancelled.
            return fail(LauncherError::network("Operation timed out after 30002 milliseconds"));
        };
        auto reply = run.launch();
        EXPECT_EQ(run.timeline->entries, launch_until(name, {stopped}));
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error(), LauncherError::cancelled());
    }
}

TEST(LaunchPhases, AFailingPhaseEndsTheLaunchAndIsReportedAsFailed) {
    struct Case {
        state::LaunchPhase failing;
        LauncherError error;
        std::string reported;
    };
    // The reported args show how each error kind is rendered. A security key stays as it is, a
    // backend status shows its message, and a network error gets a "network: " prefix. A managed
    // Java error uses its own key with the version as its arg.
    const Case cases[] = {
        {state::LaunchPhase::CheckingAccess, LauncherError::security("ui.launch.status.blocked"),
         "failed ui.launch.feedback.failed [ui.launch.status.blocked]"},
        {state::LaunchPhase::SyncingRuntime, LauncherError::backend_status(503, "Service down"),
         "failed ui.launch.feedback.failed [Service down]"},
        {state::LaunchPhase::SyncingModpack, LauncherError::network("connection refused"),
         "failed ui.launch.feedback.failed [network: connection refused]"},
        {state::LaunchPhase::PreparingMinecraft, LauncherError::managed_java(21),
         "failed ui.launch.feedback.java_failed [21]"},
        {state::LaunchPhase::StartingGame, LauncherError::auth("The account changed during launch."),
         "failed ui.launch.feedback.failed [The account changed during launch.]"},
    };
    for (const auto& c : cases) {
        const std::string phase(state::phase_name(c.failing));
        SCOPED_TRACE("failing in " + phase);
        PhaseRun run;
        run.act = [&](ipc::AppState&, state::LaunchPhase now) -> Status {
            if (now == c.failing)
                return fail(c.error);
            return {};
        };
        auto reply = run.launch();
        EXPECT_EQ(run.timeline->entries, launch_until(phase, {c.reported}));
        ASSERT_FALSE(reply);
        // The reply carries the phase's error unchanged, even though the reported text differs
        // from it.
        EXPECT_EQ(reply.error(), c.error);
        EXPECT_FALSE(run.app.launch_running.load());
    }
}

// A cancel that comes after the launch was admitted but before its first phase began: nothing of the launch runs, not
// even the first phase's announcement, and the launch ends as cancelled.
TEST(LaunchPhases, ACancelBeforeTheFirstPhaseRunsNoPhase) {
    PhaseRun run;
    // The phases are built here instead of through run.launch(), so the cancel can be raised
    // inside the admitted body before run_launch_phases starts.
    std::vector<ipc::LaunchPhaseStep> phases = ipc::launch_phases();
    for (auto& p : phases)
        p.step = [&run, phase = p.phase](ipc::AppState&, ipc::LaunchRun&) {
            run.timeline->entries.push_back("step " + std::string(state::phase_name(phase)));
            return Status{};
        };
    auto reply = velmora::testing::start_launch_with(run.app, [&](ipc::AppState& a) -> ipc::Reply {
        // The launch is already admitted, so the cancel is accepted.
        EXPECT_TRUE(ipc::launch_cancel(a));
        VELMORA_TRY_VOID(ipc::run_launch_phases(a, phases));
        return json::Value(nullptr);
    });
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), LauncherError::cancelled());
    // Only the failed entry appears: not even checkingAccess is announced.
    EXPECT_EQ(run.timeline->entries,
              (std::vector<std::string>{"failed ui.launch.feedback.failed [ui.launch.feedback.cancelled]"}));
    EXPECT_TRUE(run.app.cancel_requested.raised());
    EXPECT_FALSE(run.app.launch_running.load());
}
