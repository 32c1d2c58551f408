#include <gtest/gtest.h>

#include <barrier>
#include <fstream>
#include <future>
#include <latch>
#include <unistd.h>

#include "common/launch_start.hpp"
#include "config/log.hpp"
#include "ipc/command_bodies.hpp"
#include "ipc_fixture.hpp"

using namespace velmora;
using test::Harness;
using test::J;

namespace {

std::uint64_t signal_count(const StopSource& shot) {
    std::uint64_t count = 0;
    if (::read(shot.fd(), &count, sizeof count) != sizeof count)
        return 0;
    return count;
}

std::vector<ipc::EventMessage> events(ipc::QueueOutbox& outbox) {
    std::vector<ipc::EventMessage> out;
    for (auto& m : outbox.take_all())
        if (auto* e = std::get_if<ipc::EventMessage>(&m))
            out.push_back(*e);
    return out;
}

} // namespace

TEST(LaunchAdmission, OfTwoStartsAtOnceOnlyOneIsAdmitted) {
    for (int round = 0; round < 50; ++round) {
        Harness h("admit");
        std::latch entered(1);
        std::promise<void> release;
        auto released = release.get_future().share();
        std::atomic<int> runs{0};
        auto pipeline = [&](ipc::AppState&) -> ipc::Reply {
            ++runs;
            entered.count_down();
            released.wait();
            return json::Value(nullptr);
        };
        std::barrier start(2);
        auto attempt = [&] {
            start.arrive_and_wait();
            return velmora::testing::start_launch_with(*h.app, pipeline);
        };
        auto a = std::async(std::launch::async, attempt);
        auto b = std::async(std::launch::async, attempt);
        entered.wait();
        // One call is inside the pipeline and stays there until released; the other must come back refused.
        auto ready = [](auto& f) { return f.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready; };
        while (!ready(a) && !ready(b)) {
        }
        bool a_refused = ready(a);
        auto refused = (a_refused ? a : b).get();
        release.set_value();
        auto admitted = (a_refused ? b : a).get();
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "Minecraft is already running.");
        EXPECT_EQ(refused.error().kind(), LauncherError::Kind::Launch);
        EXPECT_TRUE(admitted);
        EXPECT_EQ(runs.load(), 1);
        EXPECT_FALSE(h.app->launch_running.load());
        EXPECT_TRUE(events(h.outbox).empty()); // a refusal sends no event
    }
}

// A launch_cancel that comes right after its launch_start, before the launch's task has even begun, ends that launch:
// admission happens in the order of the calls, never after a cancel that followed it.
TEST(LaunchAdmission, ACancelRightAfterTheStartEndsThatLaunch) {
    Harness h("cancel-right-after");
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const ipc::CallId start = h.next_call++;
        {
            // The launch's first phase reads the account: held here, it waits until the cancel has been sent, however
            // the threads are scheduled.
            auto held = h.app->account().lock();
            ASSERT_TRUE(h.dispatcher->invoke("launch_start", J("{}"), start));
            ASSERT_TRUE(h.dispatcher->invoke("launch_cancel", J("{}"), h.next_call++));
        }
        h.dispatcher->wait_idle();
        std::optional<ipc::ReplyMessage> started;
        for (auto& m : h.outbox.take_all())
            if (auto* r = std::get_if<ipc::ReplyMessage>(&m); r && r->call == start)
                started = *r;
        ASSERT_TRUE(started);
        EXPECT_FALSE(started->ok);
        EXPECT_EQ(started->value, json::Value("ui.launch.feedback.cancelled"));
        EXPECT_FALSE(h.app->launch_running.load());
    }
}

TEST(LaunchAdmission, RefusedWhileAGameIsUp) {
    Harness h("game-up");
    for (auto s : {state::GameSlot::State::Running, state::GameSlot::State::StopRequested}) {
        SCOPED_TRACE(s == state::GameSlot::State::Running ? "running" : "stop requested");
        h.app->game.slot.state = s;
        bool ran = false;
        auto r = velmora::testing::start_launch_with(*h.app, [&](ipc::AppState&) -> ipc::Reply {
            ran = true;
            return json::Value(nullptr);
        });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "Minecraft is already running.");
        EXPECT_FALSE(ran);
        EXPECT_FALSE(h.app->launch_running.load());
    }
}

// A refused launch_start is no launch: a cancel flag raised before it stays raised for the next admitted launch to
// clear, and a lowered one stays lowered.
TEST(LaunchAdmission, ARefusedStartLeavesTheCancelFlagAsItWas) {
    Harness h("refused-cancel");
    struct Case {
        const char* name;
        state::GameSlot::State slot;
        bool launch_running;
    };
    const Case cases[] = {
        {"a game runs", state::GameSlot::State::Running, false},
        {"a game is being stopped", state::GameSlot::State::StopRequested, false},
        {"a launch runs", state::GameSlot::State::Empty, true},
    };
    for (const auto& c : cases)
        for (bool raised : {true, false}) {
            SCOPED_TRACE(std::string(c.name) + (raised ? ", flag raised" : ", flag lowered"));
            h.app->game.slot.state = c.slot;
            h.app->launch_running.store(c.launch_running);
            if (raised)
                h.app->cancel_requested.raise();
            else
                h.app->cancel_requested.lower();
            auto sent = h.call("launch_start", J("{}"));
            ASSERT_EQ(sent.size(), 1u); // the reply alone: a refusal sends no event
            auto* r = std::get_if<ipc::ReplyMessage>(&sent[0]);
            ASSERT_TRUE(r);
            EXPECT_FALSE(r->ok);
            EXPECT_EQ(r->value, json::Value("Minecraft is already running."));
            EXPECT_EQ(h.app->cancel_requested.raised(), raised);
            EXPECT_EQ(h.app->launch_running.load(), c.launch_running);
        }
}

TEST(LaunchAdmission, AStrayCancelDoesNotStopTheNextLaunch) {
    Harness h("cancel");
    auto r = h.reply("launch_cancel", J("{}"));
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.value, nullptr);
    EXPECT_TRUE(h.app->cancel_requested.raised());
    bool cancelled_seen = true;
    auto ok = velmora::testing::start_launch_with(*h.app, [&](ipc::AppState& app) -> ipc::Reply {
        cancelled_seen = app.cancel_requested.raised();
        EXPECT_TRUE(app.launch_running.load());
        return json::Value(nullptr);
    });
    ASSERT_TRUE(ok);
    EXPECT_EQ(*ok, nullptr);
    EXPECT_FALSE(cancelled_seen);
}

TEST(LaunchAdmission, FailuresAreLoggedAndReportedAsPhaseFailed) {
    auto logs = test::fresh_dir("launch-logs");
    log::Options options;
    options.logs_dir = logs;
    options.log_starting = false;
    log::install(std::move(options));
    struct Case {
        LauncherError error;
        const char* key;
        const char* arg;
    };
    const Case cases[] = {
        {LauncherError::launch("ui.launch.feedback.cancelled"), "ui.launch.feedback.failed",
         "ui.launch.feedback.cancelled"},
        {LauncherError::backend_status(503, "Service down"), "ui.launch.feedback.failed", "Service down"},
        {LauncherError::managed_java(21), "ui.launch.feedback.java_failed", "21"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.debug());
        Harness h("launch-fail");
        auto r =
            velmora::testing::start_launch_with(*h.app, [&](ipc::AppState&) -> ipc::Reply { return fail(c.error); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        EXPECT_FALSE(h.app->launch_running.load());
        auto sent = events(h.outbox);
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].name, "launch://progress");
        EXPECT_EQ(json::to_compact(sent[0].payload),
                  std::string(R"({"phase":"failed","messageKey":")") + c.key + R"(","messageArgs":[")" + c.arg +
                      R"("],"fraction":null,"transferredBytes":null,"totalBytes":null,"bytesPerSecond":null})");
    }
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(logs)) {
        std::ifstream in(e.path());
        text.assign(std::istreambuf_iterator<char>(in), {});
    }
    EXPECT_NE(text.find(" WARN velmora_lib::ipc::commands: launch failed error=Automatic Java 21 installation failed. "
                        "See the launcher log for provider errors.\n"),
              std::string::npos)
        << text;
    log::uninstall();
}

TEST(LaunchControl, StopGameSendsTheSignalOnce) {
    Harness h("stop");
    // No game: nothing to do, still null.
    EXPECT_EQ(h.reply("launch_stop_game", J("{}")).value, nullptr);
    EXPECT_EQ(h.app->game.slot.state, state::GameSlot::State::Empty);

    auto stop = state::game_signal();
    h.app->game.slot = {state::GameSlot::State::Running, stop};
    for (int i = 0; i < 2; ++i) {
        auto r = h.reply("launch_stop_game", J("{}"));
        EXPECT_TRUE(r.ok);
        EXPECT_EQ(r.value, nullptr);
    }
    EXPECT_EQ(h.app->game.slot.state, state::GameSlot::State::StopRequested);
    EXPECT_EQ(h.app->game.slot.stop, nullptr);
    EXPECT_EQ(signal_count(*stop), 1u);
}
