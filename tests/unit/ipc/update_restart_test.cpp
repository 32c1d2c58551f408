#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <unistd.h>

#include "app/startup.hpp"
#include "common/file_events.hpp"
#include "core/fs.hpp"
#include "ipc/command_bodies.hpp"
#include "ipc_fixture.hpp"
#include "platform/folder_lock.hpp"
#include "platform/relaunch.hpp"

using namespace velmora;

namespace {

// Where the copy the restart starts (this test program, run again with its arguments) takes the lock and reports.
constexpr const char* kLockVariable = "VELMORA_TEST_RESTART_LOCK";
constexpr const char* kReportVariable = "VELMORA_TEST_RESTART_REPORT";

// The restarted copy stands in for the new launcher before any test runs: like a launcher starting, it takes the data
// folder's lock without waiting, writes whether it got it and ends.
[[maybe_unused]] const bool restarted_copy = [] {
    const char* relaunched = std::getenv(platform::kRelaunchVariable);
    const char* lock_file = std::getenv(kLockVariable);
    const char* report = std::getenv(kReportVariable);
    if (!relaunched || std::string_view(relaunched) != "1" || !lock_file || !report)
        return false;
    auto lock = platform::FolderLock::try_take(lock_file);
    const char* verdict = !lock ? "error" : *lock ? "taken" : "held by another";
    const std::string part = std::string(report) + ".part";
    if (std::FILE* f = std::fopen(part.c_str(), "w")) {
        std::fputs(verdict, f);
        std::fclose(f);
        std::rename(part.c_str(), report);
    }
    ::_exit(0);
}();

// A window whose close waits until the restarted copy has reported: the restart is still under way meanwhile.
class WaitingWindow final : public ipc::WindowPort {
public:
    explicit WaitingWindow(std::filesystem::path report) : report_(std::move(report)) {}
    std::optional<std::string> verdict;

    Status show() override { return {}; }
    Status set_focus() override { return {}; }
    Status minimize() override { return {}; }
    Result<bool> is_maximized() override { return false; }
    Status maximize() override { return {}; }
    Status unmaximize() override { return {}; }
    void request_exit() override {
        auto end = velmora::testing::wait_for_file_change(
            report_, [&] { return std::filesystem::exists(report_); }, std::chrono::seconds(60));
        if (end != velmora::testing::WaitEnd::ready)
            return;
        std::ifstream in(report_);
        verdict.emplace(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    Status set_progress(ipc::TaskbarProgressState, std::uint64_t) override { return {}; }
    std::string material() const override { return "none"; }

private:
    std::filesystem::path report_;
};

} // namespace

// The new copy takes the data folder's lock as it starts, while this process is still ending: the restart has let go
// of it before the copy is started, not once the restart is over. It lets go of the lock itself, not only of its
// descriptor: another descriptor of the same open file (a child another thread is forking meanwhile holds one until
// its exec) keeps the lock of a descriptor that is merely closed.
TEST(UpdateRestart, TheNewCopyTakesTheDataFolderLockAtOnce) {
    for (bool second_descriptor : {false, true}) {
        SCOPED_TRACE(second_descriptor ? "with a second descriptor of the lock" : "with the lock's only descriptor");
        test::Harness h("update-restart");
        const auto lock_file = h.app->paths.root / app::kLockFileName;
        auto lock = platform::FolderLock::try_take(lock_file);
        ASSERT_TRUE(lock && *lock);
        velmora::fs::UniqueFd copy(second_descriptor ? ::fcntl((*lock)->fd(), F_DUPFD_CLOEXEC, 0) : -1);
        ASSERT_EQ(bool(copy), second_descriptor);
        h.app->data_folder_lock = std::move(*lock);
        const auto report = h.dir / "restarted";
        ::setenv(kLockVariable, lock_file.c_str(), 1);
        ::setenv(kReportVariable, report.c_str(), 1);
        WaitingWindow window(report);
        auto restarted = ipc::restart_after_update(*h.app, &window);
        ::unsetenv(kLockVariable);
        ::unsetenv(kReportVariable);
        ASSERT_TRUE(restarted) << restarted.error().display();
        ASSERT_TRUE(window.verdict) << "the restarted copy did not report";
        EXPECT_EQ(*window.verdict, "taken");
        EXPECT_FALSE(h.app->data_folder_lock);
    }
}
