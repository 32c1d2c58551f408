// What the window benchmarks share: a scratch folder, the local community site, a private X server with openbox,
// the launcher's environment pointed at them, velmora-headless for sign-in and settings, and the launcher's window.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "xprobe.hpp"

namespace velmora::bench {

using Clock = std::chrono::steady_clock;

// Giving up half-way: main reports it once every child has been ended by its owner.
struct Failure {
    std::string text;
};

[[noreturn]] void fail(const std::string& text);

// A child killed when dropped, unless it has ended: nothing is left running when the benchmark gives up.
class Owned {
public:
    explicit Owned(platform::Child child) : child_(std::move(child)) {}
    Owned(Owned&&) = default;
    Owned& operator=(Owned&&) = delete;
    ~Owned();
    platform::Child& operator*() { return child_; }
    platform::Child* operator->() { return &child_; }

private:
    platform::Child child_;
};

// Reads what the child writes on `fd` until `done` holds for it (true) or the deadline passes (false).
bool read_until(int fd, std::string& text, Clock::time_point deadline, const std::function<bool()>& done);

// The site's control endpoints, through curl with the site's CA.
std::string control(const std::map<std::string, std::string>& site, const std::string& method, const std::string& route,
                    const std::string& body = "");

// The scratch folder (bin, home, roaming, local), the site, X with openbox and the launcher's environment. Members
// end in reverse order: openbox, X, then the site.
struct Desk {
    std::filesystem::path scratch;
    std::map<std::string, std::string> site; // what the site printed: its origin, CA, keys
    std::map<std::string, std::string>
        env; // the launcher's: the site's plus DISPLAY, HOME, AppData, LocalAppData, PATH
    Owned site_child;
    xprobe::XServer x;
    Owned wm;

    // `name` names the scratch folder; the screen is `width` x `height`.
    static Desk set_up(const std::string& name, int width, int height);

    // One velmora-headless on the data folders: sends each request and waits for its reply, then ends it by closing
    // its input. Used to sign in and to change the settings while no window runs.
    void headless(const std::filesystem::path& binary, const std::vector<std::string>& requests) const;
};

// The launcher's window, started and painted at its place.
struct Window {
    Owned child;
    xprobe::Sighting seen;
};

// Starts the launcher and waits until its window of `width` x `height` is centred on the screen and painted.
Window start_window(const xprobe::XServer& x, const std::filesystem::path& binary,
                    const std::map<std::string, std::string>& env, int width, int height);

// An 8-bit RGB PNG of `rgb` (3 bytes a pixel, rows top to bottom).
void write_png(const std::filesystem::path& file, int width, int height, const std::vector<std::uint8_t>& rgb);

// The window's picture as a PNG.
void save_grab(const xprobe::XServer& x, const xprobe::Sighting& seen, const std::filesystem::path& file);

} // namespace velmora::bench
