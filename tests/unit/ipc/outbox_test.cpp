#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ipc/outbox.hpp"
#include "ipc/task_runner.hpp"

using namespace velmora;

namespace {

// What a take handed out, one text per message: "reply 7", "event game://exit 0", "line text".
std::vector<std::string> texts(const std::deque<ipc::Outgoing>& batch) {
    std::vector<std::string> out;
    for (const auto& message : batch) {
        if (const auto* reply = std::get_if<ipc::ReplyMessage>(&message)) {
            out.push_back("reply " + std::to_string(reply->call));
            continue;
        }
        const auto& event = std::get<ipc::EventMessage>(message);
        if (event.name == "game://log")
            out.push_back("line " + event.payload.get<std::string>());
        else
            out.push_back("event " + event.name + " " + json::to_compact(event.payload));
    }
    return out;
}

} // namespace

TEST(Outbox, RepliesAndEventsLeaveInOrderAheadOfWaitingGameLines) {
    int wakes = 0;
    ipc::QueueOutbox outbox([&] { ++wakes; });
    ipc::OutboxEventSink sink(outbox);
    sink.emit("game://log", "a");
    outbox.post_reply(7, true, nullptr);
    sink.emit("game://log", "b");
    outbox.post_event("launch://progress", 1);
    outbox.post_event("game://exit", 0);
    // Once when the queue turned non-empty, once when the first reply came while only lines waited.
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(texts(outbox.take_all()), (std::vector<std::string>{"reply 7", "event launch://progress 1",
                                                                  "event game://exit 0", "line a", "line b"}));
    outbox.post_event("x", nullptr);
    EXPECT_EQ(wakes, 3);
}

TEST(Outbox, ABoundedTakeHandsOutEveryReplyButOnlyAChunkOfLines) {
    ipc::QueueOutbox outbox;
    for (int i = 0; i < 10; ++i)
        outbox.post_event("game://log", std::string(100, static_cast<char>('0' + i)));
    outbox.post_reply(1, false, "no");
    auto first = texts(outbox.take(250));
    ASSERT_EQ(first.size(), 4u); // the reply, then lines until 250 bytes are out
    EXPECT_EQ(first[0], "reply 1");
    EXPECT_EQ(first[1], "line " + std::string(100, '0'));
    EXPECT_EQ(first[3], "line " + std::string(100, '2'));
    outbox.post_reply(2, true, nullptr);
    auto second = texts(outbox.take(1));
    ASSERT_EQ(second.size(), 2u); // at least one line per take
    EXPECT_EQ(second[0], "reply 2");
    EXPECT_EQ(second[1], "line " + std::string(100, '3'));
    EXPECT_EQ(texts(outbox.take_all()).size(), 6u);
    EXPECT_TRUE(outbox.take_all().empty());
}

TEST(Outbox, ALaggingReaderLosesTheOldestLinesToOneLineThatCountsThem) {
    struct Case {
        const char* name;
        ipc::LineBound bound;
        std::vector<std::string> lines; // posted in this order, with a reply and an event among them
        std::vector<std::string> taken; // the lines of one take_all
    };
    const std::string big(1000, 'x');
    const std::vector<Case> cases = {
        {"within both bounds: nothing dropped", {"game://log", 3, 1 << 20}, {"1", "2", "3"}, {"1", "2", "3"}},
        {"over the line count",
         {"game://log", 3, 1 << 20},
         {"1", "2", "3", "4", "5"},
         {ipc::dropped_lines_text(2), "3", "4", "5"}},
        {"one over the line count",
         {"game://log", 2, 1 << 20},
         {"1", "2", "3"},
         {ipc::dropped_lines_text(1), "2", "3"}},
        {"over the byte bound",
         {"game://log", 100, 1200},
         {"1", big, big, "2"},
         {ipc::dropped_lines_text(2), big, "2"}},
        {"a line larger than the byte bound still arrives",
         {"game://log", 100, 10},
         {"1", big},
         {ipc::dropped_lines_text(1), big}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ipc::QueueOutbox outbox({}, c.bound);
        for (std::size_t i = 0; i < c.lines.size(); ++i) {
            outbox.post_event("game://log", c.lines[i]);
            if (i == 0) {
                outbox.post_reply(9, true, nullptr);
                outbox.post_event("game://exit", 0);
            }
        }
        std::vector<std::string> expected = {"reply 9", "event game://exit 0"};
        for (const auto& line : c.taken)
            expected.push_back("line " + line);
        EXPECT_EQ(texts(outbox.take_all()), expected);
    }
}

TEST(Outbox, EachGapOfDroppedLinesIsCountedOnceWhereItWas) {
    ipc::QueueOutbox outbox({}, {"game://log", 2, 1 << 20});
    for (const char* line : {"1", "2", "3", "4"})
        outbox.post_event("game://log", line);
    // Taken one line at a time, the count comes first, then the lines that stayed.
    EXPECT_EQ(texts(outbox.take(1)), (std::vector<std::string>{"line " + ipc::dropped_lines_text(2), "line 3"}));
    for (const char* line : {"5", "6"})
        outbox.post_event("game://log", line);
    EXPECT_EQ(texts(outbox.take_all()),
              (std::vector<std::string>{"line " + ipc::dropped_lines_text(1), "line 5", "line 6"}));
    outbox.post_event("game://log", "7");
    EXPECT_EQ(texts(outbox.take_all()), (std::vector<std::string>{"line 7"}));
    EXPECT_EQ(ipc::dropped_lines_text(1), "[Velmora] 1 line of game output dropped: the log could not keep up");
}

TEST(Outbox, PostingNeverWaitsForAReaderAndWaitTakeWakesForAReply) {
    ipc::QueueOutbox outbox({}, {"game://log", 1000, 1 << 20});
    std::atomic<bool> stop_flooding{false};
    std::thread game([&] {
        for (std::uint64_t i = 0; !stop_flooding; ++i)
            outbox.post_event("game://log", std::to_string(i));
    });
    // Nobody reads while the game floods; a reply posted now is the first thing a reader gets.
    outbox.post_reply(5, true, nullptr);
    auto batch = outbox.wait_take(64);
    stop_flooding = true;
    game.join();
    ASSERT_FALSE(batch.empty());
    EXPECT_EQ(texts(batch).front(), "reply 5");
    outbox.close();
    std::size_t lines = 0;
    for (auto more = outbox.wait_take_all(); !more.empty(); more = outbox.wait_take_all())
        lines += more.size();
    EXPECT_LE(lines, 1001u); // the bound, and the one count line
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
