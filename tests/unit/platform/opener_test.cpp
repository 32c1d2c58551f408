/*
 * Tests XdgOpener against a fake xdg-open that FakeXdgOpen puts first on PATH. The fake writes
 * each argument it got on its own line. The tests check that the address arrives as one argument
 * untouched by a shell, that bad addresses and spawn failures are refused, and that exit statuses
 * and signals become error messages. A handler still running when the time bound ends counts as
 * opened. start returns at once with a callable that gives the verdict later. A reaper thread left
 * waiting is stopped through its ThreadOwner without killing the browser.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/file_events.hpp"
#include "common/test_files.hpp"
#include "platform/opener.hpp"
#include "platform/thread_owner.hpp"

using namespace velmora;
namespace stdfs = std::filesystem;

namespace {

// Puts a stand-in xdg-open first on PATH for the test's lifetime; `tail` ends its script.
struct FakeXdgOpen {
    // Each fake gets a fresh directory holding its script and the files it writes.
    stdfs::path dir = velmora::testing::fresh_dir("opener");
    // Saved so the destructor can put PATH back; empty when PATH was unset.
    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    explicit FakeXdgOpen(const std::string& tail = "") {
        // The script writes the argument lines to args.tmp and then renames that file to args. A
        // reader sees either no file or the whole list. tail runs only after the rename, so an
        // early exit or signal still leaves the arguments recorded.
        std::ofstream(dir / "xdg-open") << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \""
                                        << (dir / "args.tmp").string() << "\"\nmv \"" << (dir / "args.tmp").string()
                                        << "\" \"" << (dir / "args").string() << "\"\n"
                                        << tail << "\n";
        // Owner read, write and execute are enough for the script to be run through PATH.
        stdfs::permissions(dir / "xdg-open", stdfs::perms::owner_all);
        ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);
    }
    ~FakeXdgOpen() { ::setenv("PATH", old_path.c_str(), 1); }

    // Waits up to five seconds for args to appear. If it never does, the read below gives an empty
    // string and the caller's comparison fails.
    std::string args() const {
        // Moved into place whole by the stand-in.
        velmora::testing::wait_for_file_change(
            dir / "args", [&] { return stdfs::exists(dir / "args"); }, std::chrono::seconds(5));
        std::ifstream in(dir / "args");
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
};

} // namespace

// The address holds &, $( ), quotes and a space. It must arrive as exactly one line, and no file x
// may be created, so nothing split or ran it.
TEST(XdgOpener, PassesTheAddressAsOneArgumentWithoutAShell) {
    FakeXdgOpen fake;
    platform::XdgOpener opener;
    const std::string address = "https://site.example.test/launcher/connect?a=1&b=$(touch x);'c' d";
    ASSERT_TRUE(opener.open(address));
    EXPECT_EQ(fake.args(), address + "\n");
    EXPECT_FALSE(stdfs::exists("x"));
}

TEST(XdgOpener, RefusesWhatCannotBeAnAddressAndReportsSpawnFailures) {
    platform::XdgOpener opener;
    // Refused here: an empty string, a leading dash that a handler could take as an option, and an
    // embedded NUL.
    for (const std::string& bad : {std::string(), std::string("-h"), std::string("a\0b", 3)})
        EXPECT_FALSE(opener.open(bad)) << ::testing::PrintToString(bad);

    std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", "/nonexistent-velmora", 1);
    auto missing = opener.open("https://site.example.test/");
    ::setenv("PATH", old_path.c_str(), 1);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message(), "No such file or directory (os error 2)");
}

TEST(XdgOpener, ReportsTheHandlersFailureAndCountsAForegroundBrowserAsOpened) {
    using std::chrono::milliseconds;
    struct Case {
        const char* tail;
        const char* error; // nullptr: success
    };
    const Case cases[] = {
        {"exit 0", nullptr},
        {"echo 'xdg-open: no method available' >&2; exit 3", "xdg-open exited with status 3"},
        {"exit 4", "xdg-open exited with status 4"},
        {"kill -TERM $$", "xdg-open ended by signal 15"},
        {"exec sleep 30", nullptr}, // a browser kept in the foreground: the bound ends the wait
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        FakeXdgOpen fake(c.tail);
        platform::XdgOpener opener(milliseconds(1500));
        auto started = std::chrono::steady_clock::now();
        auto opened = opener.open("https://site.example.test/");
        auto took = std::chrono::steady_clock::now() - started;
        EXPECT_LT(took, std::chrono::seconds(10)) << c.tail;
        if (c.error == nullptr) {
            EXPECT_TRUE(opened) << c.tail << ": " << opened.error().message();
        } else {
            ASSERT_FALSE(opened) << c.tail;
            EXPECT_EQ(opened.error().message(), c.error);
        }
    }
}

TEST(XdgOpener, StartsAtOnceAndGivesTheVerdictLater) {
    FakeXdgOpen fake("sleep 0.3; exit 3");
    platform::XdgOpener opener;
    auto started = opener.start("https://site.example.test/");
    ASSERT_TRUE(started);
    EXPECT_EQ(fake.args(), "https://site.example.test/\n");
    // Calling the returned function blocks until the script exits about 0.3 s later, then maps
    // exit 3 to the error text.
    auto verdict = (*started)();
    ASSERT_FALSE(verdict);
    EXPECT_EQ(verdict.error().message(), "xdg-open exited with status 3");
}

TEST(XdgOpener, AForegroundBrowsersReaperStopsWhenItsOwnerEnds) {
    // The script records its pid and then execs sleep, so the pid written is that of the
    // long-running fake browser.
    FakeXdgOpen fake("echo $$ > \"$(dirname \"$0\")/pid\"; exec sleep 30");
    platform::ThreadOwner reapers;
    platform::XdgOpener opener(std::chrono::milliseconds(200), reapers);
    ASSERT_TRUE(opener.open("https://site.example.test/"));
    // open has returned after the 200 ms bound, but its reaper thread is still waiting on the fake
    // browser.
    EXPECT_EQ(reapers.running(), 1u) << "the reaper still waits for the browser";

    const auto started = std::chrono::steady_clock::now();
    // Joining the owner must end the reaper within five seconds, long before the 30-second sleep
    // ends.
    EXPECT_TRUE(reapers.join_for(std::chrono::seconds(20)));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));

    // The fake browser writes its pid as it starts, which a busy machine may do only after the opener moved on.
    pid_t pid = 0;
    auto pid_written = [&] {
        std::ifstream in(fake.dir / "pid");
        std::string line;
        // Accepted only once a full line ending in a line feed can be read, so a half-written pid
        // is never parsed.
        return std::getline(in, line) && !in.eof() && (std::istringstream(line) >> pid);
    };
    ASSERT_EQ(velmora::testing::wait_for_file_change(fake.dir / "pid", pid_written, std::chrono::seconds(20)),
              velmora::testing::WaitEnd::ready);
    // Signal 0 checks only that the pid still exists: ending the reaper must not have killed the
    // browser. The test then kills and collects it itself.
    EXPECT_EQ(::kill(pid, 0), 0) << "the browser is left running";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}
