#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "ipc/outbox.hpp"
#include "ipc/task_runner.hpp"

using namespace velmora;

TEST(Outbox, KeepsPostOrderAcrossRepliesAndEvents) {
    int wakes = 0;
    ipc::QueueOutbox outbox([&] { ++wakes; });
    ipc::OutboxEventSink sink(outbox);
    sink.emit("game://log", "line");
    outbox.post_reply(7, true, nullptr);
    outbox.post_event("game://exit", 0);
    EXPECT_EQ(wakes, 1); // woken once while the queue was waiting to be taken
    auto all = outbox.take_all();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(std::get<ipc::EventMessage>(all[0]).name, "game://log");
    EXPECT_EQ(std::get<ipc::ReplyMessage>(all[1]).call, 7u);
    EXPECT_EQ(std::get<ipc::EventMessage>(all[2]).payload, 0);
    outbox.post_event("x", nullptr);
    EXPECT_EQ(wakes, 2);
}

TEST(TaskRunner, RunsTasksOnTheirOwnThreadsAndWaitsForAll) {
    ipc::QueueOutbox outbox;
    std::atomic<int> done{0};
    {
        ipc::TaskRunner runner;
        auto main_id = std::this_thread::get_id();
        for (int i = 0; i < 64; ++i)
            runner.spawn([&, i] {
                EXPECT_NE(std::this_thread::get_id(), main_id);
                if (i % 8 == 0) // a task may start another
                    runner.spawn([&] { ++done; });
                ++done;
            });
        runner.wait_idle();
        EXPECT_EQ(done.load(), 72);
        EXPECT_EQ(runner.running(), 0u);
        runner.spawn([&] { ++done; });
    } // the destructor joins the last one
    EXPECT_EQ(done.load(), 73);
}
