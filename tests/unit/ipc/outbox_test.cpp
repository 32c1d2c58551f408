#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "ipc/outbox.hpp"
#include "ipc/task_runner.hpp"

using namespace velmora;

namespace {

// What a take handed out, one text per message: "reply 7", "event game://exit 0", "line text", and "dropped 3" for the
// outbox's notice that 3 lines were dropped.
std::vector<std::string> texts(const std::deque<ipc::Outgoing>& batch) {
    std::vector<std::string> out;
    for (const auto& message : batch) {
        if (const auto* reply = std::get_if<ipc::ReplyMessage>(&message)) {
            out.push_back("reply " + std::to_string(reply->call));
            continue;
        }
        const auto& event = std::get<ipc::EventMessage>(message);
        if (event.name == "game://log" && event.payload.is_string()) {
            out.push_back("line " + event.payload.get<std::string>());
        } else if (event.name == "game://log") {
            const auto count = event.payload.at("droppedLines").get<std::uint64_t>();
            EXPECT_EQ(event.payload, ipc::dropped_lines_notice(count));
            EXPECT_EQ(event.payload.at("line"), ipc::dropped_lines_text(count));
            out.push_back("dropped " + std::to_string(count));
        } else
            out.push_back("event " + event.name + " " + json::to_compact(event.payload));
    }
    return out;
}

} // namespace

TEST(Outbox, RepliesAndEventsLeaveAheadOfWaitingGameLinesButTheGamesExitFollowsThem) {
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
    EXPECT_EQ(texts(outbox.take_all()), (std::vector<std::string>{"reply 7", "event launch://progress 1", "line a",
                                                                  "line b", "event game://exit 0"}));
    outbox.post_event("x", nullptr);
    EXPECT_EQ(wakes, 3);
}

TEST(Outbox, ABoundedTakeHandsOutEveryReplyButOnlyAChunkOfLines) {
    ipc::QueueOutbox outbox;
    for (int i = 0; i < 10; ++i)
        outbox.post_event("game://log", std::string(100, static_cast<char>('0' + i)));
    outbox.post_event("game://exit", 1);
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
    auto rest = texts(outbox.take_all());
    ASSERT_EQ(rest.size(), 7u);
    EXPECT_EQ(rest.back(), "event game://exit 1");
    EXPECT_TRUE(outbox.take_all().empty());
}

TEST(Outbox, AReaderHoldingLinesBackGetsRepliesAndEventsWhileTheLinesWaitAndAreDroppedAndCounted) {
    int wakes = 0;
    ipc::QueueOutbox outbox([&] { ++wakes; }, {"game://log", "game://exit", 1200});
    const std::string big(500, 'x'); // 564 bytes with the cost of a line: two fit the bound
    for (int i = 0; i < 5; ++i)
        outbox.post_event("game://log", big + std::to_string(i));
    outbox.post_event("game://exit", 3);
    outbox.post_reply(4, true, nullptr);
    outbox.post_event("launch://progress", 1);
    EXPECT_EQ(wakes, 2);
    EXPECT_EQ(texts(outbox.take_urgent()), (std::vector<std::string>{"reply 4", "event launch://progress 1"}));
    EXPECT_TRUE(outbox.take_urgent().empty());
    // Still held back: the next reply wakes the host again, and only it leaves.
    outbox.post_reply(5, true, nullptr);
    EXPECT_EQ(wakes, 3);
    EXPECT_EQ(texts(outbox.take_urgent()), (std::vector<std::string>{"reply 5"}));
    EXPECT_EQ(outbox.dropped_lines(), 3u);
    EXPECT_EQ(texts(outbox.take_all()),
              (std::vector<std::string>{"dropped 3", "line " + big + "3", "line " + big + "4", "event game://exit 3"}));
    outbox.post_event("game://log", big);
    outbox.post_event("game://log", big);
    outbox.post_event("game://log", big);
    EXPECT_EQ(outbox.dropped_lines(), 4u);
}

TEST(Outbox, ALaggingReaderLosesTheOldestLinesToOneLineThatCountsThem) {
    struct Case {
        const char* name;
        std::size_t max_bytes;
        std::vector<std::string> posts; // lines, or "reply" / "exit" for a reply or the game's exit
        std::vector<std::string> taken; // what one take_all hands out
    };
    const std::string big(1000, 'x'); // 1064 bytes with the cost of a line; "1" is 65
    const auto dropped = [](std::uint64_t n) { return "dropped " + std::to_string(n); };
    const std::vector<Case> cases = {
        {"within the bound: nothing dropped",
         1 << 20,
         {"1", "reply", "2", "3", "exit"},
         {"reply 9", "line 1", "line 2", "line 3", "event game://exit 0"}},
        {"over the byte bound", 1200, {"1", "reply", big, big, "2"}, {"reply 9", dropped(2), "line " + big, "line 2"}},
        {"a line larger than the byte bound still arrives", 10, {"1", big}, {dropped(1), "line " + big}},
        {"the exit keeps its place between two gaps",
         1200,
         {"1", "exit", big, big, "2"},
         {dropped(1), "event game://exit 0", dropped(1), "line " + big, "line 2"}},
        {"an exit with no line waiting leaves in order with the replies",
         1 << 20,
         {"exit", "reply", "1"},
         {"event game://exit 0", "reply 9", "line 1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ipc::QueueOutbox outbox({}, {"game://log", "game://exit", c.max_bytes});
        for (const auto& post : c.posts) {
            if (post == "reply")
                outbox.post_reply(9, true, nullptr);
            else if (post == "exit")
                outbox.post_event("game://exit", 0);
            else
                outbox.post_event("game://log", post);
        }
        EXPECT_EQ(texts(outbox.take_all()), c.taken);
    }
}

TEST(Outbox, EachGapOfDroppedLinesIsCountedOnceWhereItWas) {
    ipc::QueueOutbox outbox({}, {"game://log", "game://exit", 2 * (1 + 64)}); // two one-character lines
    for (const char* line : {"1", "2", "3", "4"})
        outbox.post_event("game://log", line);
    // Taken one line at a time, the count comes first, then the lines that stayed.
    EXPECT_EQ(texts(outbox.take(1)), (std::vector<std::string>{"dropped 2", "line 3"}));
    for (const char* line : {"5", "6"})
        outbox.post_event("game://log", line);
    EXPECT_EQ(texts(outbox.take_all()), (std::vector<std::string>{"dropped 1", "line 5", "line 6"}));
    outbox.post_event("game://log", "7");
    EXPECT_EQ(texts(outbox.take_all()), (std::vector<std::string>{"line 7"}));
    EXPECT_EQ(ipc::dropped_lines_text(1), "[Velmora] 1 line of game output dropped: the log could not keep up");
}

TEST(Outbox, OnlyTheOutboxsOwnNoticeCarriesACountAGameLineWordedLikeItStaysALine) {
    ipc::QueueOutbox outbox({}, {"game://log", "game://exit", 2 * (1 + 64)}); // two one-character lines
    for (const char* line : {"1", "2", "3"})
        outbox.post_event("game://log", line);
    const std::string worded = ipc::dropped_lines_text(123456789012345678ull);
    outbox.post_event("game://log", worded); // longer than the bound: it waits alone
    const auto taken = outbox.take_all();
    ASSERT_EQ(taken.size(), 2u);
    const auto& notice = std::get<ipc::EventMessage>(taken[0]).payload;
    const auto& line = std::get<ipc::EventMessage>(taken[1]).payload;
    EXPECT_EQ(json::to_compact(notice),
              R"({"line":"[Velmora] 3 lines of game output dropped: the log could not keep up","droppedLines":3})");
    ASSERT_TRUE(line.is_string());
    EXPECT_EQ(line.get<std::string>(), worded);
}

namespace {

// Lines and dropped lines in what a reader took, and the bytes (with the per-line cost) of the lines.
struct Tally {
    std::uint64_t lines = 0;
    std::uint64_t dropped = 0;
    std::uint64_t bytes = 0;
    void add(const std::deque<ipc::Outgoing>& batch) {
        for (const auto& message : batch) {
            const auto* event = std::get_if<ipc::EventMessage>(&message);
            if (!event || event->name != "game://log")
                continue;
            if (!event->payload.is_string()) {
                dropped += event->payload.at("droppedLines").get<std::uint64_t>();
            } else {
                ++lines;
                bytes += event->payload.get_ref<const std::string&>().size() + 64;
            }
        }
    }
};

} // namespace

TEST(Outbox, PostingNeverWaitsForAReaderAndWhatWaitsStaysWithinTheByteBound) {
    constexpr std::size_t kBound = 64 << 10;
    ipc::QueueOutbox outbox({}, {"game://log", "game://exit", kBound});
    std::atomic<bool> stop_flooding{false};
    std::uint64_t posted = 0;
    std::thread game([&] {
        for (; !stop_flooding || posted < 20'000; ++posted)
            outbox.post_event("game://log", std::string(100, 'a') + std::to_string(posted));
    });
    // Nobody reads while the game floods; a reply posted now is the first thing a reader gets.
    outbox.post_reply(5, true, nullptr);
    auto batch = outbox.wait_take(64);
    stop_flooding = true;
    game.join();
    ASSERT_FALSE(batch.empty());
    EXPECT_EQ(texts(batch).front(), "reply 5");
    Tally first;
    first.add(batch);
    // Everything that waited for the stalled reader: within the bound, and every line is either there or counted.
    Tally rest;
    rest.add(outbox.take_all());
    EXPECT_LE(rest.bytes, kBound);
    EXPECT_GT(rest.dropped, 0u);
    EXPECT_EQ(first.lines + first.dropped + rest.lines + rest.dropped, posted);
}

TEST(Outbox, AStartUpBurstArrivesWholeAndInOrderForAReaderThatKeepsReading) {
    // What a large modded game prints while it starts: 60,000 lines of 200 characters (some 15 MiB waiting with the
    // lines' bookkeeping, half the bound), then it ends. The page takes nothing until the whole burst waits (a page
    // busy with its own start), so that a bound much below the burst drops lines every time, however fast the reader.
    constexpr int kLines = 60'000;
    ipc::QueueOutbox outbox;
    std::vector<std::string> seen;
    std::promise<void> posted;
    std::thread reader([&, start = posted.get_future()] {
        start.wait();
        for (auto batch = outbox.wait_take(64 << 10); !batch.empty(); batch = outbox.wait_take(64 << 10))
            for (auto& text : texts(batch))
                seen.push_back(std::move(text));
    });
    std::string line(200, 'm');
    for (int i = 0; i < kLines; ++i) {
        auto number = std::to_string(i);
        line.replace(0, number.size(), number);
        outbox.post_event("game://log", line);
    }
    posted.set_value();
    outbox.post_event("game://exit", 0);
    outbox.close();
    reader.join();
    ASSERT_EQ(seen.size(), kLines + 1u);
    for (int i = 0; i < kLines; ++i)
        ASSERT_TRUE(seen[i].starts_with("line " + std::to_string(i))) << i << ": " << seen[i].substr(0, 60);
    EXPECT_EQ(seen.back(), "event game://exit 0");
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
