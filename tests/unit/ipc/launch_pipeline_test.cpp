#include <gtest/gtest.h>

#include "ipc/launch_pipeline.hpp"
#include "ipc_fixture.hpp"

using namespace velmora;
using velmora::auth::AccountAccess;

TEST(LaunchPipeline, AccessStatesOtherThanAllowedStopTheLaunchWithTheirKeys) {
    struct Case {
        AccountAccess access;
        std::optional<LauncherError> error;
    };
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
            EXPECT_EQ(checked.error().kind(), LauncherError::Kind::Security) << c.id;
        }
    }
}

TEST(LaunchPipeline, WithoutAnAccountTheLaunchAsksToConnectOnTheSitesHost) {
    test::Harness h("launch-no-account");
    h.app->deployment.site_base_url = "https://Thornvale.Example:8443/base";
    const std::string text = "Connect Velmora to your account on thornvale.example first.";
    auto messages = h.call("launch_start", json::Value::object());
    std::vector<std::string> phases;
    std::optional<ipc::ReplyMessage> reply;
    for (auto& m : messages) {
        if (auto* r = std::get_if<ipc::ReplyMessage>(&m))
            reply = *r;
        else
            phases.push_back(std::get<ipc::EventMessage>(m).payload["phase"].get<std::string>());
    }
    EXPECT_EQ(phases, (std::vector<std::string>{"checkingAccess", "failed"}));
    ASSERT_TRUE(reply);
    EXPECT_FALSE(reply->ok);
    EXPECT_EQ(reply->value, text);
    EXPECT_FALSE(h.app->launch_running->load());
}

TEST(LaunchPipeline, CheckpointStopsOnceCancelWasAskedAndLeavesTheFlag) {
    state::AppState app;
    EXPECT_TRUE(ipc::check_cancelled(app));
    app.cancel_requested->store(true);
    auto stopped = ipc::check_cancelled(app);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), LauncherError::launch("ui.launch.feedback.cancelled"));
    EXPECT_TRUE(app.cancel_requested->load());
}
