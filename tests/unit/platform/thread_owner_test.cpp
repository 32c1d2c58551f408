#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <poll.h>

#include "common/processes.hpp"
#include "platform/thread_owner.hpp"

using namespace velmora;
using namespace std::chrono_literals;

TEST(ThreadOwner, TheOwnersEndStopsAndJoinsEveryJob) {
    const std::size_t before = velmora::testing::baseline_thread_count();
    std::atomic<int> stopped{0};
    {
        platform::ThreadOwner owner;
        owner.start([](std::stop_token) {}); // over at once
        owner.start([&](std::stop_token stop) {
            std::mutex mutex;
            std::condition_variable_any wake;
            std::unique_lock lock(mutex);
            if (wake.wait(lock, stop, [] { return false; }); stop.stop_requested())
                ++stopped;
        });
        owner.start([&](std::stop_token stop) {
            platform::StopFd wake(stop);
            pollfd fd{wake.fd(), POLLIN, 0};
            if (::poll(&fd, 1, -1) == 1)
                ++stopped;
        });
        EXPECT_TRUE(velmora::testing::threads_down_to(before + 2)) << "the first job has ended";
        EXPECT_EQ(owner.running(), 2u);
    }
    EXPECT_EQ(stopped.load(), 2);
    EXPECT_EQ(velmora::testing::live_thread_count(), before) << "a thread outlived its owner";
}

TEST(ThreadOwner, AJobThatIgnoresTheStopDoesNotHoldTheBoundedJoin) {
    // A stand-in for a name lookup stuck in the resolver: it ends only when the test lets it.
    platform::ThreadOwner owner;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> quick_stopped{false};
    owner.start([released](std::stop_token) { released.wait(); });
    owner.start([&](std::stop_token stop) {
        platform::StopFd wake(stop);
        pollfd fd{wake.fd(), POLLIN, 0};
        quick_stopped = ::poll(&fd, 1, -1) == 1;
    });

    const auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(owner.join_for(300ms));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, 5s) << "the join waited past its bound";
    EXPECT_TRUE(quick_stopped.load());
    EXPECT_EQ(owner.running(), 1u) << "the stopped job was joined, the stuck one is still owned";

    release.set_value();
    EXPECT_TRUE(owner.join_for(20s));
    EXPECT_EQ(owner.running(), 0u);
}

TEST(ThreadOwner, FinishedThreadsAreCollectedAsNewJobsStart) {
    platform::ThreadOwner owner;
    const std::size_t before = velmora::testing::baseline_thread_count();
    std::atomic<int> ran{0};
    for (int i = 0; i < 50; ++i) {
        owner.start([&](std::stop_token) { ++ran; });
        // Started from a job as well: the owner is thread-safe.
        owner.start([&](std::stop_token) { owner.start([&](std::stop_token) { ++ran; }); });
    }
    // Every job has finished once its thread has left (a job marks itself finished before that); none was joined
    // since, as no job started after it finished.
    ASSERT_TRUE(velmora::testing::threads_down_to(before));
    EXPECT_EQ(ran.load(), 100);
    EXPECT_EQ(owner.running(), 0u);

    // The next start joins them all: only its own job is left held.
    std::promise<void> release;
    owner.start([released = release.get_future()](std::stop_token) mutable { released.wait(); });
    EXPECT_EQ(owner.held(), 1u) << "finished threads left unjoined by start()";
    release.set_value();
    EXPECT_TRUE(owner.join_for(20s));
    EXPECT_EQ(owner.held(), 0u);
}
