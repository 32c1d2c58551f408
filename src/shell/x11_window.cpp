#include "shell/x11_window.hpp"

#include <X11/extensions/Xcomposite.h>
#include <gdk/gdkx.h>

namespace velmora::shell {

namespace {

bool has_composite(Display* display) {
    int event_base = 0, error_base = 0, major = 0, minor = 2;
    return XCompositeQueryExtension(display, &event_base, &error_base) &&
           XCompositeQueryVersion(display, &major, &minor) && (major > 0 || minor >= 2);
}

} // namespace

bool x11_keep_contents(GdkWindow* window) {
    if (!GDK_IS_X11_WINDOW(window))
        return false;
    Display* display = GDK_WINDOW_XDISPLAY(window);
    if (!has_composite(display))
        return false;
    GdkDisplay* gdk_display = gdk_window_get_display(window);
    gdk_x11_display_error_trap_push(gdk_display);
    XCompositeRedirectWindow(display, GDK_WINDOW_XID(window), CompositeRedirectAutomatic);
    return gdk_x11_display_error_trap_pop(gdk_display) == 0;
}

bool x11_contents_as_background(GdkWindow* window) {
    if (!GDK_IS_X11_WINDOW(window))
        return false;
    Display* display = GDK_WINDOW_XDISPLAY(window);
    Window xid = GDK_WINDOW_XID(window);
    GdkDisplay* gdk_display = gdk_window_get_display(window);
    gdk_x11_display_error_trap_push(gdk_display);
    Pixmap contents = XCompositeNameWindowPixmap(display, xid);
    XSync(display, False);
    bool named = gdk_x11_display_error_trap_pop(gdk_display) == 0 && contents != 0;
    gdk_x11_display_error_trap_push(gdk_display);
    if (named) {
        // The server keeps its own reference for the background.
        XSetWindowBackgroundPixmap(display, xid, contents);
        XFreePixmap(display, contents);
    }
    XCompositeUnredirectWindow(display, xid, CompositeRedirectAutomatic);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    return named;
}

bool x11_viewable(GdkWindow* window) {
    if (!GDK_IS_X11_WINDOW(window))
        return gdk_window_is_viewable(window);
    XWindowAttributes attributes;
    if (!XGetWindowAttributes(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &attributes))
        return false;
    return attributes.map_state == IsViewable;
}

guint32 x11_server_time(GdkWindow* window) {
    if (!window || !GDK_IS_X11_WINDOW(window))
        return GDK_CURRENT_TIME;
    return gdk_x11_get_server_time(window);
}

} // namespace velmora::shell
