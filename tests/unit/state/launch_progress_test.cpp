#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "state/launch_progress.hpp"

using namespace velmora;
using namespace velmora::state;

namespace {

struct Recorder : state::EventSink {
    std::vector<std::pair<std::string, std::string>> events;
    bool ok = true;
    bool emit(std::string_view event, const json::Value& payload) override {
        events.emplace_back(std::string(event), json::to_compact(payload));
        return ok;
    }
};

} // namespace

TEST(LaunchProgress, FirstEventHasSevenKeysInOrder) {
    Recorder r;
    emit_launch_progress(r, LaunchPhase::CheckingAccess, "ui.launch.feedback.checking_access", {});
    ASSERT_EQ(r.events.size(), 1u);
    EXPECT_EQ(r.events[0].first, "launch://progress");
    EXPECT_EQ(r.events[0].second,
              R"({"phase":"checkingAccess","messageKey":"ui.launch.feedback.checking_access","messageArgs":[],)"
              R"("fraction":null,"transferredBytes":null,"totalBytes":null,"bytesPerSecond":null})");
}

TEST(LaunchProgress, PhaseNamesInOrder) {
    const char* names[] = {
        "idle",         "checkingAccess", "syncingRuntime", "syncingModpack", "refreshingSession", "preparingMinecraft",
        "startingGame", "running",        "cancelling",     "failed"};
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(phase_name(static_cast<LaunchPhase>(i)), names[i]);
}

TEST(LaunchProgress, RecordsOfTheSenders) {
    struct Case {
        LaunchProgress progress;
        const char* json;
    };
    LaunchProgress running;
    running.phase = LaunchPhase::Running;
    LaunchProgress modpack;
    modpack.phase = LaunchPhase::SyncingModpack;
    modpack.message_key = "ui.launch.feedback.build_updated";
    modpack.transferred_bytes = 0;
    modpack.total_bytes = 0;
    LaunchProgress fraction;
    fraction.phase = LaunchPhase::SyncingRuntime;
    fraction.fraction = 0.1;
    fraction.total_bytes = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {running, R"({"phase":"running","messageKey":null,"messageArgs":[],"fraction":null,)"
                  R"("transferredBytes":null,"totalBytes":null,"bytesPerSecond":null})"},
        {failure_progress(LauncherError::launch("ui.launch.feedback.cancelled")),
         R"({"phase":"failed","messageKey":"ui.launch.feedback.failed","messageArgs":["ui.launch.feedback.cancelled"],)"
         R"("fraction":null,"transferredBytes":null,"totalBytes":null,"bytesPerSecond":null})"},
        {failure_progress(LauncherError::managed_java(21)),
         R"({"phase":"failed","messageKey":"ui.launch.feedback.java_failed","messageArgs":["21"],)"
         R"("fraction":null,"transferredBytes":null,"totalBytes":null,"bytesPerSecond":null})"},
        {modpack, R"({"phase":"syncingModpack","messageKey":"ui.launch.feedback.build_updated","messageArgs":[],)"
                  R"("fraction":null,"transferredBytes":0,"totalBytes":0,"bytesPerSecond":null})"},
        {fraction, R"({"phase":"syncingRuntime","messageKey":null,"messageArgs":[],"fraction":0.1,)"
                   R"("transferredBytes":null,"totalBytes":18446744073709551615,"bytesPerSecond":null})"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(json::to_compact(progress_to_json(c.progress)), c.json);
}

TEST(LaunchProgress, NonFiniteFractionsAreNull) {
    Recorder r;
    for (double f : {0.0 / 0.0, 1.0 / 0.0, -1.0 / 0.0})
        emit_transfer_progress(r, LaunchPhase::SyncingRuntime, {"client.jar", "0", "0"}, f);
    emit_transfer_progress(r, LaunchPhase::PreparingMinecraft, {}, std::nullopt);
    ASSERT_EQ(r.events.size(), 4u);
    EXPECT_EQ(r.events[0].second,
              R"({"phase":"syncingRuntime","messageKey":"ui.launch.feedback.preparing_minecraft",)"
              R"("messageArgs":["client.jar","0","0"],"fraction":null,"transferredBytes":null,"totalBytes":null,)"
              R"("bytesPerSecond":null})");
    for (const auto& e : r.events)
        EXPECT_NE(e.second.find(R"("fraction":null)"), std::string::npos);
}

TEST(LaunchProgress, SendFailureIsReportedButNeverStopsTheCaller) {
    Recorder r;
    r.ok = false;
    EXPECT_FALSE(send_launch_progress(r, LaunchProgress{}));
    emit_launch_progress(r, LaunchPhase::StartingGame, "ui.launch.feedback.starting_game", {});
    EXPECT_EQ(r.events.size(), 2u);
}
