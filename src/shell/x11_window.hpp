#pragma once

#include <gdk/gdk.h>

namespace velmora::shell {

// Small X11 services of the window, kept apart because the X headers define names (Status, None) that clash with ours.

// Asks the X server to keep the window's contents in a pixmap of its own (automatic composite redirection), so what
// GTK paints while the window is out of sight is still there to take. False when the server cannot.
bool x11_keep_contents(GdkWindow* window);

// Makes the window's kept contents its background, so the server draws the page the instant the window is mapped,
// and stops keeping them. False when there was nothing to take.
bool x11_contents_as_background(GdkWindow* window);

// Whether the window's kept contents show anything but `background` (sampled along its middle row and column, short
// of its edges): the page has reached the window. True when it cannot tell (nothing kept, not X11).
bool x11_contents_differ_from(GdkWindow* window, const GdkRGBA& background);

// Mapped with every ancestor (a window manager's frame included), so the X server has drawn it.
bool x11_viewable(GdkWindow* window);

// The X server's current time, for requests a window manager weighs by their time (GDK_CURRENT_TIME elsewhere).
guint32 x11_server_time(GdkWindow* window);

} // namespace velmora::shell
