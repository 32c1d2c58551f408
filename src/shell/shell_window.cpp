// The window operations of the shell: the WindowPort commands, resizing from the edges and moving by the page's drag
// region.
#include <cmath>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "config/log.hpp"
#include "shell/frame_colour.hpp"
#include "shell/shell.hpp"
#include "shell/x11_window.hpp"

namespace velmora::shell {

namespace {

constexpr std::string_view kTarget = "velmora_lib::shell";
constexpr int kResizeBorder = 5;
// How long the window waits for the page's frame once the page asked for it. A page paints within a frame or two;
// the bound matters only on a starved machine, where showing a little later beats showing an older frame. When the
// page has not reached the window at all yet (a starved machine can take seconds to bring its first frame), the wait
// is longer: the bound then only keeps a page that never paints anything but the frame colour from hiding the window
// for good.
constexpr unsigned kNextFrameWaitMs = 1500;
constexpr unsigned kFirstFrameWaitMs = 5000;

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
        wait_for_frame_then_reveal();
        return {};
    }
    if (!reveal_pending_)
        gtk_widget_show(window_.get());
    return {};
}

// The page asks after two animation frames, but the frame it painted may still be on its way from the web process.
// The window waits for the web view's next paint (bounded), so it never shows a frame older than the request.
void Shell::wait_for_frame_then_reveal() {
    reveal_pending_ = true;
    frame_handler_ =
        g_signal_connect_after(view_, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                                   auto* self = static_cast<Shell*>(data);
                                   // After the paint has reached the X server.
                                   if (!self->frame_idle_)
                                       self->frame_idle_ = g_idle_add(
                                           +[](gpointer data) -> gboolean {
                                               auto* self = static_cast<Shell*>(data);
                                               self->frame_idle_ = 0;
                                               // A draw before the page's painted frame has arrived shows only
                                               // the window's background or the page's bare outline: a later
                                               // draw brings the page.
                                               if (self->page_reached_window())
                                                   self->finish_reveal();
                                               return G_SOURCE_REMOVE;
                                           },
                                           self);
                                   return FALSE;
                               }),
                               this);
    // A page already in the window only waits for its latest frame; one not yet there is waited for longer.
    frame_cap_ = g_timeout_add(
        page_reached_window() ? kNextFrameWaitMs : kFirstFrameWaitMs,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<Shell*>(data);
            self->frame_cap_ = 0;
            self->finish_reveal();
            return G_SOURCE_REMOVE;
        },
        this);
}

bool Shell::page_reached_window() const {
    GdkWindow* gdk = gtk_widget_get_window(window_.get());
    return !keeping_contents_ || !gdk || x11_contents_differ_from(gdk, kFrameColour);
}

void Shell::stop_waiting_for_frame() {
    if (frame_handler_ && view_)
        g_signal_handler_disconnect(view_, frame_handler_);
    frame_handler_ = 0;
    for (unsigned* source : {&frame_cap_, &frame_idle_}) {
        if (*source)
            g_source_remove(*source);
        *source = 0;
    }
}

void Shell::finish_reveal() {
    if (!reveal_pending_)
        return;
    stop_waiting_for_frame();
    reveal_pending_ = false;
    reveal_at_final_place();
    if (focus_after_reveal_) {
        focus_after_reveal_ = false;
        (void)set_focus();
    }
    if (held_show_reply_) {
        auto reply = std::move(*held_show_reply_);
        held_show_reply_.reset();
        deliver_reply(reply);
    }
}

// The window leaves its hiding place whole: what GTK last painted there becomes the window's X background, which the
// server draws the instant the window is mapped (before GTK's first paint, whatever the window manager or compositor
// does), and the window is handed to the window manager already at its final place.
void Shell::reveal_at_final_place() {
    GdkWindow* gdk = gtk_widget_get_window(window_.get());
    if (!gdk) {
        gtk_widget_show_all(window_.get());
        return;
    }
    gdk_display_sync(gdk_window_get_display(gdk));
    first_frame_ = keeping_contents_ && x11_contents_as_background(gdk);
    keeping_contents_ = false;

    // GTK keeps the window mapped throughout, so WebKit never sees the page hidden; only the X window is withdrawn
    // and mapped again, now managed.
    gdk_window_hide(gdk);
    gdk_window_set_override_redirect(gdk, FALSE);
    if (options_.config.window.center)
        centre();
    gdk_window_show(gdk);
    gdk_display_flush(gdk_window_get_display(gdk));
    if (!first_frame_)
        return;

    // Once the server has shown the window and GTK has drawn it there, the background goes back to the plain frame
    // colour (a stale picture would show in areas a resize uncovers). Not before that draw: an expose in between (a
    // window manager's reparenting) is painted with the background, and on a busy machine GTK's draw comes late.
    first_frame_watch_ = g_timeout_add(
        40,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<Shell*>(data);
            GdkWindow* gdk = gtk_widget_get_window(self->window_.get());
            if (gdk && !x11_viewable(gdk))
                return G_SOURCE_CONTINUE;
            self->first_frame_watch_ = 0;
            self->first_draw_handler_ = g_signal_connect_after(
                self->window_.get(), "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer data) -> gboolean {
                    auto* self = static_cast<Shell*>(data);
                    if (!self->first_frame_watch_)
                        self->first_frame_watch_ = g_idle_add(
                            +[](gpointer data) -> gboolean {
                                auto* self = static_cast<Shell*>(data);
                                self->first_frame_watch_ = 0;
                                self->drop_first_frame();
                                return G_SOURCE_REMOVE;
                            },
                            self);
                    return FALSE;
                }),
                self);
            gtk_widget_queue_draw(self->window_.get());
            return G_SOURCE_REMOVE;
        },
        this);
}

void Shell::drop_first_frame() {
    if (first_draw_handler_ && window_)
        g_signal_handler_disconnect(window_.get(), first_draw_handler_);
    first_draw_handler_ = 0;
    if (!first_frame_)
        return;
    first_frame_ = false;
    if (GdkWindow* gdk = window_ ? gtk_widget_get_window(window_.get()) : nullptr) {
        G_GNUC_BEGIN_IGNORE_DEPRECATIONS
        gdk_window_set_background_rgba(gdk, &kFrameColour);
        G_GNUC_END_IGNORE_DEPRECATIONS
    }
}

Status Shell::set_focus() {
    if (reveal_pending_) {
        focus_after_reveal_ = true;
        return {};
    }
    gtk_window_present(GTK_WINDOW(window_.get()));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
    return {};
}

void Shell::bring_to_front() {
    if (!window_)
        return;
    if (!revealed()) {
        focus_after_reveal_ = true;
        return;
    }
    gtk_window_deiconify(GTK_WINDOW(window_.get()));
    // The request carries the server's time: a window manager that prevents focus stealing honours a fresh one.
    gtk_window_present_with_time(GTK_WINDOW(window_.get()), x11_server_time(gtk_widget_get_window(window_.get())));
    gtk_widget_grab_focus(GTK_WIDGET(view_));
}

Status Shell::minimize() {
    gtk_window_iconify(GTK_WINDOW(window_.get()));
    return {};
}

Result<bool> Shell::is_maximized() {
    return static_cast<bool>(gtk_window_is_maximized(GTK_WINDOW(window_.get())));
}

Status Shell::maximize() {
    gtk_window_maximize(GTK_WINDOW(window_.get()));
    return {};
}

Status Shell::unmaximize() {
    gtk_window_unmaximize(GTK_WINDOW(window_.get()));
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
        loop_.get());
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
    if (gtk_window_is_maximized(GTK_WINDOW(window_.get())) ||
        window_state_has(window_.get(), GDK_WINDOW_STATE_FULLSCREEN))
        return false;
    int width = gtk_widget_get_allocated_width(GTK_WIDGET(view_));
    int height = gtk_widget_get_allocated_height(GTK_WIDGET(view_));
    auto edge = hit_test_edge(event->x, event->y, width, height, kResizeBorder);
    if (edge == ResizeEdge::None)
        return false;
    // The press starts a resize and never reaches the page.
    held_.reset();
    gtk_window_begin_resize_drag(GTK_WINDOW(window_.get()), to_gdk_edge(edge), static_cast<gint>(event->button),
                                 static_cast<gint>(event->x_root), static_cast<gint>(event->y_root), event->time);
    return true;
}

void Shell::on_button_release(GdkEventButton* event) {
    if (held_ && held_->button == event->button)
        held_.reset();
}

bool Shell::on_motion(GdkEventMotion* event) {
    ResizeEdge edge = ResizeEdge::None;
    if (options_.config.window.resizable && !gtk_window_is_maximized(GTK_WINDOW(window_.get())) &&
        !(event->state & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK))) {
        edge = hit_test_edge(event->x, event->y, gtk_widget_get_allocated_width(GTK_WIDGET(view_)),
                             gtk_widget_get_allocated_height(GTK_WIDGET(view_)), kResizeBorder);
    }
    if (edge != cursor_edge_) {
        cursor_edge_ = edge;
        GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(view_));
        platform::GObjectPtr<GdkCursor> cursor;
        if (const char* name = cursor_name(edge))
            cursor.reset(gdk_cursor_new_from_name(gtk_widget_get_display(window_.get()), name));
        if (gdk)
            gdk_window_set_cursor(gdk, cursor.get());
    }
    // Over a grip the page does not see the pointer, so its own cursor does not fight ours.
    return edge != ResizeEdge::None;
}

Status Shell::start_dragging() {
    // The page asks after its mousedown; the move needs the button still held.
    if (!held_)
        return {};
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(window_.get()));
    int x = static_cast<int>(held_->x_root), y = static_cast<int>(held_->y_root);
    if (GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr)
        gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(GTK_WINDOW(window_.get()), static_cast<gint>(held_->button), x, y, held_->time);
    held_.reset();
    return {};
}

} // namespace velmora::shell
