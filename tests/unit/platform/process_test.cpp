#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/file_events.hpp"
#include "common/processes.hpp"
#include "common/test_files.hpp"
#include "core/fs.hpp"
#include "platform/process.hpp"

using namespace velmora;
using namespace velmora::platform;
using namespace std::chrono_literals;

namespace {

ProcessSpec sh(std::string script, ChildGrouping grouping = ChildGrouping::ProcessGroup) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    spec.grouping = grouping;
    return spec;
}

CapturedOutput run(const std::string& script) {
    auto out = run_and_capture(sh(script), 10s);
    EXPECT_TRUE(out.has_value()) << (out ? "" : out.error().display());
    return out ? *out : CapturedOutput{};
}

} // namespace

TEST(Process, ExitCodesAndSignalDeathsAreMapped) {
    struct Case {
        const char* script;
        ExitStatus status;
        std::int32_t code;
    };
    const Case cases[] = {
        {"exit 0", {ExitStatus::Kind::Exited, 0}, 0},
        {"exit 3", {ExitStatus::Kind::Exited, 3}, 3},
        {"exit 255", {ExitStatus::Kind::Exited, 255}, 255},
        {"kill -TERM $$", {ExitStatus::Kind::Signaled, SIGTERM}, 128 + SIGTERM},
        {"kill -KILL $$", {ExitStatus::Kind::Signaled, SIGKILL}, 137},
        {"kill -SEGV $$", {ExitStatus::Kind::Signaled, SIGSEGV}, 139},
    };
    for (const auto& c : cases) {
        auto out = run(c.script);
        ASSERT_TRUE(out.status) << c.script;
        EXPECT_EQ(*out.status, c.status) << c.script;
        EXPECT_EQ(out.status->code(), c.code) << c.script;
    }
}

TEST(Process, OutputsAreSeparatePipesAndStdinIsEmpty) {
    auto out = run("echo out; echo err >&2; if read line; then echo got; else echo eof; fi; exit 4");
    EXPECT_EQ(out.stdout_text, "out\neof\n");
    EXPECT_EQ(out.stderr_text, "err\n");
    ASSERT_TRUE(out.status);
    EXPECT_EQ(out.status->code(), 4);
}

TEST(Process, RunsInWorkingDirectoryWithArgumentsKeptWhole) {
    auto spec = sh("pwd; printf '[%s]' \"$@\"");
    spec.args.insert(spec.args.end(), {"name", "a b", "", "$HOME"});
    spec.working_directory = "/tmp";
    auto out = run_and_capture(spec, 10s);
    ASSERT_TRUE(out);
    EXPECT_EQ(out->stdout_text, "/tmp\n[a b][][$HOME]");
}

TEST(Process, StartFailuresCarryTheSystemError) {
    ProcessSpec missing;
    missing.program = "/nonexistent/velmora-java";
    auto r = spawn_process(missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::Io);
    EXPECT_EQ(r.error().message(), LauncherError::io(ENOENT).message());

    char name[] = "/tmp/velmora-noexec-XXXXXX";
    int fd = ::mkstemp(name); // mode 0600: no execute bit
    ASSERT_GE(fd, 0);
    ::close(fd);
    ProcessSpec not_executable;
    not_executable.program = name;
    auto r2 = spawn_process(not_executable);
    ::unlink(name);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().message(), LauncherError::io(EACCES).message());
}

TEST(Process, LauncherDescriptorsDoNotLeakIntoTheChild) {
    int leaky = ::open("/dev/null", O_RDONLY); // deliberately without O_CLOEXEC
    ASSERT_GE(leaky, 3);
    auto out = run("[ -e /proc/$$/fd/" + std::to_string(leaky) + " ] && echo leaked || echo closed");
    ::close(leaky);
    EXPECT_EQ(out.stdout_text, "closed\n");
}

TEST(Process, IgnoredSignalsAreResetForTheChild) {
    auto previous = std::signal(SIGPIPE, SIG_IGN);
    // SigIgn is a hex mask; SIGPIPE (13) is bit 12 = 0x1000.
    auto out = run("sed -n 's/^SigIgn:[[:space:]]*//p' /proc/$$/status");
    std::signal(SIGPIPE, previous);
    unsigned long long mask = std::stoull(out.stdout_text, nullptr, 16);
    EXPECT_EQ(mask & (1ull << (SIGPIPE - 1)), 0u);
}

TEST(Process, GameGetsItsOwnSessionAndProbesTheirOwnGroup) {
    for (auto grouping : {ChildGrouping::Session, ChildGrouping::ProcessGroup}) {
        SCOPED_TRACE(grouping == ChildGrouping::Session ? "session" : "process group");
        auto spec = sh("sleep 5", grouping);
        spec.stdout_mode = ChildOutput::Null;
        spec.stderr_mode = ChildOutput::Null;
        auto child = spawn_process(spec);
        ASSERT_TRUE(child);
        // posix_spawn returns once the child has exec'd, after its group or session was set.
        auto [pgrp, session] = velmora::testing::group_and_session(child->pid());
        EXPECT_EQ(pgrp, child->pid());
        if (grouping == ChildGrouping::Session)
            EXPECT_EQ(session, child->pid());
        else
            EXPECT_EQ(session, ::getsid(0));
        child->kill();
        auto status = child->wait();
        ASSERT_TRUE(status);
        EXPECT_EQ(status->code(), 137);
    }
}

TEST(Process, WaitCanBeWokenAndTheKillReachesTheWholeGroup) {
    auto spec = sh("sleep 30 & echo $!; wait", ChildGrouping::Session);
    spec.stderr_mode = ChildOutput::Null;
    auto child = spawn_process(spec);
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    char buf[32] = {};
    ASSERT_GT(::read(out.get(), buf, sizeof buf - 1), 0);
    pid_t grandchild = std::stoi(buf);

    StopSource wake(LauncherError::cancelled());
    std::thread waker([&] {
        std::this_thread::sleep_for(50ms);
        wake.raise();
    });
    auto woke = child->wait_until(Stop(&wake));
    waker.join();
    ASSERT_TRUE(woke);
    EXPECT_FALSE(woke->has_value());
    EXPECT_FALSE(child->reaped());

    child->kill();
    auto status = child->wait();
    ASSERT_TRUE(status);
    EXPECT_EQ(*status, (ExitStatus{ExitStatus::Kind::Signaled, SIGKILL}));
    EXPECT_TRUE(velmora::testing::process_gone(grandchild));
    child->kill(); // after reaping: no effect, no recycled pid hit
}

TEST(Process, WaitReturnsTheExitEvenWhenAWakeIsPending) {
    auto spec = sh("exit 7");
    auto child = spawn_process(spec);
    ASSERT_TRUE(child);
    StopSource wake(LauncherError::cancelled());
    wake.raise();
    // Block until the child has exited, without reaping it, so the exit is certainly pending too.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
    auto r = child->wait_until(Stop(&wake));
    ASSERT_TRUE(r);
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->code(), 7);
}

TEST(Process, WaitDeadlineLeavesTheChildRunning) {
    auto child = spawn_process(sh("sleep 30"));
    ASSERT_TRUE(child);
    auto r = child->wait_until({}, std::chrono::steady_clock::now() + 30ms);
    ASSERT_TRUE(r);
    EXPECT_FALSE(r->has_value());
    child->kill();
    EXPECT_TRUE(child->wait());
}

TEST(Process, CaptureTimeLimitKillsTheProbeGroup) {
    auto spec = sh("sleep 30 & echo $!; echo partial >&2; wait");
    auto started = std::chrono::steady_clock::now();
    auto out = run_and_capture(spec, 300ms);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->timed_out());
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_EQ(out->stderr_text, "partial\n");
    EXPECT_TRUE(velmora::testing::process_gone(std::stoi(out->stdout_text)));
}

// A helper that exits while a child it left running still holds both outputs: the run ends with the helper's exit
// and everything it wrote, its last line without a line feed included.
TEST(Process, CaptureEndsWhenTheHelperExitsThoughAChildHoldsItsOutputs) {
    auto out = run_and_capture(sh("sleep 600 & echo $!; printf 'err' >&2; printf 'last words'; exit 3"), 60s);
    ASSERT_TRUE(out) << out.error().display();
    const auto newline = out->stdout_text.find('\n');
    ASSERT_NE(newline, std::string::npos);
    ::kill(std::stoi(out->stdout_text.substr(0, newline)), SIGKILL);
    ASSERT_TRUE(out->status) << "timed out";
    EXPECT_EQ(out->status->code(), 3);
    EXPECT_EQ(out->stdout_text.substr(newline + 1), "last words");
    EXPECT_EQ(out->stderr_text, "err");
}

// The stop ends the run at once and kills the helper's group; asked before the start, nothing is started.
TEST(Process, CaptureStopKillsTheGroupAndAStopBeforeTheStartRunsNothing) {
    auto dir = velmora::testing::fresh_dir("capture-stop");
    const auto ready = dir / "ready";
    const auto pid_file = dir / "child.pid";
    // The stop is raised once the helper has started what it waits on; the raise wakes the run's wait.
    StopSource cancel(LauncherError::cancelled());
    std::thread canceller([&] {
        velmora::testing::wait_for_file_change(
            ready, [&] { return std::filesystem::exists(ready); }, 120s);
        cancel.raise();
    });
    auto out =
        run_and_capture(sh("sleep 600 & echo $! > '" + pid_file.string() + "'; touch '" + ready.string() + "'; wait"),
                        120s, SIZE_MAX, Stop(&cancel));
    canceller.join();
    ASSERT_TRUE(out) << out.error().display();
    EXPECT_TRUE(out->stopped);
    EXPECT_FALSE(out->timed_out());
    EXPECT_FALSE(out->status);
    std::ifstream pid_text(pid_file);
    pid_t child = 0;
    pid_text >> child;
    EXPECT_TRUE(velmora::testing::process_gone(child));

    ProcessSpec missing;
    missing.program = dir / "missing";
    StopSource raised(LauncherError::cancelled());
    raised.raise();
    auto none = run_and_capture(missing, 10s, SIZE_MAX, Stop(&raised));
    ASSERT_TRUE(none) << "nothing was started, so nothing failed to start";
    EXPECT_TRUE(none->stopped);
}

TEST(Process, AStartTimeNamesAProcessWhileItRunsAndNothingOnceItHasEnded) {
    const auto ours = process_start_time(::getpid());
    ASSERT_TRUE(ours);
    EXPECT_EQ(process_start_time(::getpid()), ours) << "it never changes";
    // A program whose name holds what the fields are split on.
    auto dir = velmora::testing::fresh_dir("process-start-time");
    auto program = dir / "sl) e p 1 2";
    std::filesystem::copy_file("/bin/sleep", program);
    ProcessSpec spec;
    spec.program = program;
    spec.args = {"30"};
    auto child = spawn_process(spec);
    ASSERT_TRUE(child) << child.error().display();
    const auto started = process_start_time(child->pid());
    ASSERT_TRUE(started);
    EXPECT_GE(*started, *ours);
    child->kill();
    // Ended but not yet collected, then collected: gone either way.
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(child->pid()), &info, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(process_start_time(child->pid()), std::nullopt);
    ASSERT_TRUE(child->wait());
    EXPECT_EQ(process_start_time(child->pid()), std::nullopt);
    EXPECT_EQ(process_start_time(0), std::nullopt);
}

// A probe that writes far more than is kept: the first bytes of each output are kept, the rest is read to its end and
// dropped (the probe is not left blocked on a full pipe, and its exit is still seen).
TEST(Process, CaptureKeepsOnlyTheFirstBytesOfEachOutput) {
    auto out = run_and_capture(sh("printf 'head-out'; head -c 67108864 /dev/zero; "
                                  "printf 'head-err' >&2; head -c 67108864 /dev/zero >&2; exit 4"),
                               60s, 4096);
    ASSERT_TRUE(out) << out.error().display();
    ASSERT_TRUE(out->status);
    EXPECT_EQ(out->status->code(), 4);
    ASSERT_EQ(out->stdout_text.size(), 4096u);
    ASSERT_EQ(out->stderr_text.size(), 4096u);
    EXPECT_TRUE(out->stdout_text.starts_with("head-out"));
    EXPECT_TRUE(out->stderr_text.starts_with("head-err"));
    EXPECT_EQ(out->stdout_text.find_first_not_of('\0', 8), std::string::npos);
}

// A helper that writes more than one read takes and exits at once: what its pipes hold once it has exited is read
// whole. The helper names itself and waits to be let go; the stop check lets it go and returns only once it has
// exited, so the capture's next look meets the exit and all of the output together.
TEST(Process, CaptureReadsWhatThePipesHoldOnceTheHelperHasExited) {
    auto dir = velmora::testing::fresh_dir("capture-exited");
    const auto named = dir / "named";
    const auto go = dir / "go";
    ASSERT_EQ(::mkfifo(named.c_str(), 0600), 0);
    ASSERT_EQ(::mkfifo(go.c_str(), 0600), 0);
    // Open for writing too: the helper's open does not wait for a reader, and its end is never seen.
    velmora::fs::UniqueFd names(::open(named.c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(names);
    std::string out_text, err_text;
    for (std::size_t i = 0; out_text.size() < 60'000; ++i)
        out_text += "out line " + std::to_string(i) + "\n";
    for (std::size_t i = 0; err_text.size() < 50'000; ++i)
        err_text += "err line " + std::to_string(i) + "\n";
    velmora::testing::write_text(dir / "out.txt", out_text);
    velmora::testing::write_text(dir / "err.txt", err_text);
    const std::string at = "'" + dir.string() + "'";
    // The capture runs in a child of its own, held stopped while the helper writes everything and exits: once let go,
    // it finds the exit and full pipes on one wake.
    int report[2];
    ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
    velmora::fs::UniqueFd report_read(report[0]), report_write(report[1]);
    const pid_t capturer = ::fork();
    ASSERT_GE(capturer, 0);
    if (capturer == 0) {
        report_read.reset();
        auto out = run_and_capture(sh("echo $$ > " + at + "/named; read _ < " + at + "/go; cat " + at +
                                      "/out.txt; cat " + at + "/err.txt >&2; exit 5"),
                                   120s);
        std::string verdict;
        if (!out)
            verdict = "failed: " + out.error().display();
        else if (!out->status)
            verdict = "no exit";
        else
            verdict = std::to_string(out->status->code()) + " " + std::to_string(out->stdout_text.size()) + " " +
                      std::to_string(out->stderr_text.size()) + " " +
                      (out->stdout_text == out_text && out->stderr_text == err_text ? "same" : "differs");
        (void)!::write(report_write.get(), verdict.data(), verdict.size());
        ::_exit(0);
    }
    report_write.reset();
    struct Reaped {
        pid_t pid;
        ~Reaped() {
            ::kill(pid, SIGKILL);
            ::kill(pid, SIGCONT);
            ::waitpid(pid, nullptr, 0);
        }
    } reaped{capturer};
    char text[32] = {};
    ASSERT_GT(::read(names.get(), text, sizeof text - 1), 0) << "the helper did not start";
    velmora::fs::UniqueFd helper(velmora::testing::open_pidfd(static_cast<pid_t>(std::atol(text))));
    ASSERT_TRUE(helper);
    ASSERT_EQ(::kill(capturer, SIGSTOP), 0);
    siginfo_t info{};
    ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(capturer), &info, WSTOPPED), 0);
    ASSERT_EQ(info.si_code, CLD_STOPPED);
    {
        velmora::fs::UniqueFd release(::open(go.c_str(), O_WRONLY | O_CLOEXEC));
        ASSERT_TRUE(release);
        ASSERT_EQ(::write(release.get(), "\n", 1), 1);
    }
    pollfd ended{helper.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 60'000), 1) << "the helper did not exit";
    ASSERT_EQ(::kill(capturer, SIGCONT), 0);
    std::string verdict;
    char piece[256];
    for (ssize_t got; (got = ::read(report_read.get(), piece, sizeof piece)) > 0;)
        verdict.append(piece, static_cast<std::size_t>(got));
    EXPECT_EQ(verdict, "5 " + std::to_string(out_text.size()) + " " + std::to_string(err_text.size()) + " same");
}
