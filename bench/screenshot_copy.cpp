// Copying a 3840x2160 PNG screenshot to the clipboard, and the launcher's own share of it.
//   back end: screenshots_read through the dispatcher and the outbox until the reply's JSON text that the shell hands
//             to the page, in this process, beside `base64 -w0` of the same file (a plain read and encode);
//   window:   the release velmora under a private Xvfb with openbox (run it inside a session bus:
//             dbus-run-session -- build/release/bench/screenshot_copy): Ctrl+5, the tile's copy button, until the
//             CLIPBOARD owner answers TARGETS with image/png, as any X client asks it;
//   bare:     bare_clipboard, a bare WebKitGTK window whose page gets the same reply text the way the launcher's page
//             does (a script message reply), times its parsing and decoding, and writes the same bytes as one
//             clipboard item on a key press: WebKit's hand-over alone, from the press to image/png offered;
//   xclip:    xclip owning the file as image/png (when installed), the floor for any program.
// The launcher's share is its whole copy less WebKit's hand-over.
// Usage: screenshot_copy [rounds] [--no-window] [--launcher PATH] (another velmora build, to compare two builds)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <httplib.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "config/settings.hpp"
#include "core/fs.hpp"
#include "core/json.hpp"
#include "ipc/app_state.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/outbox.hpp"
#include "screenshots/screenshots.hpp"
#include "shell/bridge_script.hpp"
#include "shell/painting.hpp"
#include "xprobe.hpp"

using namespace velmora;
using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace stdfs = std::filesystem;

namespace {

constexpr int kScreenWidth = 1600, kScreenHeight = 900, kWidth = 1180, kHeight = 720;
constexpr int kLeft = (kScreenWidth - kWidth) / 2, kTop = (kScreenHeight - kHeight) / 2;
// The first tile of the Screenshots page and its copy button, inside the window (the page's grid at this width).
constexpr int kTileX = 40, kTileY = 170, kTileWidth = 190, kTileHeight = 100;
constexpr int kCopyX = 160, kCopyY = 181;
// The plasma preview has thousands of colours; the pages before it (art, pulsing placeholder) a few hundred.
constexpr std::size_t kPreviewColours = 1000;

double median(std::vector<double> values) {
    if (values.empty())
        return -1;
    std::sort(values.begin(), values.end());
    auto n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

double since(SteadyClock::time_point start) {
    return std::chrono::duration<double, std::milli>(SteadyClock::now() - start).count();
}

std::string list(const std::vector<double>& values) {
    std::string out;
    for (double v : values)
        out += fmt::format("{}{:.0f}", out.empty() ? "" : " ", v);
    return out;
}

void stop(platform::Child& child) {
    if (!child.reaped()) {
        child.kill();
        (void)child.wait();
    }
}

bool run(const stdfs::path& program, std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    spec.stdout_mode = spec.stderr_mode = platform::ChildOutput::Null;
    auto child = platform::spawn_process(spec);
    if (!child)
        return false;
    auto status = child->wait();
    return status && status->code() == 0;
}

// The page of the bare window: the launcher page's steps, timed; the figures go back as one JSON text.
constexpr std::string_view kBarePage = R"HTML(<!doctype html><meta charset="utf-8"><title>bare</title>
<body style="background:#202020;color:#ddd">bare clipboard<script>
const post = (message) => window.webkit.messageHandlers.bench.postMessage(message);
const median = (values) => { const s = [...values].sort((a, b) => a - b); const n = s.length;
  return n % 2 ? s[(n - 1) / 2] : (s[n / 2 - 1] + s[n / 2]) / 2; };
const parts = (url) => { const comma = url.indexOf(","); const head = url.slice(0, comma);
  return { type: head.slice(head.indexOf(":") + 1, head.indexOf(";")) || "image/png", text: url.slice(comma + 1) }; };
function fromBase64(url) { const { type, text } = parts(url);
  return new Blob([Uint8Array.fromBase64(text)], { type }); }
function atobLoop(url) { const { type, text } = parts(url); const binary = atob(text);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return new Blob([bytes], { type }); }
async function fetchBlob(url) { return (await fetch(url)).blob(); }
let blob = null;
let delivered = null;
window.benchDeliver = (text) => delivered && delivered(text);
const viaEvent = () => new Promise((resolve) => { delivered = resolve; post("event"); });
(async () => {
  const times = { bridge: [], event: [], parse: [], fromBase64: [], atobLoop: [], fetchBlob: [] };
  const hasFromBase64 = typeof Uint8Array.fromBase64 === "function";
  for (let round = 0; round < ROUNDS; round++) {
    let t = performance.now();
    const text = await post("reply");
    times.bridge.push(performance.now() - t);
    t = performance.now();
    if ((await viaEvent()).length !== text.length) throw new Error("the event carried another text");
    times.event.push(performance.now() - t);
    t = performance.now();
    const url = JSON.parse(text).value;
    times.parse.push(performance.now() - t);
    if (hasFromBase64) { t = performance.now(); blob = fromBase64(url); times.fromBase64.push(performance.now() - t); }
    t = performance.now(); const looped = atobLoop(url); times.atobLoop.push(performance.now() - t);
    t = performance.now(); const fetched = await fetchBlob(url); times.fetchBlob.push(performance.now() - t);
    if (!blob) blob = looped;
    if (fetched.size !== blob.size || looped.size !== blob.size) throw new Error("decoders disagree");
  }
  const figures = { hasFromBase64, bytes: blob.size, textLength: 0 };
  for (const [name, values] of Object.entries(times)) figures[name] = values.length ? median(values) : -1;
  post("figures " + JSON.stringify(figures));
})().catch((error) => post("figures " + JSON.stringify({ error: String(error) })));
document.addEventListener("keydown", async (event) => {
  if (event.key !== "c" || !blob) return;
  const t = performance.now();
  try {
    await navigator.clipboard.write([new ClipboardItem({ [blob.type]: blob })]);
    post("copy " + JSON.stringify({ ok: true, ms: performance.now() - t }));
  } catch (error) { post("copy " + JSON.stringify({ ok: false, error: String(error) })); }
});
</script>)HTML";

// Lines a child prints, read as they come.
class LineReader {
public:
    explicit LineReader(fs::UniqueFd fd) : fd_(std::move(fd)) {}
    // The next line starting with `word` + " " (what follows it), or nullopt at the deadline or the end.
    std::optional<std::string> next(std::string_view word, SteadyClock::time_point deadline) {
        while (true) {
            for (std::size_t start = 0, end; (end = text_.find('\n', start)) != std::string::npos; start = end + 1) {
                std::string line = text_.substr(start, end - start);
                if (line.starts_with(std::string(word) + " ")) {
                    text_.erase(0, end + 1);
                    return line.substr(word.size() + 1);
                }
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now()).count();
            if (left <= 0)
                return std::nullopt;
            pollfd fd{fd_.get(), POLLIN, 0};
            if (::poll(&fd, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[4096];
            auto got = ::read(fd_.get(), buffer, sizeof buffer);
            if (got <= 0)
                return std::nullopt;
            text_.append(buffer, static_cast<std::size_t>(got));
        }
    }

private:
    fs::UniqueFd fd_;
    std::string text_;
};

struct BackEnd {
    std::vector<double> read_ms;  // read_screenshot alone: file read, base64, the data address
    std::vector<double> reply_ms; // the command through the dispatcher until its reply leaves the outbox
    std::vector<double> json_ms;  // the reply's JSON text as the shell hands it to the page
    std::vector<double> base64_tool_ms;
    std::string reply_text;
};

BackEnd measure_back_end(const stdfs::path& roaming, const stdfs::path& shot, int rounds) {
    BackEnd out;
    ipc::AppState app;
    app.paths = state::launcher_paths_under(roaming, roaming.parent_path() / "local");
    ipc::QueueOutbox outbox;
    ipc::Dispatcher dispatcher(app, nullptr, outbox);
    const json::Value args = {{"id", shot.filename().string()}};
    for (int round = 0; round < rounds; ++round) {
        auto start = SteadyClock::now();
        auto url = screenshots::read_screenshot(app.paths.game_data, shot.filename().string());
        out.read_ms.push_back(since(start));
        if (!url) {
            fmt::print(stderr, "screenshot_copy: {}\n", url.error().display());
            return out;
        }
        url = {};

        start = SteadyClock::now();
        dispatcher.invoke("screenshots_read", args, static_cast<ipc::CallId>(round + 1));
        auto messages = outbox.wait_take_all();
        out.reply_ms.push_back(since(start));
        auto* reply = std::get_if<ipc::ReplyMessage>(&messages.front());
        start = SteadyClock::now();
        std::string text = shell::reply_text(reply->ok, reply->value);
        out.json_ms.push_back(since(start));
        if (round == rounds - 1)
            out.reply_text = std::move(text);

        start = SteadyClock::now();
        if (!run("/bin/sh", {"-c", fmt::format("exec base64 -w0 '{}' >/dev/null", shot.string())}))
            fmt::print(stderr, "screenshot_copy: base64 failed\n");
        out.base64_tool_ms.push_back(since(start));
    }
    dispatcher.wait_idle();
    return out;
}

// Waits until the window is on screen and shows at least `colours` distinct colours across its middle (painted).
std::optional<xprobe::Sighting> wait_for_window(xprobe::XServer& x, const std::string& title, std::size_t colours,
                                                SteadyClock::time_point deadline) {
    xprobe::Events events(x.display());
    do {
        auto seen = xprobe::find_window(x.display(), title);
        if (!seen || !seen->on_screen(x.width(), x.height()))
            continue;
        const int band = seen->height / 8;
        if (auto shot = xprobe::grab(x.display(), seen->x, seen->y + (seen->height - band) / 2, seen->width, band);
            shot && xprobe::distinct_colours(*shot, 8) >= colours)
            return seen;
        events.watch_drawing(seen->id);
    } while (events.wait(deadline));
    return std::nullopt;
}

// Waits until the rectangle (inside `window`) shows at least `colours` distinct colours, woken by its drawing.
bool wait_for_colours(xprobe::XServer& x, const xprobe::Sighting& window, int rx, int ry, int w, int h,
                      std::size_t colours, SteadyClock::time_point deadline) {
    xprobe::Events events(x.display());
    events.watch_drawing(window.id);
    do {
        if (auto shot = xprobe::grab(x.display(), window.x + rx, window.y + ry, w, h);
            shot && xprobe::distinct_colours(*shot, 2) >= colours)
            return true;

    } while (events.wait(deadline));
    return false;
}

// Waits until the rectangle looks different from `before`, woken by the window's drawing.
bool wait_for_change(xprobe::XServer& x, const xprobe::Sighting& window, int rx, int ry, int w, int h,
                     const std::vector<std::uint8_t>& before, SteadyClock::time_point deadline) {
    xprobe::Events events(x.display());
    events.watch_drawing(window.id);
    do {
        if (auto shot = xprobe::grab(x.display(), window.x + rx, window.y + ry, w, h); shot && shot->rgb != before)
            return true;
    } while (events.wait(deadline));
    return false;
}

std::optional<std::size_t> paste_bytes(const std::string& display, double& ms) {
    platform::ProcessSpec spec;
    spec.program = "/usr/bin/xclip";
    spec.args = {"-selection", "clipboard", "-t", "image/png", "-o"};
    spec.stdout_mode = platform::ChildOutput::Pipe;
    spec.stderr_mode = platform::ChildOutput::Null;
    auto start = SteadyClock::now();
    auto child = xprobe::spawn_with_env(spec, {{"DISPLAY", display}});
    if (!child)
        return std::nullopt;
    auto out = child->take_stdout();
    std::size_t total = 0;
    char buffer[1 << 16];
    for (ssize_t got; (got = ::read(out.get(), buffer, sizeof buffer)) > 0;)
        total += static_cast<std::size_t>(got);
    (void)child->wait();
    ms = since(start);
    return total;
}

struct Window {
    std::vector<double> launcher_ms, bare_ms, xclip_ms;
    json::Value page; // the bare page's figures
    std::optional<std::size_t> pasted;
    double paste_ms = 0;
};

std::optional<Window> measure_window(const stdfs::path& scratch, const stdfs::path& shot, const std::string& reply,
                                     int rounds, const stdfs::path& launcher) {
    const stdfs::path build = VELMORA_BINARY_DIR;
    if (!stdfs::exists(launcher) || !stdfs::exists("/usr/bin/Xvfb") || !stdfs::exists("/usr/bin/openbox")) {
        fmt::print("window: left out (needs {}, Xvfb and openbox)\n", launcher.string());
        return std::nullopt;
    }
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        fmt::print(stderr, "screenshot_copy: no session bus; run it inside dbus-run-session\n");
    Window out;

    auto x = xprobe::XServer::start(kScreenWidth, kScreenHeight);
    if (!x) {
        fmt::print(stderr, "{}\n", x.error().display());
        return std::nullopt;
    }
    auto wm = xprobe::start_openbox(*x);
    if (!wm) {
        fmt::print(stderr, "screenshot_copy: openbox did not start\n");
        return std::nullopt;
    }
    auto clipboard = xprobe::Clipboard::open(x->name());
    if (!clipboard) {
        fmt::print(stderr, "{}\n", clipboard.error().display());
        return std::nullopt;
    }
    auto env = xprobe::quiet_launcher_env(scratch.string(), x->name());

    // The launcher: its Screenshots page, then the tile's copy button.
    {
        platform::ProcessSpec spec;
        spec.program = launcher;
        spec.stdout_mode = spec.stderr_mode = platform::ChildOutput::Null;
        auto child = xprobe::spawn_with_env(spec, env);
        if (!child)
            return std::nullopt;
        auto seen = wait_for_window(*x, "Velmora", 64, SteadyClock::now() + 90s);
        if (!seen || seen->x != kLeft || seen->y != kTop) {
            fmt::print(stderr, "screenshot_copy: the launcher's window did not come\n");
            stop(*child);
            return std::nullopt;
        }
        xprobe::move_pointer(x->display(), kLeft + kWidth / 2, kTop + kHeight - 40);
        xprobe::focus(x->display(), seen->id);
        xprobe::press_keys(x->display(), {"Control_L", "5"});
        if (!wait_for_colours(*x, *seen, kTileX, kTileY, kTileWidth, kTileHeight, kPreviewColours,
                              SteadyClock::now() + 60s)) {
            fmt::print(stderr, "screenshot_copy: the screenshot's tile did not show its preview\n");
            stop(*child);
            return std::nullopt;
        }
        auto before = xprobe::grab(x->display(), seen->x + kCopyX - 12, seen->y + kCopyY - 12, 24, 24);
        xprobe::move_pointer(x->display(), seen->x + kCopyX, seen->y + kCopyY);
        // Hovered, the tile shows its buttons.
        if (!before ||
            !wait_for_change(*x, *seen, kCopyX - 12, kCopyY - 12, 24, 24, before->rgb, SteadyClock::now() + 10s))
            fmt::print(stderr, "screenshot_copy: the copy button did not show\n");
        for (int round = 0; round < rounds; ++round) {
            clipboard->take();
            auto start = SteadyClock::now();
            xprobe::press_button(x->display());
            if (!clipboard->wait_for_target("image/png", start + 60s)) {
                fmt::print("launcher round {}: the clipboard never offered image/png\n", round + 1);
                continue;
            }
            out.launcher_ms.push_back(since(start));
            fmt::print("launcher round {}: {:.0f} ms\n", round + 1, out.launcher_ms.back());
            std::fflush(stdout);
        }
        if (stdfs::exists("/usr/bin/xclip") && !out.launcher_ms.empty())
            out.pasted = paste_bytes(x->name(), out.paste_ms);
        stop(*child);
    }

    // The bare window: the same reply and bytes, and WebKit's hand-over alone.
    {
        auto reply_file = scratch / "reply.json";
        if (auto written = fs::write_atomic(reply_file, reply); !written)
            return std::nullopt;
        httplib::Server site;
        std::string page(kBarePage);
        page.replace(page.find("ROUNDS"), 6, std::to_string(std::max(rounds, 1)));
        site.Get("/copy.html", [&](const httplib::Request&, httplib::Response& res) {
            res.set_content(page, "text/html; charset=utf-8");
        });
        int port = site.bind_to_any_port("127.0.0.1");
        std::thread serving([&] { site.listen_after_bind(); });
        platform::ProcessSpec spec;
        spec.program = build / "bench" / "bare_clipboard";
        spec.args = {fmt::format("http://127.0.0.1:{}/copy.html", port), reply_file.string()};
        spec.stdout_mode = platform::ChildOutput::Pipe;
        spec.stderr_mode = platform::ChildOutput::Null;
        auto child = xprobe::spawn_with_env(spec, env);
        if (child) {
            LineReader lines(child->take_stdout());
            auto figures = lines.next("figures", SteadyClock::now() + 180s);
            auto seen = wait_for_window(*x, "Velmora bare", 1, SteadyClock::now() + 30s);
            if (figures && seen) {
                out.page = json::Value::parse(*figures, nullptr, false);
                xprobe::click(x->display(), seen->x + seen->width / 2, seen->y + seen->height / 2); // the focus
                for (int round = 0; round < rounds; ++round) {
                    clipboard->take();
                    auto start = SteadyClock::now();
                    xprobe::press_keys(x->display(), {"c"});
                    bool offered = clipboard->wait_for_target("image/png", start + 60s);
                    double ms = since(start);
                    auto written = lines.next("copy", SteadyClock::now() + 10s);
                    if (!offered) {
                        fmt::print("bare round {}: the clipboard never offered image/png ({})\n", round + 1,
                                   written.value_or("no answer"));
                        continue;
                    }
                    out.bare_ms.push_back(ms);
                    fmt::print("bare round {}: {:.0f} ms\n", round + 1, ms);
                    std::fflush(stdout);
                }
            } else {
                fmt::print(stderr, "screenshot_copy: the bare window did not get ready\n");
            }
            stop(*child);
        }
        site.stop();
        serving.join();
    }

    // xclip owning the file: any program's floor.
    if (stdfs::exists("/usr/bin/xclip")) {
        for (int round = 0; round < rounds; ++round) {
            clipboard->take();
            platform::ProcessSpec spec;
            spec.program = "/usr/bin/xclip";
            spec.args = {"-selection", "clipboard", "-t", "image/png", "-i", shot.string()};
            spec.stdout_mode = spec.stderr_mode = platform::ChildOutput::Null;
            auto start = SteadyClock::now();
            auto child = xprobe::spawn_with_env(spec, {{"DISPLAY", x->name()}});
            if (!child)
                break;
            if (clipboard->wait_for_target("image/png", start + 60s))
                out.xclip_ms.push_back(since(start));
            clipboard->take(); // xclip ends once it loses the selection
            (void)child->wait();
        }
    }
    stop(*wm);
    return out;
}

} // namespace

int main(int argc, char** argv) {
    // The launcher decides how WebKit paints before its first window; the bare window gets the same choice.
    shell::choose_painting();
    int rounds = 3;
    bool window = true;
    stdfs::path launcher = stdfs::path(VELMORA_BINARY_DIR) / "velmora";
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--no-window")
            window = false;
        else if (arg == "--launcher" && i + 1 < argc)
            launcher = argv[++i];
        else
            rounds = std::max(1, std::atoi(argv[i]));
    }
    auto scratch = stdfs::temp_directory_path() / fmt::format("screenshot-copy-{}", ::getpid());
    auto roaming = scratch / "roaming";
    auto folder = roaming / "Velmora" / "game data" / "screenshots";
    stdfs::create_directories(folder);
    auto shot = folder / "shot.png";
    // Real detail, so it does not compress to nothing: a plasma fractal, 8-bit RGB.
    if (!run("/usr/bin/convert", {"-size", "3840x2160", "-seed", "7", "plasma:fractal", "-depth", "8", "-define",
                                  "png:color-type=2", shot.string()})) {
        fmt::print(stderr, "screenshot_copy: ImageMagick's convert could not make the screenshot\n");
        return 1;
    }
    auto size = stdfs::file_size(shot);

    auto back = measure_back_end(roaming, shot, rounds);
    if (back.reply_text.empty())
        return 1;
    const double back_total = median(back.reply_ms) + median(back.json_ms);
    fmt::print("screenshot_copy: 3840x2160 PNG of {:.1f} MB, its reply text {:.1f} MB\n", size / 1e6,
               back.reply_text.size() / 1e6);
    fmt::print("back end: read_screenshot {:.1f} ms (file read and base64), the command until its reply {:.1f} ms, "
               "the reply's JSON {:.1f} ms: {:.1f} ms; `base64 -w0` of the same file {:.1f} ms (ratio {:.2f})\n",
               median(back.read_ms), median(back.reply_ms), median(back.json_ms), back_total,
               median(back.base64_tool_ms), back_total / median(back.base64_tool_ms));
    std::fflush(stdout);

    std::optional<Window> seen;
    if (window)
        seen = measure_window(scratch, shot, back.reply_text, rounds, launcher);
    if (seen) {
        const double launcher = median(seen->launcher_ms), bare = median(seen->bare_ms);
        fmt::print("window: press of Copy until the CLIPBOARD offers image/png: median {:.0f} ms ({})\n", launcher,
                   list(seen->launcher_ms));
        fmt::print("bare WebKitGTK, the same bytes as one clipboard item (WebKit's hand-over): median {:.0f} ms ({})\n",
                   bare, list(seen->bare_ms));
        if (seen->pasted)
            fmt::print("a paste of image/png from the launcher's copy: {:.1f} MB in {:.0f} ms\n", *seen->pasted / 1e6,
                       seen->paste_ms);
        if (!seen->xclip_ms.empty())
            fmt::print("xclip owning the file as image/png: median {:.0f} ms\n", median(seen->xclip_ms));
        const auto& page = seen->page;
        auto figure = [&](const char* key) {
            return page.is_object() && page.contains(key) && page[key].is_number() ? page[key].get<double>() : -1.0;
        };
        if (page.is_object() && page.contains("error"))
            fmt::print("bare page: {}\n", page["error"].dump());
        fmt::print("bare page, the same reply: script message reply {:.0f} ms (as a function call's argument, the "
                   "way events travel: {:.0f} ms), JSON.parse {:.0f} ms, data address to Blob with "
                   "Uint8Array.fromBase64 {:.0f} ms (atob loop {:.0f} ms, fetch().blob() {:.0f} ms)\n",
                   figure("bridge"), figure("event"), figure("parse"), figure("fromBase64"), figure("atobLoop"),
                   figure("fetchBlob"));
        if (launcher >= 0 && bare >= 0) {
            // The bare page's own way of getting the reply; the launcher's whole copy less the hand-over is the figure
            // that counts, as the steps in a bare page need not add up the same in the launcher's page.
            const double to_page = figure("bridge");
            const double reading = back_total + to_page + figure("parse");
            const double decoding = figure("fromBase64") >= 0 ? figure("fromBase64") : figure("atobLoop");
            fmt::print("split of the launcher's copy: reading {:.0f} ms (back end {:.0f}, to the page {:.0f}, "
                       "JSON.parse {:.0f}), decoding {:.0f} ms, WebKit's hand-over {:.0f} ms, the rest (page and "
                       "shell around them) {:.0f} ms\n",
                       reading, back_total, to_page, figure("parse"), decoding, bare,
                       launcher - reading - decoding - bare);
            fmt::print("screenshot_copy: launcher {:.0f} ms against WebKit's hand-over alone {:.0f} ms: the launcher's "
                       "own share {:.0f} ms ({:.0f}%)\n",
                       launcher, bare, launcher - bare, 100.0 * (launcher - bare) / launcher);
        }
    }
    std::filesystem::remove_all(scratch);
    return 0;
}
