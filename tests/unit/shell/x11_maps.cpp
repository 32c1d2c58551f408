#include "x11_maps.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <gdk/gdkx.h>

namespace velmora::test {

unsigned long x11_id(GdkWindow* window) {
    return gdk_x11_window_get_xid(window);
}

unsigned long top_level(::Display* display, unsigned long window) {
    while (true) {
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (!XQueryTree(display, window, &root, &parent, &children, &count))
            return window;
        if (children)
            XFree(children);
        if (parent == root || parent == 0)
            return window;
        window = parent;
    }
}

MapWatch::MapWatch(const std::string& display_name) : display_(XOpenDisplay(display_name.c_str())) {
    if (!display_)
        return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    // The selection is in place once the server has answered.
    XSync(display_, False);
}

MapWatch::~MapWatch() {
    if (display_)
        XCloseDisplay(display_);
}

std::vector<unsigned long> MapWatch::mapped() {
    if (!display_)
        return mapped_;
    XSync(display_, False);
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == MapNotify)
            mapped_.push_back(event.xmap.window);
    }
    return mapped_;
}

DamageWatch::DamageWatch(const std::string& display_name, unsigned long window)
    : display_(XOpenDisplay(display_name.c_str())) {
    int error_base = 0;
    if (!display_ || !XDamageQueryExtension(display_, &event_base_, &error_base))
        return;
    // Every drawing reported with its own rectangle, none merged into the area drawn before.
    damage_ = XDamageCreate(display_, window, XDamageReportRawRectangles);
    XSync(display_, False);
}

DamageWatch::~DamageWatch() {
    if (damage_)
        XDamageDestroy(display_, damage_);
    if (display_)
        XCloseDisplay(display_);
}

std::vector<DamageWatch::Area> DamageWatch::take() {
    std::vector<Area> areas;
    if (!damage_)
        return areas;
    XSync(display_, False);
    while (XPending(display_) > 0) {
        XEvent event;
        XNextEvent(display_, &event);
        if (event.type == event_base_ + XDamageNotify) {
            const auto& notice = reinterpret_cast<const XDamageNotifyEvent&>(event);
            areas.push_back({notice.area.x, notice.area.y, notice.area.width, notice.area.height});
        }
    }
    return areas;
}

} // namespace velmora::test
