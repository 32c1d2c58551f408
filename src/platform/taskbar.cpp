/*
 * Shows progress on the taskbar by emitting the Unity LauncherEntry "Update" signal on the session
 * bus for the application's desktop entry. Each call gets the bus, emits once and reports a
 * failure only to the debug log.
 */
#include "platform/taskbar.hpp"

#include <gio/gio.h>
#include <memory>

#include "config/log.hpp"
#include "platform/glib_ptr.hpp"

namespace velmora::platform {

namespace {
constexpr std::string_view kTarget = "velmora_lib::platform::taskbar";
}

TaskbarProgress::TaskbarProgress(std::string desktop_id)
    : app_uri_("application://" + desktop_id), object_path_("/com/canonical/unity/launcherentry/velmora") {}

void TaskbarProgress::set(std::optional<double> fraction, bool indeterminate) {
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr));
    if (!bus)
        return;
    // set(0.4, false) shows 0.4, set(nullopt, false) hides the bar, and indeterminate shows it at
    // 0.0.
    bool visible = indeterminate || fraction.has_value();
    double value = indeterminate ? 0.0 : fraction.value_or(0.0);
    GVariantBuilder props;
    g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&props, "{sv}", "progress-visible", g_variant_new_boolean(visible));
    g_variant_builder_add(&props, "{sv}", "progress", g_variant_new_double(value));
    GError* raw = nullptr;
    // A null destination broadcasts the signal; passing &props for a{sv} ends the builder into the
    // message.
    if (!g_dbus_connection_emit_signal(bus.get(), nullptr, object_path_.c_str(), "com.canonical.Unity.LauncherEntry",
                                       "Update", g_variant_new("(sa{sv})", app_uri_.c_str(), &props), &raw)) {
        GErrorPtr error(raw);
        log::debug(kTarget, "launcher progress not sent", {{"error", std::string_view(error->message)}});
    }
}

} // namespace velmora::platform
