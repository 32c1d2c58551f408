// The launcher on a data folder it cannot write, as a player meets it: under a private X server the start-up error
// names the folder on stderr and in a message dialog; closing the dialog ends the program with status 1, never a
// signal. The folder is mounted read-only in a private mount namespace (root ignores plain permissions).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "common/test_files.hpp"
#include "xprobe.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
namespace stdfs = std::filesystem;

constexpr const char* kDialogTitle = "Velmora could not start";

// velmora (or another program) with `dir` mounted read-only over itself; stderr goes to `errors`.
platform::ProcessSpec read_only_run(const stdfs::path& program, const stdfs::path& dir, const stdfs::path& errors) {
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/unshare";
    spec.args = {
        "-rm",          "sh",
        "-c",           "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec \"$1\" 2>\"$2\"",
        dir.string(),   program.string(),
        errors.string()};
    spec.stdout_mode = spec.stderr_mode = platform::ChildOutput::Null;
    return spec;
}

class UnwritableDataFolder : public ::testing::TestWithParam<bool> {};

TEST_P(UnwritableDataFolder, ShowsTheFolderInADialogAndExitsWithStatusOne) {
    const bool used = GetParam();
    auto x = xprobe::XServer::start(1280, 800);
    ASSERT_TRUE(x) << x.error().display();
    auto scratch = velmora::testing::fresh_dir(used ? "ro-used" : "ro-empty");
    auto dir = scratch / "data";
    stdfs::create_directories(dir);
    auto env = xprobe::quiet_launcher_env(dir.string(), x->name());
    env["HOME"] = (scratch / "home").string();
    const stdfs::path binaries = VELMORA_BINARY_DIR;

    if (used) {
        // An earlier start: every folder, the log file and the lock file are there.
        platform::ProcessSpec earlier;
        earlier.program = binaries / "velmora-headless";
        earlier.stdout_mode = earlier.stderr_mode = platform::ChildOutput::Null;
        auto child = xprobe::spawn_with_env(earlier, env);
        ASSERT_TRUE(child) << child.error().display();
        auto status = child->wait();
        ASSERT_TRUE(status && status->code() == 0);
        ASSERT_FALSE(stdfs::is_empty(dir / "roaming" / "Velmora" / "shared data" / "logs"));
    }

    auto errors = scratch / "stderr.txt";
    auto launcher = xprobe::spawn_with_env(read_only_run(binaries / "velmora", dir, errors), env);
    ASSERT_TRUE(launcher) << launcher.error().display();

    // The dialog waits for the player; the test closes it as a window manager's close button would.
    bool dialog_seen = false;
    std::optional<platform::ExitStatus> ended;
    for (auto started = Clock::now(); Clock::now() - started < 60s && !ended;) {
        auto dialog = xprobe::find_window(x->display(), kDialogTitle);
        if (dialog && dialog->on_screen(x->width(), x->height())) {
            dialog_seen = true;
            xprobe::close_window(x->display(), kDialogTitle);
        }
        auto status = launcher->wait_until({}, Clock::now() + 100ms);
        ASSERT_TRUE(status) << status.error().display();
        ended = *status;
    }
    if (!ended) {
        launcher->kill();
        (void)launcher->wait();
    }
    auto text = velmora::testing::read_text(errors);
    ASSERT_TRUE(ended) << "the launcher did not end; stderr:\n" << text;
    EXPECT_TRUE(dialog_seen) << "no dialog titled \"" << kDialogTitle << "\"";
    EXPECT_EQ(ended->kind, platform::ExitStatus::Kind::Exited) << "signal " << ended->value << "; stderr:\n" << text;
    EXPECT_EQ(ended->code(), 1) << text;
    const auto folder = (dir / "roaming" / "Velmora").string();
    EXPECT_NE(text.find("error while setting up Velmora: io: "), std::string::npos) << text;
    EXPECT_NE(text.find(folder), std::string::npos) << text;
    EXPECT_NE(text.find("Read-only file system (os error 30)"), std::string::npos) << text;
    stdfs::remove_all(scratch);
}

INSTANTIATE_TEST_SUITE_P(Folders, UnwritableDataFolder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Used" : "Empty"; });

} // namespace
} // namespace velmora::test
