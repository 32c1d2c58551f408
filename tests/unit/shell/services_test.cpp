// The shell's own services against real peers: a notification server and a launcher-entry listener on the session
// bus, and the save dialog.
#include <gtest/gtest.h>

#include <gio/gio.h>

#include "gtk_support.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;

// Fixture whose one page window is static and shared by every test in the suite, opened once in
// SetUpTestSuite; its start_invoke and wait_outcome helpers split an invoke in two, so a test can
// work a native dialog while the call is still pending.
class Services : public ::testing::Test {
protected:
    static inline std::filesystem::path dir;
    static inline PageWindow page;

    static void SetUpTestSuite() {
        // Without a display, page is left unopened; the display check in SetUp runs before each
        // test body, ahead of any use of page.shell.
        if (!display_ready())
            return;
        dir = fresh_dir("services");
        open_page_window(page, dir, plain_page_assets());
    }
    static void TearDownTestSuite() { page.close(); }
    void SetUp() override { VELMORA_REQUIRE_DISPLAY(); }

    // Starts an invoke and leaves it pending; its outcome lands in window.outcome.
    static void start_invoke(const std::string& name, const std::string& args_json) {
        // The resolved value and the rejection both land in window.outcome as {ok, v}. Resetting
        // outcome to undefined first keeps an earlier call's result from being read. The name is
        // JSON-encoded so it stays a string literal, while args_json is pasted in as script
        // source. The script returns null at once and leaves the promise pending.
        ASSERT_TRUE(run_js(page.shell->web_view(), "window.outcome = undefined; window.__VELMORA_IPC__.invoke(" +
                                                       json::Value(name).dump() + ", " + args_json +
                                                       ").then((v) => { window.outcome = {ok: true, v}; }, (e) => "
                                                       "{ window.outcome = {ok: false, v: e}; }); return null"));
    }
    // Polls the page until window.outcome is set; a null from run_js means not yet. If pump_until
    // gives up, the returned value is still null.
    static json::Value wait_outcome() {
        json::Value outcome;
        pump_until([&] {
            auto o = run_js(page.shell->web_view(), "return window.outcome === undefined ? null : window.outcome");
            if (o && !o->is_null())
                outcome = *o;
            return !outcome.is_null();
        });
        return outcome;
    }
};

// Gives nullptr when the environment names no session bus, and also when g_bus_get_sync fails,
// since its error is discarded. The caller owns the returned reference and unrefs it.
GDBusConnection* session_bus() {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        return nullptr;
    return g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
}

// A stand-in notification server: records Notify calls and answers with an id.
struct NotificationServer {
    // Appended by the method handler, which runs only while the test pumps the main context.
    std::vector<std::pair<std::string, std::string>> shown; // (summary, body)
    guint owner = 0, registration = 0;
    GDBusConnection* bus;

    // Registers the object first, then claims the well-known name, so a Notify sent right after
    // the name appears already has a handler.
    explicit NotificationServer(GDBusConnection* connection) : bus(connection) {
        static const char* xml = R"(<node><interface name="org.freedesktop.Notifications">
            <method name="Notify"><arg type="s" direction="in"/><arg type="u" direction="in"/>
            <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="s" direction="in"/>
            <arg type="as" direction="in"/><arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
            <arg type="u" direction="out"/></method></interface></node>)";
        GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
        static const GDBusInterfaceVTable vtable{
            +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                GDBusMethodInvocation* invocation, gpointer self) {
                const gchar *app, *icon, *summary, *body;
                guint32 replaces;
                // The format follows Notify's eight in-arguments. &s borrows the strings from
                // params without copying them, and the nullptr targets skip actions, hints and the
                // timeout.
                g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app, &replaces, &icon, &summary, &body, nullptr,
                              nullptr, nullptr);
                static_cast<NotificationServer*>(self)->shown.emplace_back(summary, body);
                // Always answers id 7, which fills the single "u" out-argument so the caller's
                // call completes.
                g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 7u));
            },
            nullptr,
            nullptr,
            {}};
        registration = g_dbus_connection_register_object(bus, "/org/freedesktop/Notifications", info->interfaces[0],
                                                         &vtable, this, nullptr, nullptr);
        // The info can be released here because the registration keeps its own reference to the
        // interface info.
        g_dbus_node_info_unref(info);
        // Asks to take the name even if another server already owns it on this bus.
        owner = g_bus_own_name_on_connection(bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_REPLACE,
                                             nullptr, nullptr, nullptr, nullptr);
    }
    // Gives up the name before removing the object, so no new Notify is routed to a path that is
    // gone.
    ~NotificationServer() {
        g_bus_unown_name(owner);
        g_dbus_connection_unregister_object(bus, registration);
    }
};

TEST_F(Services, NotificationsReachTheDesktopNotificationServer) {
    GDBusConnection* bus = session_bus();
    VELMORA_REQUIRE_SESSION_BUS(bus);
    NotificationServer server(bus);
    // Lets the bus settle the name ownership before the page sends anything.
    pump_for(200ms);
    EXPECT_EQ(*run_js(page.shell->web_view(),
                      "return await window.__VELMORA_IPC__.invoke('plugin:notification|is_permission_granted')"),
              true);
    auto sent =
        run_js(page.shell->web_view(), R"(return await window.__VELMORA_IPC__.invoke("plugin:notification|notify",
        {options: {title: "Minecraft запущен", body: "Сборка обновлена, игра стартовала."}}))");
    ASSERT_TRUE(sent) << sent.error().display();
    // Delivery is asynchronous; 20 s only bounds a hang.
    ASSERT_TRUE(pump_until([&] { return !server.shown.empty(); }, 20s));
    // The option "title" arrives as Notify's summary; the Cyrillic text checks that UTF-8 passes
    // through unchanged.
    EXPECT_EQ(server.shown[0].first, "Minecraft запущен");
    EXPECT_EQ(server.shown[0].second, "Сборка обновлена, игра стартовала.");
    g_object_unref(bus);
}

TEST_F(Services, TaskbarProgressIsSignalledAsALauncherEntryUpdate) {
    GDBusConnection* bus = session_bus();
    VELMORA_REQUIRE_SESSION_BUS(bus);
    std::vector<std::pair<bool, double>> updates;
    // Listens for Update from any sender and on any path. When a key is missing, the defaults stay
    // in the record: false for visible, -1 for progress.
    guint subscription = g_dbus_connection_signal_subscribe(
        bus, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer data) {
            const gchar* uri;
            GVariant* props;
            g_variant_get(params, "(&s@a{sv})", &uri, &props);
            gboolean visible = FALSE;
            gdouble progress = -1;
            g_variant_lookup(props, "progress-visible", "b", &visible);
            g_variant_lookup(props, "progress", "d", &progress);
            g_variant_unref(props);
            static_cast<std::vector<std::pair<bool, double>>*>(data)->emplace_back(visible, progress);
        },
        &updates, nullptr);
    // Half progress, then indeterminate, then empty options, expected as visible at 0.5, visible,
    // and finally hidden.
    for (const char* args : {"{fraction: 0.5}", "{fraction: null, indeterminate: true}", "{}"})
        ASSERT_TRUE(
            run_js(page.shell->web_view(),
                   std::string("return await window.__VELMORA_IPC__.invoke('window_set_progress', ") + args + ")"))
            << args;
    ASSERT_TRUE(pump_until([&] { return updates.size() >= 3; }, 20s));
    EXPECT_EQ(updates[0], (std::pair{true, 0.5}));
    EXPECT_TRUE(updates[1].first);
    EXPECT_FALSE(updates[2].first);
    g_dbus_connection_signal_unsubscribe(bus, subscription);
    g_object_unref(bus);
}

// Returns the visible file chooser among the top-level windows, taking the last one listed if
// there are several, or nullptr after 20 s.
GtkFileChooser* open_chooser() {
    GtkFileChooser* found = nullptr;
    pump_until(
        [&] {
            GList* windows = gtk_window_list_toplevels();
            for (GList* w = windows; w; w = w->next)
                if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
                    found = GTK_FILE_CHOOSER(w->data);
            g_list_free(windows);
            return found != nullptr;
        },
        20s);
    return found;
}

TEST_F(Services, SaveDialogAnswersTheChosenPathOrNull) {
    auto target = dir / "saved";
    std::filesystem::create_directories(target);
    // The default path carries both a folder and a file name, and a single filter is given, so
    // each of them can be checked on the dialog.
    start_invoke("plugin:dialog|save", R"({options: {defaultPath: ")" + (target / "2026-01-02_10.00.00.png").string() +
                                           R"(", filters: [{name: "Image", extensions: ["png"]}]}})");
    GtkFileChooser* chooser = open_chooser();
    ASSERT_NE(chooser, nullptr);
    // GTK changes the folder asynchronously, and a change that lands after Save cancels the save's own checks: the
    // player's click comes once the folder is shown.
    ASSERT_TRUE(pump_until([&] {
        gchar* folder = gtk_file_chooser_get_current_folder(chooser);
        const bool shown = folder != nullptr && target == folder;
        g_free(folder);
        return shown;
    })) << "the dialog never showed the folder of the default path";
    // The file-name part of the default path becomes the chooser's current name.
    gchar* name = gtk_file_chooser_get_current_name(chooser);
    EXPECT_STREQ(name, "2026-01-02_10.00.00.png");
    g_free(name);
    EXPECT_TRUE(gtk_file_chooser_get_do_overwrite_confirmation(chooser));
    GSList* filters = gtk_file_chooser_list_filters(chooser);
    EXPECT_EQ(g_slist_length(filters), 1u);
    g_slist_free(filters);
    // Renaming before accepting shows that the answer reflects the player's edit, not the default
    // name.
    gtk_file_chooser_set_current_name(chooser, "copy.png");
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    auto outcome = wait_outcome();
    EXPECT_EQ(outcome["ok"], true);
    EXPECT_EQ(outcome["v"], (target / "copy.png").string());

    // A bare file name with no folder; cancelling must resolve with null rather than reject.
    start_invoke("plugin:dialog|save", R"({options: {defaultPath: "shot.png"}})");
    chooser = open_chooser();
    ASSERT_NE(chooser, nullptr);
    gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_CANCEL);
    outcome = wait_outcome();
    EXPECT_EQ(outcome["ok"], true);
    EXPECT_EQ(outcome["v"], nullptr);
}

TEST_F(Services, PermissionRequestsAreDenied) {
    // The web Notification API is answered "denied", while the plugin's own permission check above
    // answers true.
    EXPECT_EQ(*run_js(page.shell->web_view(), "return await Notification.requestPermission()"), "denied");
}

} // namespace
} // namespace velmora::test
