/*
 * Drives a private Xvfb display for benchmarks and tests. It starts the server on a free display
 * number and a window manager, finds windows by title, fakes pointer and key input, waits on
 * window-structure and Damage events, reads the CLIPBOARD selection through XFIXES, and grabs
 * screen areas as packed RGB. Window lookups go through each_titled, a depth-first walk of
 * XQueryTree; search wraps it and keeps the largest match. Calls that touch other clients' windows
 * run under IgnoreXErrors, because those windows can vanish mid-walk. Events works on the
 * connection it is given, while Clipboard opens and owns a connection of its own.
 */
#include "xprobe.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <set>
#include <thread>
#include <unistd.h>
#include <utility>

namespace velmora::xprobe {

namespace {

using namespace std::chrono_literals;

// Lets a unique_ptr free Xlib-allocated memory; null is skipped because XQueryTree can hand back
// no children array.
struct XFreeDeleter {
    void operator()(void* data) const {
        if (data)
            XFree(data);
    }
};

// Reads WM_NAME; an unnamed window or a failed fetch gives an empty title.
std::string window_title(::Display* display, Window window) {
    char* name = nullptr;
    if (!XFetchName(display, window, &name) || !name)
        return {};
    std::string title(name);
    XFree(name);
    return title;
}

// Calls `visit` for every window named `title` in the tree below `window`, parents first.
void each_titled(::Display* display, Window window, const std::string& title,
                 const std::function<void(Window)>& visit) {
    // Parent before children, so among equal matches the outermost one is seen first.
    if (window_title(display, window) == title)
        visit(window);
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    // A window that vanished since its parent was listed makes XQueryTree fail, and its subtree is
    // simply skipped.
    if (!XQueryTree(display, window, &root, &parent, &children, &count))
        return;
    // Owning the array here frees it on every path, including after the recursion below.
    std::unique_ptr<Window, XFreeDeleter> owned(children);
    for (unsigned i = 0; i < count; ++i)
        each_titled(display, children[i], title, visit);
}

// Keeps in `best` the matching window with the largest area. When `viewable` is given, it also
// counts the matches that are IsViewable. Position is translated to root coordinates, so a client
// window inside a manager's frame reports its place on screen. For example, a 1180x720 window
// (849600 pixels) wins over a 1x1 helper with the same title.
void search(::Display* display, const std::string& title, std::optional<Sighting>& best, int* viewable = nullptr) {
    each_titled(display, DefaultRootWindow(display), title, [&](Window window) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(display, window, &attributes))
            return;
        if (viewable && attributes.map_state == IsViewable)
            ++*viewable;
        Sighting seen;
        seen.id = window;
        seen.viewable = attributes.map_state == IsViewable;
        seen.width = attributes.width;
        seen.height = attributes.height;
        Window child;
        XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &seen.x, &seen.y, &child);
        // Strictly larger only: on equal area the first one visited, the parent, stays.
        if (!best || seen.width * seen.height > best->width * best->height)
            best = seen;
    });
}

// Windows of other clients come and go while we look: errors about vanished windows are expected, and Xlib's
// default handler would end the process. The previous handler (GDK's, in a process that runs GTK too) comes back.
class IgnoreXErrors {
public:
    // The unary + turns the captureless lambda into the plain function pointer Xlib wants;
    // returning 0 drops the error.
    explicit IgnoreXErrors(::Display* display)
        : display_(display), previous_(XSetErrorHandler(+[](::Display*, XErrorEvent*) { return 0; })) {}
    ~IgnoreXErrors() {
        // The sync makes errors from requests sent under this guard arrive now, while the silent
        // handler is still installed, rather than later under the previous one.
        XSync(display_, False);
        XSetErrorHandler(previous_);
    }
    IgnoreXErrors(const IgnoreXErrors&) = delete;
    IgnoreXErrors& operator=(const IgnoreXErrors&) = delete;

private:
    ::Display* display_;
    XErrorHandler previous_;
};

} // namespace

// Sets each variable in this process's environment so the child inherits it, spawns, then puts
// every variable back: the old value, or unset when there was none. The whole process sees the
// changed environment while the spawn runs.
Result<platform::Child> spawn_with_env(const platform::ProcessSpec& spec,
                                       const std::map<std::string, std::string>& env) {
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto& [key, value] : env) {
        const char* old = std::getenv(key.c_str());
        saved[key] = old ? std::optional<std::string>(old) : std::nullopt;
        ::setenv(key.c_str(), value.c_str(), 1);
    }
    // The restore below runs whether or not the spawn succeeded; the result is returned afterwards
    // unchanged.
    auto child = platform::spawn_process(spec);
    for (const auto& [key, value] : saved) {
        if (value)
            ::setenv(key.c_str(), value->c_str(), 1);
        else
            ::unsetenv(key.c_str());
    }
    return child;
}

// Points DISPLAY at the given server, the data folders under `dir`, and each named service URL at
// loopback port 1.
std::map<std::string, std::string> quiet_launcher_env(const std::string& dir, const std::string& display) {
    const std::string closed = "https://127.0.0.1:1";
    return {
        {"DISPLAY", display},
        {"AppData", dir + "/roaming"},
        {"LocalAppData", dir + "/local"},
        {"NO_AT_BRIDGE", "1"},
        {"VELMORA_SITE_BASE_URL", closed},
        {"VELMORA_DEFAULT_SERVER_ADDRESS", "127.0.0.1:1"},
        {"VELMORA_LOG_PASTE_URL", closed},
        {"VELMORA_DISCORD_CDN_BASE_URL", closed},
        {"VELMORA_MODRINTH_API_BASE_URL", closed},
        {"VELMORA_AZUL_API_BASE_URL", closed},
        {"VELMORA_ADOPTIUM_API_BASE_URL", closed},
        {"VELMORA_MAVEN_REPOSITORY_URL", closed},
        {"VELMORA_UPDATER_ENDPOINT", closed + "/launcher-releases/updater/{{target}}/{{arch}}/{{current_version}}"},
    };
}

namespace {

// Pid written in the display's lock file, or 0 when the file is missing or does not start with a
// number.
long lock_holder(int number) {
    std::ifstream in(std::filesystem::path("/tmp") / (".X" + std::to_string(number) + "-lock"));
    long pid = 0;
    return in >> pid ? pid : 0;
}

// A display number is free when it has no lock file, or one left by a server that is gone (Xvfb takes those over).
bool display_free(int number) {
    // With no lock, the number is free only if no socket is left either. With a lock, it is free
    // only if the pid parses, is positive, and kill(pid, 0) fails with ESRCH; EPERM means a live
    // process of another user, so the number counts as taken.
    auto lock = std::filesystem::path("/tmp") / (".X" + std::to_string(number) + "-lock");
    auto socket = std::filesystem::path("/tmp/.X11-unix") / ("X" + std::to_string(number));
    if (!std::filesystem::exists(lock))
        return !std::filesystem::exists(socket);
    std::ifstream in(lock);
    long pid = 0;
    return in >> pid && pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

} // namespace

// Tries display numbers 150 to 249. For each free number it spawns Xvfb with a 24-bit screen and
// no TCP listener. It then retries connecting for up to 10 s and returns the first server it can
// reach whose lock holds our own child's pid.
Result<XServer> XServer::start(int width, int height) {
    for (int number = 150; number < 250; ++number) {
        if (!display_free(number))
            continue;
        XServer server;
        server.name_ = ":" + std::to_string(number);
        server.width_ = width;
        server.height_ = height;
        platform::ProcessSpec spec;
        spec.program = "/usr/bin/Xvfb";
        spec.args = {server.name_, "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
                     "-nolisten",  "tcp"};
        spec.stdout_mode = platform::ChildOutput::Null;
        spec.stderr_mode =
            std::getenv("VELMORA_XPROBE_DEBUG") ? platform::ChildOutput::Inherit : platform::ChildOutput::Null;
        auto child = platform::spawn_process(spec);
        // A failed spawn ends the whole search, since another number would fail the same way.
        if (!child)
            return fail(child.error());
        server.server_ = std::move(*child);
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
            // XOpenDisplay fails until the new server listens, so the loop keeps trying.
            if ((server.display_ = XOpenDisplay(server.name_.c_str()))) {
                // Another test may have started a server on the same number a moment earlier: ours is the one
                // whose pid stands in the lock.
                if (lock_holder(number) == server.server_.pid())
                    return server;
                // Connected to someone else's server on this number: drop the connection and move
                // on.
                XCloseDisplay(std::exchange(server.display_, nullptr));
                break;
            }
            // The 50 ms wait paces the retries and also notices when our Xvfb exits, as it does
            // when it loses the number to another server.
            if (auto ended = server.server_.wait_until({}, std::chrono::steady_clock::now() + 50ms); ended && *ended)
                break; // that number was taken after all
        }
        // Reached on timeout, on exit, or on a foreign server; our child is killed and reaped
        // before the next number is tried.
        server.server_.kill();
        (void)server.server_.wait();
    }
    return fail(LauncherError::other("could not start Xvfb"));
}

// The moved-from object keeps a null display, so only one destructor closes the connection.
XServer::XServer(XServer&& other) noexcept
    : name_(std::move(other.name_)), display_(std::exchange(other.display_, nullptr)),
      server_(std::move(other.server_)), width_(other.width_), height_(other.height_) {}

// Closes our connection first, then ends the server.
XServer::~XServer() {
    if (display_)
        XCloseDisplay(display_);
    if (!server_.reaped()) {
        // Asked to end, the server removes its lock file and socket; killed, it would leave them behind.
        ::kill(server_.pid(), SIGTERM);
        // Gives the server 5 s to exit after SIGTERM before killing it.
        auto ended = server_.wait_until({}, std::chrono::steady_clock::now() + 5s);
        if (!ended || !*ended) {
            server_.kill();
            (void)server_.wait();
        }
    }
}

// Polls every 20 ms for the selection to gain an owner. A manager of screen 0 owns WM_S0 under the
// ICCCM, so its owner appearing means the window manager is running.
bool XServer::wait_for_selection(const char* selection, std::chrono::milliseconds limit) const {
    Atom atom = XInternAtom(display_, selection, False);
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (XGetSelectionOwner(display_, atom) != 0)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Largest window titled `title`, or nullopt when there is none.
std::optional<Sighting> find_window(::Display* display, const std::string& title) {
    std::optional<Sighting> best;
    IgnoreXErrors ignore(display);
    // While grabbed, no other client can change the tree, so the walk sees a single state.
    XGrabServer(display); // one consistent tree
    search(display, title, best);
    XUngrabServer(display);
    // Sends the ungrab now; left in Xlib's buffer it would keep every other client blocked.
    XFlush(display);
    return best;
}

// Asks each window titled `title` to close with a WM_DELETE_WINDOW client message. With an empty
// event mask, the message goes to the client that created the window. Returns whether any window
// matched.
bool close_window(::Display* display, const std::string& title) {
    std::vector<Window> found;
    IgnoreXErrors ignore(display);
    each_titled(display, DefaultRootWindow(display), title, [&](Window window) { found.push_back(window); });
    Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
    Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
    for (Window window : found) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = protocols;
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(delete_window);
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display, window, False, NoEventMask, &event);
    }
    XFlush(display);
    return !found.empty();
}

// Number of windows titled `title` that are viewable, meaning mapped with all their ancestors
// mapped. Two such windows give 2; a matching window that is unmapped is not counted.
int count_viewable(::Display* display, const std::string& title) {
    std::optional<Sighting> best;
    int viewable = 0;
    IgnoreXErrors ignore(display);
    XGrabServer(display);
    search(display, title, best, &viewable);
    XUngrabServer(display);
    XFlush(display);
    return viewable;
}

// Runs openbox on the server with session management off, then waits up to 20 s for it to own
// WM_S0. On timeout the process is killed and reaped, and an error is returned.
Result<platform::Child> start_openbox(const XServer& x) {
    platform::ProcessSpec openbox;
    openbox.program = "/usr/bin/openbox";
    openbox.args = {"--sm-disable"};
    openbox.stdout_mode = openbox.stderr_mode = platform::ChildOutput::Null;
    auto wm = spawn_with_env(openbox, {{"DISPLAY", x.name()}});
    if (!wm)
        return wm;
    if (!x.wait_for_selection("WM_S0", 20s)) {
        wm->kill();
        (void)wm->wait();
        return fail(LauncherError::other("openbox did not start"));
    }
    return wm;
}

// Screen -1 tells XTest to use the current screen. The sync returns only after the server has
// processed the motion.
void move_pointer(::Display* display, int x, int y) {
    XTestFakeMotionEvent(display, -1, x, y, CurrentTime);
    XSync(display, False);
}

void focus(::Display* display, unsigned long window) {
    IgnoreXErrors ignore(display);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
}

// Press and release of button 1 wherever the pointer is.
void press_button(::Display* display) {
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

// Presses every key in order, then releases them in reverse. So {"Control_L", "c"} gives Ctrl
// down, c down, c up, Ctrl up, as a chord.
void press_keys(::Display* display, const std::vector<std::string>& keysyms) {
    std::vector<KeyCode> codes;
    for (const auto& name : keysyms)
        codes.push_back(XKeysymToKeycode(display, XStringToKeysym(name.c_str())));
    for (KeyCode code : codes)
        XTestFakeKeyEvent(display, code, True, CurrentTime);
    for (auto it = codes.rbegin(); it != codes.rend(); ++it)
        XTestFakeKeyEvent(display, *it, False, CurrentTime);
    XSync(display, False);
}

// Opens a separate connection and makes an unmapped 1x1 window. That window asks for conversions,
// receives their results in property_, and is what take() makes the owner. The XFIXES event base
// is kept for recognising owner-change events.
Result<Clipboard> Clipboard::open(const std::string& display_name) {
    Clipboard clipboard;
    clipboard.display_ = XOpenDisplay(display_name.c_str());
    if (!clipboard.display_)
        return fail(LauncherError::other("cannot open display " + display_name));
    int error_base = 0;
    if (!XFixesQueryExtension(clipboard.display_, &clipboard.fixes_event_, &error_base))
        return fail(LauncherError::other("the X server has no XFIXES"));
    ::Display* d = clipboard.display_;
    clipboard.window_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    clipboard.selection_ = XInternAtom(d, "CLIPBOARD", False);
    clipboard.targets_ = XInternAtom(d, "TARGETS", False);
    clipboard.property_ = XInternAtom(d, "VELMORA_BENCH_TARGETS", False);
    // Owner changes of CLIPBOARD now arrive as XFIXES events, which wait_for_target sleeps on.
    XFixesSelectSelectionInput(d, DefaultRootWindow(d), clipboard.selection_, XFixesSetSelectionOwnerNotifyMask);
    XSync(d, False);
    return clipboard;
}

// Leaves the source with a null display, so only the new object destroys the window and closes the
// connection.
Clipboard::Clipboard(Clipboard&& other) noexcept
    : display_(std::exchange(other.display_, nullptr)), window_(other.window_), selection_(other.selection_),
      targets_(other.targets_), property_(other.property_), fixes_event_(other.fixes_event_) {}

Clipboard::~Clipboard() {
    if (display_) {
        XDestroyWindow(display_, window_);
        XCloseDisplay(display_);
    }
}

// Makes our window the owner, so a later copy by another client shows up as a change of owner.
void Clipboard::take() {
    XSetSelectionOwner(display_, selection_, window_, CurrentTime);
    XSync(display_, False);
}

// Returns the next event other than a SelectionRequest, or false once the deadline passes.
// Requests are answered on the spot and not returned.
bool Clipboard::next_event(void* out, std::chrono::steady_clock::time_point deadline) {
    auto* event = static_cast<XEvent*>(out);
    while (true) {
        if (XPending(display_) > 0) {
            XNextEvent(display_, event);
            if (event->type == SelectionRequest) {
                // Nothing to give: whoever asks our placeholder ownership is told so.
                XEvent answer{};
                answer.xselection.type = SelectionNotify;
                answer.xselection.requestor = event->xselectionrequest.requestor;
                answer.xselection.selection = event->xselectionrequest.selection;
                answer.xselection.target = event->xselectionrequest.target;
                answer.xselection.property = None;
                answer.xselection.time = event->xselectionrequest.time;
                XSendEvent(display_, event->xselectionrequest.requestor, False, NoEventMask, &answer);
                XFlush(display_);
                continue;
            }
            return true;
        }
        // Truncated to whole milliseconds, so under 1 ms left counts as expired.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        // Sleeps at most a second at a time. The extra millisecond keeps poll from waking just
        // before the truncated deadline.
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1000)));
    }
}

// Asks the current owner for its TARGETS and returns their names. An owner that refuses gives an
// empty list; reaching the deadline gives nullopt. The old property is deleted first, so a stale
// answer cannot be mistaken for the new one.
std::optional<std::vector<std::string>> Clipboard::ask_targets(std::chrono::steady_clock::time_point deadline) {
    XDeleteProperty(display_, window_, property_);
    XConvertSelection(display_, selection_, targets_, property_, window_, CurrentTime);
    XFlush(display_);
    XEvent event;
    while (next_event(&event, deadline)) {
        if (event.type != SelectionNotify || event.xselection.selection != selection_)
            continue;
        std::vector<std::string> names;
        if (event.xselection.property == None)
            return names;
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        // Reads up to 4096 32-bit items and deletes the property as it reads.
        if (XGetWindowProperty(display_, window_, property_, 0, 4096, True, AnyPropertyType, &type, &format, &count,
                               &after, &data) == Success &&
            data && format == 32) {
            const auto* atoms = reinterpret_cast<const Atom*>(data);
            for (unsigned long i = 0; i < count; ++i) {
                // Guarded per atom: an atom the server does not know raises an error, and that
                // name is left out.
                IgnoreXErrors ignore(display_);
                if (char* name = XGetAtomName(display_, atoms[i])) {
                    names.emplace_back(name);
                    XFree(name);
                }
            }
        }
        if (data)
            XFree(data);
        return names;
    }
    return std::nullopt;
}

// Returns true once a client other than us owns CLIPBOARD and lists `target` among its targets.
// Otherwise it sleeps until the next XFIXES owner-change event and checks again. Our own ownership
// after take() is skipped, and other events are discarded. It returns false at the deadline or
// when the owner never answers.
bool Clipboard::wait_for_target(const std::string& target, std::chrono::steady_clock::time_point deadline) {
    while (true) {
        Window owner = XGetSelectionOwner(display_, selection_);
        if (owner != None && owner != window_) {
            auto names = ask_targets(deadline);
            if (!names)
                return false;
            if (std::find(names->begin(), names->end(), target) != names->end())
                return true;
        }
        // Not there yet: the next change of owner.
        XEvent event;
        do {
            if (!next_event(&event, deadline))
                return false;
        } while (event.type != fixes_event_ + XFixesSelectionNotify);
    }
}

// Fetches the selection as `target` into property_ and returns its bytes. Property-change events
// are needed to follow an owner that answers with INCR in parts. Refusal and deadline both give
// nullopt.
std::optional<std::string> Clipboard::read(const std::string& target, std::chrono::steady_clock::time_point deadline) {
    const Atom wanted = XInternAtom(display_, target.c_str(), False);
    const Atom incr = XInternAtom(display_, "INCR", False);
    XSelectInput(display_, window_, PropertyChangeMask);
    XDeleteProperty(display_, window_, property_);
    XConvertSelection(display_, selection_, wanted, property_, window_, CurrentTime);
    XFlush(display_);
    // The property's whole value, deleted once read (which asks an INCR owner for its next part).
    auto take_property = [&](Atom* type) -> std::string {
        std::string out;
        // Offsets count 32-bit units, and each request asks for up to 65536 of them, that is 256
        // KiB. The property is deleted only after everything is read, since for INCR that deletion
        // is the request for the next part.
        for (long offset = 0;;) {
            int format = 0;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, window_, property_, offset, 1 << 16, False, AnyPropertyType, type, &format,
                                   &count, &after, &data) != Success)
                break;
            if (data) {
                out.append(reinterpret_cast<const char*>(data), count * (format / 8));
                XFree(data);
            }
            // Bytes converted back to 32-bit units: 262144 bytes in format 8 advance the offset by
            // 65536.
            offset += static_cast<long>(count * (format / 8) / 4);
            if (after == 0)
                break;
        }
        XDeleteProperty(display_, window_, property_);
        XFlush(display_);
        return out;
    };
    XEvent event;
    while (next_event(&event, deadline)) {
        if (event.type != SelectionNotify || event.xselection.selection != selection_)
            continue;
        if (event.xselection.property == None)
            return std::nullopt;
        Atom type = None;
        std::string text = take_property(&type);
        // Under the ICCCM, the first INCR value gives only a size bound, so it is dropped before
        // the parts arrive.
        if (type != incr)
            return text;
        // In parts: each new value of the property is the next one, an empty one ends it.
        text.clear();
        // Our own deletions also raise PropertyNotify events, with state PropertyDelete; only new
        // values are parts.
        while (next_event(&event, deadline)) {
            if (event.type != PropertyNotify || event.xproperty.atom != property_ ||
                event.xproperty.state != PropertyNewValue)
                continue;
            std::string part = take_property(&type);
            // An empty value marks the end of an INCR transfer.
            if (part.empty())
                return text;
            text += part;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// Move, wait, press, wait, release. Each step is synced so the pauses fall between events the
// server has already handled.
void click(::Display* display, int x, int y) {
    move_pointer(display, x, y);
    std::this_thread::sleep_for(100ms); // the page sees the pointer arrive before the press
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

// Moves in 20 steps, 20 ms apart, by integer interpolation. From (0,0) to (100,50), step 1 goes to
// (5,2), since 50*1/20 truncates to 2.
void drag(::Display* display, int from_x, int from_y, int to_x, int to_y) {
    move_pointer(display, from_x, from_y);
    std::this_thread::sleep_for(100ms);
    XTestFakeButtonEvent(display, 1, True, CurrentTime);
    XSync(display, False);
    constexpr int kSteps = 20;
    for (int i = 1; i <= kSteps; ++i) {
        std::this_thread::sleep_for(20ms);
        move_pointer(display, from_x + (to_x - from_x) * i / kSteps, from_y + (to_y - from_y) * i / kSteps);
    }
    std::this_thread::sleep_for(50ms);
    XTestFakeButtonEvent(display, 1, False, CurrentTime);
    XSync(display, False);
}

// SubstructureNotify on the root reports map, configure, unmap and reparent of its children:
// top-level windows and manager frames. damage_event_ is -1 when the server lacks Damage. The sync
// makes the selection take effect before the caller spawns anything.
Events::Events(::Display* display) : display_(display) {
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    int error_base = 0;
    if (!XDamageQueryExtension(display_, &damage_event_, &error_base))
        damage_event_ = -1;
    XSync(display_, False);
}

// Destroys every Damage object made by watch_drawing and clears the root selection; the connection
// belongs to the caller and stays open.
Events::~Events() {
    IgnoreXErrors ignore(display_);
    for (auto damage : damages_)
        XDamageDestroy(display_, damage);
    XSelectInput(display_, DefaultRootWindow(display_), NoEventMask);
}

// Each call makes a new Damage object on `window`. With ReportNonEmpty it reports once when the
// damage goes from empty to non-empty. Without the Damage extension this does nothing, and only
// structure events wake wait().
void Events::watch_drawing(unsigned long window) {
    if (damage_event_ < 0)
        return;
    IgnoreXErrors ignore(display_);
    damages_.push_back(XDamageCreate(display_, window, XDamageReportNonEmpty));
}

// Drains the queue and returns true if it held a drawing or a structure event. Otherwise it polls
// the socket in slices of at most a second, and returns false once the deadline passes.
bool Events::wait(std::chrono::steady_clock::time_point deadline) {
    while (true) {
        bool got = false;
        {
            IgnoreXErrors ignore(display_);
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (damage_event_ >= 0 && event.type == damage_event_ + XDamageNotify) {
                    // Re-armed: the next drawing reports again.
                    XDamageSubtract(display_, reinterpret_cast<XDamageNotifyEvent*>(&event)->damage, 0, 0);
                    ++drawings_;
                    got = true;
                } else if (event.type == MapNotify || event.type == ConfigureNotify || event.type == UnmapNotify ||
                           event.type == ReparentNotify) {
                    got = true;
                }
            }
        }
        if (got)
            return true;
        // The error guard's closing sync reads whatever the server sent meanwhile into the queue, where poll() on the
        // socket no longer sees it: such an event would be noticed only at poll's timeout.
        if (XQLength(display_) > 0)
            continue;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fd{ConnectionNumber(display_), POLLIN, 0};
        ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
}

// XIconifyWindow asks the window manager, through a message to the root, to iconify the window.
void iconify(::Display* display, unsigned long window) {
    XIconifyWindow(display, window, DefaultScreen(display));
    XSync(display, False);
}

// Clips the rectangle to the screen, returning nullopt when nothing is left. For example, x = -10
// with width 100 gives columns 0 to 89. Reading from the root window takes what is on screen,
// including anything covering the window.
std::optional<Image> grab(::Display* display, int x, int y, int width, int height) {
    int screen_width = DisplayWidth(display, DefaultScreen(display));
    int screen_height = DisplayHeight(display, DefaultScreen(display));
    int left = std::max(x, 0), top = std::max(y, 0);
    int right = std::min(x + width, screen_width), bottom = std::min(y + height, screen_height);
    if (right <= left || bottom <= top)
        return std::nullopt;
    IgnoreXErrors ignore(display);
    XImage* shot = XGetImage(display, DefaultRootWindow(display), left, top, static_cast<unsigned>(right - left),
                             static_cast<unsigned>(bottom - top), AllPlanes, ZPixmap);
    if (!shot)
        return std::nullopt;
    Image image;
    image.width = right - left;
    image.height = bottom - top;
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    std::uint8_t* out = image.rgb.data();
    // A 32-bit little-endian 0xRRGGBB pixel lies in memory as B, G, R, X. Other layouts go through
    // XGetPixel, with 8-bit channels assumed at bits 16, 8 and 0.
    const bool direct = shot->bits_per_pixel == 32 && shot->red_mask == 0xff0000 && shot->green_mask == 0xff00 &&
                        shot->blue_mask == 0xff && shot->byte_order == LSBFirst;
    for (int row = 0; row < image.height; ++row) {
        const auto* line =
            reinterpret_cast<const std::uint8_t*>(shot->data) + static_cast<std::ptrdiff_t>(row) * shot->bytes_per_line;
        for (int column = 0; column < image.width; ++column) {
            if (direct) { // B, G, R, X
                const std::uint8_t* p = line + column * 4;
                *out++ = p[2];
                *out++ = p[1];
                *out++ = p[0];
                continue;
            }
            unsigned long pixel = XGetPixel(shot, column, row);
            *out++ = static_cast<std::uint8_t>((pixel & shot->red_mask) >> 16);
            *out++ = static_cast<std::uint8_t>((pixel & shot->green_mask) >> 8);
            *out++ = static_cast<std::uint8_t>(pixel & shot->blue_mask);
        }
    }
    XDestroyImage(shot);
    return image;
}

// Counts distinct 24-bit colours among pixels taken every `step` columns and rows; `step` must be
// positive, or the loops never advance. For a 1180x90 band at step 8, that is 148 columns by 12
// rows, or 1776 samples.
std::size_t distinct_colours(const Image& image, int step) {
    std::set<std::uint32_t> colours;
    for (int y = 0; y < image.height; y += step)
        for (int x = 0; x < image.width; x += step) {
            const auto* p = image.at(x, y);
            colours.insert((std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2]);
        }
    return colours.size();
}

} // namespace velmora::xprobe
