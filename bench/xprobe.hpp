#pragma once

// Watching a program's window from outside, the way a user sees it: a private X server, the window's map state and
// place as the server knows them (through any window manager's frame), and the pixels on screen.

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "platform/process.hpp"

typedef struct _XDisplay Display;

namespace velmora::xprobe {

// Starts `spec` with `env` added to (or replacing in) the environment it inherits.
Result<platform::Child> spawn_with_env(const platform::ProcessSpec& spec,
                                       const std::map<std::string, std::string>& env);

// The environment of a launcher started for a look at its window: its folders under `dir`, every outside address on
// a closed loopback port (the first reads fail soft and fast), no accessibility bus to wait for.
std::map<std::string, std::string> quiet_launcher_env(const std::string& dir, const std::string& display);

// Xvfb on a free display number, with a client connection to it; killed when dropped.
class XServer {
public:
    static Result<XServer> start(int width, int height);
    XServer(XServer&&) noexcept;
    XServer& operator=(XServer&&) = delete;
    ~XServer();

    const std::string& name() const { return name_; }
    ::Display* display() const { return display_; }
    int width() const { return width_; }
    int height() const { return height_; }
    // Waits until a client owns the selection (a window manager "WM_S0", a compositor "_NET_WM_CM_S0").
    bool wait_for_selection(const char* selection, std::chrono::milliseconds limit) const;

private:
    XServer() = default;
    std::string name_;
    ::Display* display_ = nullptr;
    platform::Child server_;
    int width_ = 0, height_ = 0;
};

// openbox on `x`, once it owns the window manager's selection; an error when it does not come within 20 s.
Result<platform::Child> start_openbox(const XServer& x);

struct Sighting {
    unsigned long id = 0; // the X window
    bool viewable = false;
    int x = 0, y = 0, width = 0, height = 0; // on the root window
    bool on_screen(int screen_width, int screen_height) const {
        return viewable && x + width > 0 && y + height > 0 && x < screen_width && y < screen_height;
    }
};

// The largest window titled `title`, wherever it sits in the tree (window managers reparent clients into frames).
std::optional<Sighting> find_window(::Display* display, const std::string& title);

// Asks every window titled `title` to close, as a window manager's close button does (WM_DELETE_WINDOW); false when
// there is none.
bool close_window(::Display* display, const std::string& title);

// How many windows titled `title` are viewable.
int count_viewable(::Display* display, const std::string& title);

// The pointer, as a user moves it (XTest): to a place, and a click of the first button there.
void move_pointer(::Display* display, int x, int y);
void click(::Display* display, int x, int y);
// The first button pressed at one place, the pointer moved to another in small steps, and the button let go there.
void drag(::Display* display, int from_x, int from_y, int to_x, int to_y);
// Gives the window the keyboard focus, as a click on its empty background would.
void focus(::Display* display, unsigned long window);
// A press and release of the first button where the pointer is, sent at once (the pointer is already there).
void press_button(::Display* display);
// The keys (X keysym names, such as "Control_L" and "5") pressed in order and released in reverse, as a chord.
void press_keys(::Display* display, const std::vector<std::string>& keysyms);

// The CLIPBOARD selection seen as any other X client sees it, over a connection of its own.
class Clipboard {
public:
    static Result<Clipboard> open(const std::string& display_name);
    Clipboard(Clipboard&&) noexcept;
    Clipboard& operator=(Clipboard&&) = delete;
    ~Clipboard();

    // Makes this client the owner, so that a program's next copy shows as a new owner.
    void take();
    // Waits until another client owns the selection and answers TARGETS with a list naming `target`; false on the
    // deadline. Woken by the X server's notice of each new owner, never by a clock.
    bool wait_for_target(const std::string& target, std::chrono::steady_clock::time_point deadline);
    // The owner's data as `target` (a large one comes in parts, INCR), or nullopt when it refused or on the deadline.
    std::optional<std::string> read(const std::string& target, std::chrono::steady_clock::time_point deadline);

private:
    Clipboard() = default;
    // The owner's TARGETS as names (empty when it answered none), or nullopt on the deadline.
    std::optional<std::vector<std::string>> ask_targets(std::chrono::steady_clock::time_point deadline);
    // The next event, or false on the deadline; requests for our own selection are refused on the way.
    bool next_event(void* event, std::chrono::steady_clock::time_point deadline);

    ::Display* display_ = nullptr;
    unsigned long window_ = 0;
    unsigned long selection_ = 0, targets_ = 0, property_ = 0;
    int fixes_event_ = 0;
};

// The X events a watcher waits for instead of sampling the screen on a clock: windows mapped, moved or resized
// anywhere on the screen, and every drawing into the windows given to watch_drawing (XDamage).
class Events {
public:
    explicit Events(::Display* display);
    ~Events();
    Events(const Events&) = delete;
    Events& operator=(const Events&) = delete;

    void watch_drawing(unsigned long window);
    // Waits until at least one such event has arrived (taking all that are queued) or the deadline passes; false on
    // the deadline.
    bool wait(std::chrono::steady_clock::time_point deadline);
    // Drawings reported so far into the watched windows (each report stands for at least one frame).
    std::size_t drawings() const { return drawings_; }

private:
    ::Display* display_;
    int damage_event_ = 0;
    std::vector<unsigned long> damages_;
    std::size_t drawings_ = 0;
};

// Asks the window manager to iconify the window (as its minimise button does).
void iconify(::Display* display, unsigned long window);

struct Image {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb; // 3 bytes a pixel, rows top to bottom
    const std::uint8_t* at(int x, int y) const { return rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3; }
};

// What the screen shows in the rectangle (clipped to the screen).
std::optional<Image> grab(::Display* display, int x, int y, int width, int height);

// Distinct colours among every `step`-th pixel: a painted page has hundreds, an empty box one or two.
std::size_t distinct_colours(const Image& image, int step);

} // namespace velmora::xprobe
