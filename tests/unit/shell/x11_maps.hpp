#pragma once

#include <string>
#include <vector>

// Windows appearing on the screen, read from the X server's own notices (kept apart: Xlib's macros clash with ours).

typedef struct _XDisplay Display;
typedef struct _GdkWindow GdkWindow;

namespace velmora::test {

// The X window behind a GDK window of this process.
unsigned long x11_id(GdkWindow* window);

// The child of the root window that holds `window`: its window manager's frame, or the window itself.
unsigned long top_level(::Display* display, unsigned long window);

// Every window mapped as a child of the root window (a window manager's frame, an override-redirect window) from its
// start on, through a connection of its own to the X server `display_name`.
class MapWatch {
public:
    explicit MapWatch(const std::string& display_name);
    ~MapWatch();
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    // False when the server could not be reached.
    bool connected() const { return display_ != nullptr; }
    // The windows mapped so far, after a round trip to the server.
    std::vector<unsigned long> mapped();

private:
    ::Display* display_ = nullptr;
    std::vector<unsigned long> mapped_;
};

// What a client draws into one window: the rectangles the X server reports through XDamage, in the window's
// coordinates, through a connection of its own.
class DamageWatch {
public:
    struct Area {
        int x = 0, y = 0, width = 0, height = 0;
    };

    DamageWatch(const std::string& display_name, unsigned long window);
    ~DamageWatch();
    DamageWatch(const DamageWatch&) = delete;
    DamageWatch& operator=(const DamageWatch&) = delete;

    // False when the server could not be reached or has no XDamage.
    bool connected() const { return damage_ != 0; }
    // The areas drawn since the last call, after a round trip to the server.
    std::vector<Area> take();

private:
    ::Display* display_ = nullptr;
    unsigned long damage_ = 0;
    int event_base_ = 0;
};

} // namespace velmora::test
