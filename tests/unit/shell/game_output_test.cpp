#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <fmt/format.h>
#include <malloc.h>
#include <string>
#include <thread>

#include "gtk_support.hpp"
#include "ipc/outbox.hpp"
#include "launch/game_process.hpp"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator counts what it holds; GCC ships no header for it.
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// What of the game's output may wait for the page here: a few hundred lines of 200 characters.
constexpr std::size_t kLineBound = 64 << 10;

// The game's lines and exits as a page's listeners see them; `spinMs` makes every line cost the page that long.
constexpr const char* kListen = R"(
    window.lines = [];
    window.exits = [];
    const ipc = window.__VELMORA_IPC__;
    await ipc.listen("game://log", (line) => {
        window.lines.push(line);
        const until = performance.now() + window.spinMs;
        while (performance.now() < until) {}
    });
    await ipc.listen("game://exit", (code) => window.exits.push({code, lines: window.lines.length}));
    return null;)";

class GameOutputWindow : public ::testing::Test {
protected:
    PageWindow page;
    std::filesystem::path dir;

    void SetUp() override {
        VELMORA_REQUIRE_DISPLAY();
        dir = fresh_dir("game-output");
        open_page_window(page, dir, plain_page_assets(), [](ipc::AppState&, shell::ShellOptions& options) {
            options.line_bound.max_bytes = kLineBound;
        });
    }
    void TearDown() override { page.close(); }

    Result<json::Value> js(const std::string& body) { return run_js(page.shell->web_view(), body); }
    bool exited() {
        auto n = js("return window.exits.length");
        return n && *n == 1;
    }
};

// Bytes this process has allocated and not freed.
std::int64_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    return static_cast<std::int64_t>(__sanitizer_get_current_allocated_bytes());
#else
    const auto info = mallinfo2();
    return static_cast<std::int64_t>(info.uordblks + info.hblkhd);
#endif
}

std::string numbered_line(int i) {
    auto line = fmt::format("game line {}", i);
    line.resize(200, '.');
    return line;
}

TEST_F(GameOutputWindow, ASlowPageLeavesTheLinesInTheOutboxWhereTheOldestAreDroppedAndCounted) {
    ASSERT_TRUE(js(std::string("window.spinMs = 2;") + kListen));
    // A game printing far faster than the page takes its lines (2 ms each), from the pumps' side.
    std::atomic<int> posted = 0;
    std::jthread game([&](std::stop_token flooding) {
        while (!flooding.stop_requested()) {
            for (int k = 0; k < 2000; ++k)
                page.app->events->emit("game://log", json::Value(numbered_line(posted++)));
            std::this_thread::sleep_for(10ms);
        }
        page.app->events->emit("game://exit", json::Value(5));
    });
    ASSERT_TRUE(pump_until([&] { return posted > 50'000; }));
    // An answer asked for during the flood overtakes the lines waiting for the page: at most the batch the page is
    // busy with and the next reach it first.
    auto overtaken = js(R"(
        const before = window.lines.length;
        await window.__VELMORA_IPC__.invoke("settings_get");
        return window.lines.length - before;)");
    ASSERT_TRUE(pump_until([&] { return posted > 100'000; }));
    game.request_stop();
    game.join();
    ASSERT_TRUE(overtaken) << overtaken.error().display();
    EXPECT_LT(overtaken->get<int>(), 1000);

    ASSERT_TRUE(pump_until([&] { return exited(); }));
    EXPECT_GT(page.shell->dropped_lines(), 0u);
    // Every line posted reached the page or was counted where it was dropped, in order, and the exit came last.
    auto lines = js("return window.lines");
    ASSERT_TRUE(lines);
    // The outbox's notice is the one line that is no text: {"line": "[Velmora] N lines ...", "droppedLines": N}.
    std::uint64_t told = 0, received = 0;
    int next = 0;
    for (const auto& value : *lines) {
        if (value.is_object()) {
            const auto count = value.at("droppedLines").get<std::uint64_t>();
            ASSERT_EQ(value.at("line"), ipc::dropped_lines_text(count));
            told += count;
            next += static_cast<int>(count);
            continue;
        }
        ASSERT_EQ(value.get<std::string>(), numbered_line(next)) << "after " << received << " lines";
        ++next;
        ++received;
    }
    EXPECT_EQ(next, posted.load());
    EXPECT_EQ(told, page.shell->dropped_lines());
    EXPECT_EQ(received + told, static_cast<std::uint64_t>(posted.load()));
    EXPECT_EQ(*js("return window.exits[0].code"), 5);
    EXPECT_EQ(*js("return window.exits[0].lines"), lines->size());
    // The page kept up with none of it: far more was dropped than it received.
    EXPECT_GT(told, received);
}

TEST_F(GameOutputWindow, TheBatchesThePageHasTakenAreFreed) {
    ASSERT_TRUE(js(std::string("window.spinMs = 0;") + kListen));
    // One line of 60 KiB a batch, each taken by the page before the next: some 60 MB pass through the window.
    const std::string line(60 << 10, 'x');
    auto send = [&](int count) {
        auto got = js("return window.lines.length");
        ASSERT_TRUE(got);
        const int start = got->get<int>();
        for (int i = start; i < start + count; ++i) {
            page.app->events->emit("game://log", json::Value(line));
            ASSERT_TRUE(pump_until([&] {
                auto seen = js("return window.lines.length");
                return seen && *seen == i + 1;
            }));
        }
    };
    send(20); // the first batches fill caches that stay
    const auto before = allocated_bytes();
    send(1000);
    EXPECT_LT(allocated_bytes() - before, std::int64_t{16} << 20);
}

// The window as the launcher makes it, with the bound on waiting lines it gives its outbox itself.
class GameOutputAsMade : public ::testing::Test {
protected:
    PageWindow page;

    void SetUp() override {
        VELMORA_REQUIRE_DISPLAY();
        open_page_window(page, fresh_dir("game-output-as-made"), plain_page_assets());
        // Besides the lines, the size of each batch they came in: a batch is one call of the delivery function, so
        // the first line of a batch opens it and a microtask after the call closes it.
        ASSERT_TRUE(js(std::string(R"(
            window.spinMs = 0;
            window.batches = [];
            let open = false;
            await window.__VELMORA_IPC__.listen("game://log", () => {
                if (!open) {
                    open = true;
                    window.batches.push(0);
                    queueMicrotask(() => { open = false; });
                }
                ++window.batches[window.batches.length - 1];
            });)") + kListen));
    }
    void TearDown() override { page.close(); }

    Result<json::Value> js(const std::string& body) { return run_js(page.shell->web_view(), body); }

    // Posts `count` lines of 1,000 characters and the game's exit from this (the main) thread, so that all of them
    // wait in the outbox before the page is handed any, then lets the page take them until it has seen the exit.
    void post_and_deliver(int count) {
        ASSERT_TRUE(js("window.lines = []; window.exits = []; window.batches = []; return null"));
        const std::string line(1000, 'x');
        for (int i = 0; i < count; ++i)
            page.app->events->emit("game://log", json::Value(line));
        page.app->events->emit("game://exit", json::Value(0));
        ASSERT_TRUE(pump_until([&] {
            auto n = js("return window.exits.length");
            return n && *n == 1;
        }));
    }
    // The lines of 1,000 characters the page received (a count of dropped lines is shorter).
    int whole_lines_received() { return js("return window.lines.filter((l) => l.length === 1000).length")->get<int>(); }
};

TEST_F(GameOutputAsMade, AtMostFourMiBOfGameLinesWaitForThePage) {
    constexpr int kMiB = 1 << 20;
    // 3.5 MiB of text waits whole.
    post_and_deliver(7 * kMiB / 2 / 1000);
    EXPECT_EQ(page.shell->dropped_lines(), 0u);
    EXPECT_EQ(whole_lines_received(), 7 * kMiB / 2 / 1000);
    // 4.5 MiB does not: the oldest go, and what waited is within 4 MiB (and more than 3.5 MiB).
    post_and_deliver(9 * kMiB / 2 / 1000);
    EXPECT_GT(page.shell->dropped_lines(), 0u);
    const int received = whole_lines_received();
    EXPECT_LE(received * 1000, 4 * kMiB);
    EXPECT_GT(received * 1000, 7 * kMiB / 2);
    EXPECT_EQ(static_cast<std::uint64_t>(received) + page.shell->dropped_lines(), 9u * kMiB / 2 / 1000);
}

TEST_F(GameOutputAsMade, WaitingLinesReachThePageInBoundedBatches) {
    // 2 MiB of lines waiting at once (within the bound): handed over a part at a time, not in one call.
    post_and_deliver(2 * (1 << 20) / 1000);
    EXPECT_EQ(page.shell->dropped_lines(), 0u);
    auto batches = js("return window.batches");
    ASSERT_TRUE(batches);
    int most = 0, total = 0;
    for (const auto& size : *batches) {
        most = std::max(most, size.get<int>());
        total += size.get<int>();
    }
    EXPECT_EQ(total, 2 * (1 << 20) / 1000);
    EXPECT_GE(batches->size(), 4u) << batches->dump();
    EXPECT_LE(most * 1000, 512 << 10) << batches->dump();
}

TEST_F(GameOutputWindow, TheLastWordsOfAGameWhoseChildHoldsItsOutputComeBeforeItsExit) {
    ASSERT_TRUE(js(std::string("window.spinMs = 0;") + kListen));
    auto& app = *page.app;
    const std::uint64_t generation = app.account().lock()->sign_in_generation;
    launch::LaunchCommand command{
        "/bin/sh", {"-c", "sleep 60 & printf 'first\\nlast words without a line feed'; exit 3"}, app.paths.game_data};
    auto game = launch::spawn_game({app.account(), app.paths, app.events, app.game, app.clock, nullptr}, generation,
                                   std::move(command), {});
    ASSERT_TRUE(game) << game.error().display();
    const pid_t pid = game->pid();
    launch::start_exit_watcher(std::move(*game));
    ASSERT_TRUE(pump_until([&] { return exited(); }));
    ::kill(-pid, SIGKILL); // the child left behind
    EXPECT_EQ(*js("return window.exits[0].code"), 3);
    EXPECT_EQ(*js("return window.lines.slice(0, window.exits[0].lines)"),
              (json::Value{"first", "last words without a line feed"}));
}

} // namespace
} // namespace velmora::test
