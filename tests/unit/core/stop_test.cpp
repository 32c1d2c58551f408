#include <gtest/gtest.h>

#include <future>
#include <poll.h>
#include <thread>

#include "core/stop.hpp"

using namespace velmora;
using namespace std::chrono_literals;

namespace {

const LauncherError kClosing = LauncherError::network("the launcher is closing");

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
}

} // namespace

// A wait far longer than any test is woken by the raise of either source, from another thread, and gives the reason
// of the source that was raised; the waiting thread is released by the raise itself, not by a clock.
TEST(Stop, AWaitIsWokenByTheCancelAndByTheExitAndCarriesTheReason) {
    struct Case {
        const char* name;
        bool exit;
        LauncherError reason;
    };
    const Case cases[] = {{"cancel", false, LauncherError::cancelled()}, {"exit", true, kClosing}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StopSource cancel(LauncherError::cancelled());
        StopSource closing(kClosing);
        const Stop stop(&cancel, &closing);
        std::promise<void> waiting;
        auto woken = std::async(std::launch::async, [&] {
            waiting.set_value();
            return stop.wait_until(std::chrono::steady_clock::time_point::max());
        });
        waiting.get_future().wait();
        (c.exit ? closing : cancel).raise();
        auto reason = woken.get();
        ASSERT_TRUE(reason);
        EXPECT_EQ(*reason, c.reason);
        EXPECT_EQ(stop.reason(), c.reason);
        EXPECT_TRUE(stop.requested());
    }
}

// The sources are asked in order: with both raised, the first one's reason; a source named twice counts once.
TEST(Stop, TheFirstRaisedSourceInOrderGivesTheReason) {
    StopSource cancel(LauncherError::cancelled());
    StopSource closing(kClosing);
    const Stop cancel_first = Stop(&cancel).then(Stop(&closing, &cancel));
    const Stop exit_first(&closing, &cancel);
    EXPECT_FALSE(cancel_first.reason());
    EXPECT_FALSE(cancel_first.requested());
    closing.raise();
    EXPECT_EQ(cancel_first.reason(), kClosing);
    cancel.raise();
    EXPECT_EQ(cancel_first.reason(), LauncherError::cancelled());
    EXPECT_EQ(exit_first.reason(), kClosing);
    const auto fds = cancel_first.fds();
    EXPECT_EQ(fds[0], cancel.fd());
    EXPECT_EQ(fds[1], closing.fd());
    EXPECT_EQ(fds[2], -1) << "the cancel named again was added twice";
}

// The descriptor is readable exactly while the source is raised: a poll() beside other descriptors sees the raise,
// and a lowered cancel (the next launch admitted) no longer wakes anything.
TEST(Stop, TheDescriptorIsReadableExactlyWhileRaised) {
    StopSource cancel(LauncherError::cancelled());
    ASSERT_GE(cancel.fd(), 0);
    EXPECT_FALSE(readable(cancel.fd()));
    EXPECT_FALSE(cancel.raise());
    EXPECT_TRUE(cancel.raise()) << "a second raise reports the first";
    EXPECT_TRUE(readable(cancel.fd()));
    EXPECT_TRUE(cancel.lower());
    EXPECT_FALSE(cancel.raised());
    EXPECT_FALSE(readable(cancel.fd()));
    EXPECT_FALSE(cancel.lower());
    EXPECT_FALSE(Stop(&cancel).wait_until(std::chrono::steady_clock::now()));
    cancel.raise();
    EXPECT_EQ(Stop(&cancel).wait_for(0s), LauncherError::cancelled()) << "a raised stop answers without waiting";
}

// An empty stop never stops, and its wait ends at the deadline.
TEST(Stop, AnEmptyStopNeverStops) {
    const Stop none;
    EXPECT_FALSE(none.can_stop());
    EXPECT_FALSE(none.requested());
    EXPECT_FALSE(none.reason());
    EXPECT_FALSE(none.wait_until(std::chrono::steady_clock::now()));
    EXPECT_FALSE(Stop(nullptr, nullptr).can_stop());
}
