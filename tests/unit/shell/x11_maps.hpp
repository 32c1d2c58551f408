#pragma once

#include <string>
#include <vector>

// Windows appearing on the screen, read from the X server's own notices (kept apart: Xlib's macros clash with ours).

typedef struct _XDisplay Display;

namespace velmora::test {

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

} // namespace velmora::test
