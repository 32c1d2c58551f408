/*
 * Shows a desktop notification by calling Notify on the freedesktop notification service over the
 * session bus. send_notification connects synchronously, then sends the call asynchronously and
 * returns at once. on_notify_done finishes the call later and logs a warning if it failed. Per
 * GLib's rules, that callback runs from the thread-default main context of the sending thread.
 */
#include "platform/notify.hpp"

#include <gio/gio.h>
#include <memory>
#include <string>

#include "config/log.hpp"
#include "platform/glib_ptr.hpp"

namespace velmora::platform {

namespace {

constexpr std::string_view kTarget = "velmora_lib::platform::notify";

void on_notify_done(GObject* source, GAsyncResult* result, gpointer) {
    GError* raw = nullptr;
    // The reply is wrapped only so that it is unreferenced; the returned notification id is not
    // used.
    GVariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &raw));
    GErrorPtr error(raw);
    if (error)
        log::warn(kTarget, "notification not shown", {{"error", std::string_view(error->message)}});
}

} // namespace

Status send_notification(std::string_view app_name, std::string_view title, std::string_view body) {
    GError* raw = nullptr;
    GObjectPtr<GDBusConnection> bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &raw));
    GErrorPtr error(raw);
    // With no connection, the GError's message is used when GLib gave one.
    if (!bus)
        return fail(LauncherError::other(std::string("notifications are not available: ") +
                                         (error ? error->message : "no session bus")));
    // Copied into std::string because the variant needs NUL-terminated text, which string_view
    // does not promise.
    std::string app(app_name), summary(title), text(body);
    GVariantBuilder actions;
    // Actions stay an empty string array and hints an empty dictionary.
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Notify(app_name, replaces_id, app_icon, summary, body, actions, hints, expire_timeout)
    g_dbus_connection_call(
        bus.get(), "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
        "Notify",
        g_variant_new("(susssasa{sv}i)", app.c_str(), 0u, "", summary.c_str(), text.c_str(), &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_notify_done, nullptr);
    return {};
}

} // namespace velmora::platform
