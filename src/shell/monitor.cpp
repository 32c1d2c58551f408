#include "shell/monitor.hpp"

#include <future>
#include <gtk/gtk.h>
#include <memory>

namespace velmora::shell {

namespace {

using Size = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

Size measure_on_main_thread() {
    GdkDisplay* display = gdk_display_get_default();
    if (!display)
        return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return std::nullopt;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = gdk_monitor_get_scale_factor(monitor);
    if (geometry.width <= 0 || geometry.height <= 0 || scale <= 0)
        return std::nullopt;
    return std::pair{static_cast<std::uint32_t>(geometry.width * scale),
                     static_cast<std::uint32_t>(geometry.height * scale)};
}

} // namespace

Size primary_monitor_size(std::chrono::milliseconds limit) {
    if (g_main_context_is_owner(g_main_context_default()))
        return measure_on_main_thread();
    // An idle source always runs on the loop's own thread (an invoke could run here when the loop is between
    // iterations). The promise is shared with it, as it may run after this caller gave up waiting.
    auto answer = std::make_shared<std::promise<Size>>();
    std::future<Size> future = answer->get_future();
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        +[](gpointer data) -> gboolean {
            (*static_cast<std::shared_ptr<std::promise<Size>>*>(data))->set_value(measure_on_main_thread());
            return G_SOURCE_REMOVE;
        },
        new std::shared_ptr<std::promise<Size>>(answer),
        +[](gpointer data) { delete static_cast<std::shared_ptr<std::promise<Size>>*>(data); });
    if (future.wait_for(limit) != std::future_status::ready)
        return std::nullopt;
    return future.get();
}

} // namespace velmora::shell
