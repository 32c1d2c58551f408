#include "x11_maps.hpp"

#include <X11/Xlib.h>

namespace velmora::test {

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

} // namespace velmora::test
