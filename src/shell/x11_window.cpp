/*
 * Wraps the X Composite extension for a GDK window. It redirects the window so the server keeps
 * its contents in an off-screen pixmap, can turn that pixmap into the window's background, and can
 * sample it to tell whether anything but a plain colour has been painted. Each X request that can
 * fail runs inside a GDK error trap, so failures come back as false or as "cannot tell" instead of
 * reaching GDK's handler. The two contents functions rely on x11_keep_contents having redirected
 * the window, and x11_contents_as_background ends that redirection. On windows that are not X11,
 * the public functions return a fallback answer.
 */
#include "shell/x11_window.hpp"

#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <algorithm>
#include <cstdlib>
#include <gdk/gdkx.h>
#include <initializer_list>
#include <memory>

namespace velmora::shell {

namespace {

// How far inside the window's edges its contents are sampled.
constexpr int kEdge = 8;

// XDestroyImage is a macro over the image's own destructor.
struct ImageDestroy {
    void operator()(XImage* image) const { XDestroyImage(image); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroy>;

bool has_composite(Display* display) {
    // minor starts at 2 because the version query sends the version the client asks for; the
    // server's answer then has to be at least 0.2.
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
    // pop syncs and returns the error code the trap caught, so 0 means the redirection took.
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
    // Makes any error from naming the pixmap arrive inside the trap; a nonzero pixmap id alone
    // does not prove the server made it.
    XSync(display, False);
    bool named = gdk_x11_display_error_trap_pop(gdk_display) == 0 && contents != 0;
    // A second trap covers setting the background, freeing the pixmap and unredirecting; their
    // errors are ignored because the result is already decided by named.
    gdk_x11_display_error_trap_push(gdk_display);
    if (named) {
        // The server keeps its own reference for the background.
        XSetWindowBackgroundPixmap(display, xid, contents);
        XFreePixmap(display, contents);
    }
    // Unredirected even when nothing was named, so the window is drawn directly again.
    XCompositeUnredirectWindow(display, xid, CompositeRedirectAutomatic);
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    return named;
}

bool x11_contents_differ_from(GdkWindow* window, const GdkRGBA& background) {
    if (!GDK_IS_X11_WINDOW(window))
        return true;
    Display* display = GDK_WINDOW_XDISPLAY(window);
    GdkDisplay* gdk_display = gdk_window_get_display(window);
    gdk_x11_display_error_trap_push(gdk_display);
    Pixmap contents = XCompositeNameWindowPixmap(display, GDK_WINDOW_XID(window));
    XSync(display, False);
    if (gdk_x11_display_error_trap_pop(gdk_display) != 0 || contents == 0)
        return true;
    int scale = gdk_window_get_scale_factor(window);
    // Device pixels, the pixmap's size: a 400×300 window at scale 2 is 800×600.
    int width = gdk_window_get_width(window) * scale, height = gdk_window_get_height(window) * scale;
    // The page's outline is painted a frame or more before its content layers on a busy machine: the lines stop
    // short of the window's edges, so an outlined but still empty page does not count as painted.
    int inset = std::min({kEdge * scale, (width - 1) / 2, (height - 1) / 2});
    gdk_x11_display_error_trap_push(gdk_display);
    // For 800×600 at scale 2, inset is min(16, 399, 299) = 16: the row at y 300 covers x 16 to
    // 783, and the column at x 400 covers y 16 to 583. The halves cap the inset for tiny windows,
    // so a 10-pixel width still keeps 2 pixels.
    ImagePtr row(XGetImage(display, contents, inset, height / 2, static_cast<unsigned>(width - 2 * inset), 1, AllPlanes,
                           ZPixmap));
    ImagePtr column(XGetImage(display, contents, width / 2, inset, 1, static_cast<unsigned>(height - 2 * inset),
                              AllPlanes, ZPixmap));
    XSync(display, False);
    // Errors from reading are ignored here; a failed read yields a null image, which counts as
    // cannot tell.
    gdk_x11_display_error_trap_pop_ignored(gdk_display);
    XFreePixmap(display, contents);
    if (!row || !column)
        return true;
    // An image read from a pixmap carries no colour masks: they are the window's visual's.
    GdkVisual* visual = gdk_window_get_visual(window);
    guint32 masks[3];
    gdk_visual_get_red_pixel_details(visual, &masks[0], nullptr, nullptr);
    gdk_visual_get_green_pixel_details(visual, &masks[1], nullptr, nullptr);
    gdk_visual_get_blue_pixel_details(visual, &masks[2], nullptr, nullptr);
    // Scales a channel's masked bits to 0–255. For mask 0xF800 and pixel 0xF800: 31 × 255 / 31 =
    // 255. A zero mask returns 0 before __builtin_ctzl, which is undefined for zero.
    auto channel = [](unsigned long pixel, unsigned long mask) {
        if (!mask)
            return 0;
        return static_cast<int>((pixel & mask) >> __builtin_ctzl(mask)) * 255 /
               static_cast<int>(mask >> __builtin_ctzl(mask));
    };
    // The background is rounded the same way, so 0.5 becomes 128.
    const int r = static_cast<int>(background.red * 255 + 0.5), g = static_cast<int>(background.green * 255 + 0.5),
              b = static_cast<int>(background.blue * 255 + 0.5);
    bool differs = false;
    for (XImage* image : {row.get(), column.get()}) {
        for (int y = 0; y < image->height && !differs; ++y)
            for (int x = 0; x < image->width && !differs; ++x) {
                unsigned long pixel = XGetPixel(image, x, y);
                // A tolerance of 2 per channel absorbs rounding. The first pixel beyond it ends
                // the scan of both images.
                differs = std::abs(channel(pixel, masks[0]) - r) > 2 || std::abs(channel(pixel, masks[1]) - g) > 2 ||
                          std::abs(channel(pixel, masks[2]) - b) > 2;
            }
    }
    return differs;
}

bool x11_viewable(GdkWindow* window) {
    if (!GDK_IS_X11_WINDOW(window))
        return gdk_window_is_viewable(window);
    XWindowAttributes attributes;
    // A failed request counts as not viewable.
    if (!XGetWindowAttributes(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &attributes))
        return false;
    return attributes.map_state == IsViewable;
}

guint32 x11_server_time(GdkWindow* window) {
    // For a null window or a window that is not X11, GDK_CURRENT_TIME stands in.
    // gdk_x11_get_server_time waits on a round trip to the server.
    if (!window || !GDK_IS_X11_WINDOW(window))
        return GDK_CURRENT_TIME;
    return gdk_x11_get_server_time(window);
}

} // namespace velmora::shell
