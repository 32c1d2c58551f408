#include "desk.hpp"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fmt/format.h>
#include <fstream>
#include <png.h>
#include <poll.h>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

namespace velmora::bench {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The environment lines the site prints: `export NAME='value'`.
std::map<std::string, std::string> parse_exports(const std::string& text) {
    std::map<std::string, std::string> env;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with("export "))
            continue;
        auto eq = line.find('=');
        auto name = line.substr(7, eq - 7);
        std::string value;
        // Shell quoting: '…' pieces joined by \' for a quote.
        for (std::size_t i = eq + 1; i < line.size(); ++i) {
            if (line[i] == '\'') {
                auto close = line.find('\'', i + 1);
                value += line.substr(i + 1, close - i - 1);
                i = close;
            } else if (line[i] == '\\' && i + 1 < line.size()) {
                value += line[++i];
            } else {
                value += line[i];
            }
        }
        env[name] = value;
    }
    return env;
}

} // namespace

void fail(const std::string& text) {
    throw Failure{text};
}

Owned::~Owned() {
    if (!child_.reaped()) {
        child_.kill();
        (void)child_.wait();
    }
}

bool read_until(int fd, std::string& text, Clock::time_point deadline, const std::function<bool()>& done) {
    while (!done()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0)
            continue;
        char buffer[4096];
        auto got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0)
            return false;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
}

std::string control(const std::map<std::string, std::string>& site, const std::string& method, const std::string& route,
                    const std::string& body) {
    platform::ProcessSpec curl;
    curl.program = "/usr/bin/curl";
    curl.args = {"-sS", "--cacert", site.at("VELMORA_CA_FILE"), "-X", method};
    if (!body.empty())
        curl.args.insert(curl.args.end(), {"-H", "Content-Type: application/json", "-d", body});
    curl.args.push_back(site.at("VELMORA_SITE_BASE_URL") + route);
    curl.stderr_mode = platform::ChildOutput::Null;
    auto child = platform::spawn_process(curl);
    if (!child)
        fail("cannot run curl: " + child.error().display());
    auto out = child->take_stdout();
    std::string text;
    read_until(out.get(), text, Clock::now() + 30s, [] { return false; });
    (void)child->wait();
    return text;
}

Desk Desk::set_up(const std::string& name, int width, int height) {
    const stdfs::path source = VELMORA_SOURCE_DIR;
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        fail("no session bus: run it inside tests/unit/platform/with-keyring.sh");
    auto scratch = stdfs::temp_directory_path() / fmt::format("{}-{}", name, ::getpid());
    stdfs::remove_all(scratch);
    for (const char* folder : {"bin", "home", "roaming", "local"})
        stdfs::create_directories(scratch / folder);
    // Sign-in hands the site's page to xdg-open first; nothing needs to open it.
    {
        std::ofstream opener(scratch / "bin" / "xdg-open");
        opener << "#!/bin/sh\nexit 0\n";
    }
    stdfs::permissions(scratch / "bin" / "xdg-open", stdfs::perms::owner_all);

    platform::ProcessSpec site_spec;
    site_spec.program = "/bin/sh";
    site_spec.args = {"-c", "exec node \"$0\" --print-env", (source / "tests" / "site" / "server.mjs").string()};
    site_spec.stderr_mode = platform::ChildOutput::Null;
    auto site_spawned = platform::spawn_process(site_spec);
    if (!site_spawned)
        fail("cannot start the site: " + site_spawned.error().display());
    Owned site_child(std::move(*site_spawned));
    auto site_out = site_child->take_stdout();
    std::string site_text;
    if (!read_until(site_out.get(), site_text, Clock::now() + 60s, [&] {
            return site_text.find("VELMORA_SITE_BASE_URL") != std::string::npos && site_text.ends_with('\n');
        }))
        fail("the site did not start (is node on PATH?)");
    auto site = parse_exports(site_text);

    auto x = xprobe::XServer::start(width, height);
    if (!x)
        fail(x.error().display());
    auto wm_started = xprobe::start_openbox(*x);
    if (!wm_started)
        fail("openbox did not start");
    Owned wm(std::move(*wm_started));
    xprobe::move_pointer(x->display(), 0, 0);

    auto env = site;
    env["DISPLAY"] = x->name();
    env["HOME"] = (scratch / "home").string();
    env["AppData"] = (scratch / "roaming").string();
    env["LocalAppData"] = (scratch / "local").string();
    env["PATH"] = (scratch / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    env["NO_AT_BRIDGE"] = "1";
    return Desk{scratch, std::move(site), std::move(env), std::move(site_child), std::move(*x), std::move(wm)};
}

void Desk::headless(const stdfs::path& binary, const std::vector<std::string>& requests) const {
    auto fifo = scratch / "headless-input";
    stdfs::remove(fifo);
    if (::mkfifo(fifo.c_str(), 0600) != 0)
        fail("cannot make a FIFO");
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "exec \"$0\" <\"$1\"", binary.string(), fifo.string()};
    spec.stderr_mode = platform::ChildOutput::Null;
    auto spawned = xprobe::spawn_with_env(spec, env);
    if (!spawned)
        fail("cannot start velmora-headless: " + spawned.error().display());
    Owned child(std::move(*spawned));
    int input = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
    auto out = child->take_stdout();
    std::string text;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        auto line = fmt::format("{{\"id\":{},{}}}\n", i + 1, requests[i]);
        if (::write(input, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            fail("velmora-headless does not read its input");
        auto reply = fmt::format("{{\"id\":{},\"ok\":", i + 1);
        if (!read_until(out.get(), text, Clock::now() + 60s, [&] { return text.find(reply) != std::string::npos; }))
            fail("velmora-headless did not answer " + requests[i]);
        auto at = text.find(reply);
        if (text.compare(at + reply.size(), 4, "true") != 0)
            fail("velmora-headless refused " + requests[i] + ": " + text.substr(at, text.find('\n', at) - at));
    }
    ::close(input);
    (void)child->wait();
}

Window start_window(const xprobe::XServer& x, const stdfs::path& binary, const std::map<std::string, std::string>& env,
                    int width, int height) {
    platform::ProcessSpec spec;
    spec.program = binary;
    spec.stdout_mode = spec.stderr_mode = platform::ChildOutput::Null;
    xprobe::Events events(x.display());
    auto child = xprobe::spawn_with_env(spec, env);
    if (!child)
        fail("cannot start velmora: " + child.error().display());
    const int centre_x = (x.width() - width) / 2, centre_y = (x.height() - height) / 2;
    auto deadline = Clock::now() + 90s;
    while (events.wait(deadline)) {
        auto seen = xprobe::find_window(x.display(), "Velmora");
        if (!seen || !seen->on_screen(x.width(), x.height()) || seen->x != centre_x || seen->y != centre_y)
            continue;
        if (auto shot = xprobe::grab(x.display(), seen->x, seen->y, seen->width, seen->height);
            shot && xprobe::distinct_colours(*shot, 8) >= 64)
            return {Owned(std::move(*child)), *seen};
        events.watch_drawing(seen->id);
    }
    child->kill();
    (void)child->wait();
    fail("the window did not come");
}

// An 8-bit RGB PNG of `rgb` (3 bytes a pixel, rows top to bottom).
void write_png(const stdfs::path& file, int width, int height, const std::vector<std::uint8_t>& rgb) {
    FILE* out = std::fopen(file.c_str(), "wb");
    if (!out)
        fail("cannot write " + file.string());
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    bool written = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, out);
        png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
                     PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int y = 0; y < height; ++y)
            png_write_row(png, rgb.data() + static_cast<std::size_t>(y) * width * 3);
        png_write_end(png, nullptr);
        written = true;
    }
    png_destroy_write_struct(&png, &info);
    std::fclose(out);
    if (!written)
        fail("cannot write " + file.string());
}

// The window's picture as a PNG.
void save_grab(const xprobe::XServer& x, const xprobe::Sighting& seen, const stdfs::path& file) {
    auto shot = xprobe::grab(x.display(), seen.x, seen.y, seen.width, seen.height);
    if (!shot)
        fail("cannot grab the window for " + file.string());
    write_png(file, shot->width, shot->height, shot->rgb);
    fmt::print("saved {}\n", file.string());
}

} // namespace velmora::bench
