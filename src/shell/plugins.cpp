// The shell's own services that the page may call as "plugin:<component>|<command>" (after the access check).
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "config/log.hpp"
#include "platform/notify.hpp"
#include "platform/opener.hpp"
#include "platform/relaunch.hpp"
#include "shell/shell.hpp"

namespace velmora::shell {

namespace {

// Log target under which restart reports its outcome.
constexpr std::string_view kTarget = "velmora_lib::shell";

// Tauri-style plugin calls carry their options either at the top level or under "options".
const json::Value& options_of(const json::Value& args) {
    // If "options" is present but not an object, the top-level args are used. So {"options": 5,
    // "title": "x"} still yields the title "x".
    if (const auto* options = json::find(args, "options"); options && options->is_object())
        return *options;
    return args;
}

// A missing key and a non-string value (a number, null) both give an empty string, so callers test
// for emptiness rather than presence.
std::string string_arg(const json::Value& args, std::string_view key) {
    const auto* value = json::find(args, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

bool has_control_characters(std::string_view text) {
    // Reading each byte as unsigned char keeps bytes from 0x80 up (UTF-8 text) out of the test.
    // Read as a signed char they would be negative and count as below 0x20.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f)
            return true;
    return false;
}

json::Value size_value(int width, int height) {
    return json::Value{{"width", width}, {"height", height}};
}
json::Value position_value(int x, int y) {
    return json::Value{{"x", x}, {"y", y}};
}

// A null monitor maps to JSON null, so a lookup result can be passed straight in. The geometry is
// multiplied by the integer scale: a 1920x1080 area at scale 2 is reported as 3840x2160, and its
// position is doubled too.
json::Value monitor_value(GdkMonitor* monitor) {
    if (!monitor)
        return nullptr;
    GdkRectangle geometry;
    gdk_monitor_get_geometry(monitor, &geometry);
    int scale = gdk_monitor_get_scale_factor(monitor);
    const char* model = gdk_monitor_get_model(monitor);
    json::Value value = json::Value::object();
    // GDK may have no model string for a monitor; the name is then JSON null rather than an empty
    // string.
    value["name"] = model ? json::Value(model) : json::Value(nullptr);
    value["size"] = size_value(geometry.width * scale, geometry.height * scale);
    value["position"] = position_value(geometry.x * scale, geometry.y * scale);
    value["scaleFactor"] = scale;
    return value;
}

} // namespace

// Matches the component first, then the command. Every matched branch ends in a return, and
// anything unmatched falls through to the refusal at the end. The access check has already run in
// on_message, so this only chooses the service.
void Shell::run_plugin(const PluginCommand& command, const json::Value& args, ipc::CallId call) {
    auto answer = [&](json::Value value) { outbox_->post_reply(call, true, std::move(value)); };
    auto refuse = [&](std::string text) { outbox_->post_reply(call, false, json::Value(std::move(text))); };
    const auto& c = command.component;
    const auto& name = command.command;

    if (c == "opener" && name == "open_url") {
        std::string url = string_arg(args, "url");
        // Both the opener scope and the control-character test must pass. A missing url reaches
        // the scope check as an empty string.
        if (!opener_scope_allows(url) || has_control_characters(url))
            return refuse(fmt::format("Not allowed to open url {}", url));
        if (auto opened = options_.opener->open(url); !opened)
            return refuse(opened.error().display());
        return answer(nullptr);
    }
    if (c == "opener" && name == "reveal_item_in_dir") {
        std::string path = string_arg(args, "path");
        // A non-empty "path" wins. Otherwise the first element of "paths" is used, and only if it
        // is a string: {"paths": ["/tmp/a", "/tmp/b"]} reveals /tmp/a.
        if (path.empty())
            if (const auto* paths = json::find(args, "paths");
                paths && paths->is_array() && !paths->empty() && paths->front().is_string())
                path = paths->front().get<std::string>();
        // Relative paths are refused before the platform sees them: "docs/a.txt" stops here, while
        // "/tmp/a.txt" goes on.
        if (path.empty() || !std::filesystem::path(path).is_absolute())
            return refuse("reveal_item_in_dir needs an absolute path");
        if (auto shown = platform::reveal_item(path, *options_.opener); !shown)
            return refuse(shown.error().display());
        return answer(nullptr);
    }
    if (c == "dialog" && name == "save")
        return open_save_dialog(options_of(args), call);
    if (c == "process" && name == "restart") {
        // On success the process ends and the page gets no answer.
        if (auto restarted = restart(); !restarted)
            return refuse(restarted.error().display());
        return;
    }
    if (c == "notification") {
        // Permission queries always report granted without asking the system; only notify and show
        // do any work.
        if (name == "is_permission_granted")
            return answer(true);
        if (name == "request_permission" || name == "permission_state")
            return answer("granted");
        if (name == "notify" || name == "show") {
            const auto& options = options_of(args);
            // The configured product name goes along as the sender; a missing title or body
            // becomes an empty string.
            auto sent = platform::send_notification(options_.config.product_name, string_arg(options, "title"),
                                                    string_arg(options, "body"));
            if (!sent)
                return refuse(sent.error().display());
            return answer(nullptr);
        }
    }
    if (c == "window") {
        if (name == "start_dragging") {
            (void)start_dragging();
            return answer(nullptr);
        }
        if (name == "internal_toggle_maximize") {
            // Toggles from the window's current maximized state, so two calls in a row return it
            // to where it started.
            if (gtk_window_is_maximized(GTK_WINDOW(window_.get())))
                gtk_window_unmaximize(GTK_WINDOW(window_.get()));
            else
                gtk_window_maximize(GTK_WINDOW(window_.get()));
            return answer(nullptr);
        }
        // Every other window command goes to window_query, which answers or refuses it itself. No
        // window command reaches the refusal at the end.
        return window_query(name, call);
    }
    if (c == "event" && (name == "listen" || name == "unlisten"))
        return answer(nullptr); // the page-side bridge keeps its listeners itself
    if (c == "app") {
        if (name == "name")
            return answer(std::string(options_.config.product_name));
        if (name == "version")
            return answer(std::string(options_.config.version));
        if (name == "identifier")
            return answer(std::string(options_.config.identifier));
        if (name == "shell_version")
            return answer(fmt::format("{}.{}.{}", webkit_get_major_version(), webkit_get_minor_version(),
                                      webkit_get_micro_version()));
        if (name == "supports_multiple_windows")
            return answer(false);
    }
    // A command no branch matched, such as "app.hide", gets the reply "app.hide is not supported
    // on this platform".
    refuse(fmt::format("{}.{} is not supported on this platform", c, name));
}

void Shell::window_query(const std::string& name, ipc::CallId call) {
    auto answer = [&](json::Value value) { outbox_->post_reply(call, true, std::move(value)); };
    GtkWindow* window = GTK_WINDOW(window_.get());
    // The GDK window can be null before realization. The minimized and fullscreen queries then
    // answer false, and current_monitor answers null.
    GdkWindow* gdk = gtk_widget_get_window(window_.get());
    // The sizes and positions GTK reports are multiplied by this integer scale. A 1280x800 window
    // at scale 2 answers width 2560 and height 1600.
    int scale = gtk_widget_get_scale_factor(window_.get());
    GdkDisplay* display = gtk_widget_get_display(window_.get());
    if (name == "is_maximized")
        return answer(static_cast<bool>(gtk_window_is_maximized(window)));
    if (name == "is_minimized")
        return answer(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED) != 0);
    if (name == "is_fullscreen")
        return answer(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN) != 0);
    if (name == "is_focused")
        return answer(static_cast<bool>(gtk_window_is_active(window)));
    if (name == "is_visible")
        return answer(revealed());
    if (name == "is_decorated")
        return answer(static_cast<bool>(gtk_window_get_decorated(window)));
    if (name == "is_resizable")
        return answer(static_cast<bool>(gtk_window_get_resizable(window)));
    // These four are fixed answers; the shell never changes them.
    if (name == "is_maximizable" || name == "is_minimizable" || name == "is_closable" || name == "is_enabled")
        return answer(true);
    if (name == "is_always_on_top")
        return answer(false);
    // GTK may hold no title; the page then gets an empty string.
    if (name == "title")
        return answer(std::string(gtk_window_get_title(window) ? gtk_window_get_title(window) : ""));
    if (name == "scale_factor")
        return answer(static_cast<double>(scale));
    if (name == "get_all_windows")
        return answer(json::Value::array({std::string(options_.config.window.label)}));
    if (name == "theme")
        return answer("dark");
    if (name == "inner_size" || name == "outer_size") {
        // Inner and outer sizes are identical here, since both come from gtk_window_get_size.
        int width = 0, height = 0;
        gtk_window_get_size(window, &width, &height);
        return answer(size_value(width * scale, height * scale));
    }
    if (name == "inner_position" || name == "outer_position") {
        int x = 0, y = 0;
        gtk_window_get_position(window, &x, &y);
        return answer(position_value(x * scale, y * scale));
    }
    if (name == "cursor_position") {
        int x = 0, y = 0;
        // Without a default seat the position stays (0, 0), scaled to (0, 0).
        if (GdkSeat* seat = gdk_display_get_default_seat(display))
            gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
        return answer(position_value(x * scale, y * scale));
    }
    if (name == "current_monitor")
        return answer(gdk ? monitor_value(gdk_display_get_monitor_at_window(display, gdk)) : json::Value(nullptr));
    if (name == "primary_monitor")
        return answer(monitor_value(gdk_display_get_primary_monitor(display)));
    if (name == "available_monitors") {
        json::Value list = json::Value::array();
        // The list follows the display's monitor index order, each entry built by monitor_value.
        for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
            list.push_back(monitor_value(gdk_display_get_monitor(display, i)));
        return answer(std::move(list));
    }
    outbox_->post_reply(call, false, json::Value(fmt::format("window.{} is not supported on this platform", name)));
}

Status Shell::restart() {
    // The new process is started first, and the exit is requested only if that succeeded. A failed
    // relaunch leaves this process running and hands the error to the caller.
    if (auto started = platform::relaunch_self(); !started) {
        log::error(kTarget, "restart failed", {{"error", started.error().display()}});
        return started;
    }
    log::info(kTarget, "restarting", {});
    request_exit();
    return {};
}

} // namespace velmora::shell
