/*
 * Checks that primary_monitor_size, asked from a worker thread, is answered only by the main loop.
 * The first test pumps the loop until the worker is done and compares against GDK's own geometry.
 * The second joins without pumping, so the call must give up after its limit.
 */
#include <atomic>
#include <thread>

#include "gtk_support.hpp"
#include "shell/monitor.hpp"

using namespace velmora;

TEST(PrimaryMonitor, AskedFromAWorkerThreadAnswersInPhysicalPixels) {
    VELMORA_REQUIRE_DISPLAY();
    GdkDisplay* display = gdk_display_get_default();
    // Falls back to the first monitor when none is marked primary.
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display) ?: gdk_display_get_monitor(display, 0);
    ASSERT_NE(monitor, nullptr);
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = gdk_monitor_get_scale_factor(monitor);

    std::optional<std::pair<std::uint32_t, std::uint32_t>> answer;
    std::atomic<bool> done{false};
    std::thread worker([&] {
        answer = shell::primary_monitor_size();
        done = true;
    });
    // The main thread pumps while the worker waits; joining first would leave the worker's request
    // unanswered.
    bool answered = test::pump_until([&] { return done.load(); }, std::chrono::seconds(10));
    worker.join();
    ASSERT_TRUE(answered);
    ASSERT_TRUE(answer);
    // For example, a 1920x1080 geometry at scale 2 expects 3840x2160.
    EXPECT_EQ(*answer, (std::pair{static_cast<std::uint32_t>(geometry.width * scale),
                                  static_cast<std::uint32_t>(geometry.height * scale)}));
}

TEST(PrimaryMonitor, NoAnswerWhileTheLoopDoesNotRunGivesNothing) {
    VELMORA_REQUIRE_DISPLAY();
    // Starts non-empty, so nullopt proves the call returned nothing.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> answer{std::pair{1u, 1u}};
    std::thread worker([&] { answer = shell::primary_monitor_size(std::chrono::milliseconds(100)); });
    worker.join(); // the main thread does not iterate meanwhile
    EXPECT_EQ(answer, std::nullopt);
    test::pump_for(std::chrono::milliseconds(50)); // the late answer finds nobody waiting
}
