// The window operations of the shell: the WindowPort commands, resizing from the edges and moving by the page's drag
// region.
#include <cmath>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/log.hpp"
#include "shell/shell.hpp"

namespace velmora::shell {

namespace {

constexpr std::string_view kTarget = "velmora_lib::shell";
constexpr int kResizeBorder = 5;

GdkWindowEdge to_gdk_edge(ResizeEdge edge) {
    switch (edge) {
    case ResizeEdge::North:
        return GDK_WINDOW_EDGE_NORTH;
    case ResizeEdge::South:
        return GDK_WINDOW_EDGE_SOUTH;
    case ResizeEdge::East:
        return GDK_WINDOW_EDGE_EAST;
    case ResizeEdge::West:
        return GDK_WINDOW_EDGE_WEST;
    case ResizeEdge::NorthWest:
        return GDK_WINDOW_EDGE_NORTH_WEST;
    case ResizeEdge::NorthEast:
        return GDK_WINDOW_EDGE_NORTH_EAST;
    case ResizeEdge::SouthWest:
        return GDK_WINDOW_EDGE_SOUTH_WEST;
    case ResizeEdge::SouthEast:
    case ResizeEdge::None:
        break;
    }
    return GDK_WINDOW_EDGE_SOUTH_EAST;
}

const char* cursor_name(ResizeEdge edge) {
    switch (edge) {
    case ResizeEdge::North:
        return "n-resize";
    case ResizeEdge::South:
        return "s-resize";
    case ResizeEdge::East:
        return "e-resize";
    case ResizeEdge::West:
        return "w-resize";
    case ResizeEdge::NorthWest:
        return "nw-resize";
    case ResizeEdge::NorthEast:
        return "ne-resize";
    case ResizeEdge::SouthWest:
        return "sw-resize";
    case ResizeEdge::SouthEast:
        return "se-resize";
    case ResizeEdge::None:
        break;
    }
    return nullptr;
}

bool window_state_has(GtkWidget* window, GdkWindowState flag) {
    GdkWindow* gdk = gtk_widget_get_window(window);
    return gdk && (gdk_window_get_state(gdk) & flag) != 0;
}

} // namespace

Status Shell::show() {
    if (!window_)
        return fail(LauncherError::other("the window does not exist"));
    if (!revealed_) {
        revealed_ = true;
        if (fallback_source_) {
            g_source_remove(fallback_source_);
            fallback_source_ = 0;
        }
        gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window_), FALSE);
        gtk_window_set_skip_pager_hint(GTK_WINDOW(window_), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(window_), TRUE);
        if (options_.config.window.center && !centred_) {
            centred_ = true;
            centre();
        }
        gtk_widget_input_shape_combine_region(window_, nullptr);
        gtk_widget_set_opacity(window_, 1.0);
    }
    gtk_widget_show(window_);
    return {};
}

Status Shell::set_focus() {
    gtk_window_present(GTK_WINDOW(window_));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
}

Status Shell::minimize() {
    gtk_window_iconify(GTK_WINDOW(window_));
    return {};
}

Result<bool> Shell::is_maximized() {
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_)));
}

Status Shell::maximize() {
    gtk_window_maximize(GTK_WINDOW(window_));
    return {};
}

Status Shell::unmaximize() {
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return {};
}

void Shell::request_exit() {
    exit_code_ = 0;
    // Asked from inside a command: let the loop finish the current dispatch first.
    g_idle_add(
        +[](gpointer loop) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(loop));
            return G_SOURCE_REMOVE;
        },
        loop_);
}

Status Shell::set_progress(ipc::TaskbarProgressState state, std::uint64_t value) {
    switch (state) {
    case ipc::TaskbarProgressState::None:
        taskbar_.set(std::nullopt, false);
        break;
    case ipc::TaskbarProgressState::Indeterminate:
        taskbar_.set(std::nullopt, true);
        break;
    case ipc::TaskbarProgressState::Normal:
        taskbar_.set(static_cast<double>(value) / 100.0, false);
        break;
    }
    progress_ = std::pair{state, value};
    return {};
}

bool Shell::on_button_press(GdkEventButton* event) {
    if (event->type == GDK_BUTTON_PRESS)
        held_ = Press{event->button, event->x_root, event->y_root, event->time};
    if (event->button != 1 || event->type != GDK_BUTTON_PRESS || !options_.config.window.resizable)
        return false;
    if (gtk_window_is_maximized(GTK_WINDOW(window_)) || window_state_has(window_, GDK_WINDOW_STATE_FULLSCREEN))
        return false;
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
    auto edge = hit_test_edge(event->x, event->y, width, height, kResizeBorder);
    if (edge == ResizeEdge::None)
        return false;
    // The press starts a resize and never reaches the page.
    held_.reset();
    gtk_window_begin_resize_drag(GTK_WINDOW(window_), to_gdk_edge(edge), static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    return true;
}

void Shell::on_button_release(GdkEventButton* event) {
    if (held_ && held_->button == event->button)
        held_.reset();
}

bool Shell::on_motion(GdkEventMotion* event) {
    ResizeEdge edge = ResizeEdge::None;
    if (options_.config.window.resizable && !gtk_window_is_maximized(GTK_WINDOW(window_)) &&
        !(event->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK))) {
        edge = hit_test_edge(event->x, event->y, gtk_widget_get_allocated_width(GTK_WIDGET(view_)),
                             gtk_widget_get_allocated_height(GTK_WIDGET(view_)), kResizeBorder);
    }
    if (edge != cursor_edge_) {
        cursor_edge_ = edge;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(view_));
        GdkCursor* cursor = nullptr;
        if (const char* name = cursor_name(edge))
            cursor = gdk_cursor_new_from_name(gtk_widget_get_display(window_), name);
        if (gdk)
            gdk_window_set_cursor(gdk, cursor);
        if (cursor)
            g_object_unref(cursor);
    }
    // Over a grip the page does not see the pointer, so its own cursor does not fight ours.
    return edge != ResizeEdge::None;
}

Status Shell::start_dragging() {
    // The page asks after its mousedown; the move needs the button still held.
    if (!held_)
        return {};
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_));
    int x = static_cast<int>(held_->x_root), y = static_cast<int>(held_->y_root);
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
        gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(held_->button), x, y, held_->time);
    held_.reset();
    return {};
}

} // namespace velmora::shell
