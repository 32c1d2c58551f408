/*
 * Runs the download routine against a real nginx on a loopback port, to see what actually goes
 * over the wire for a resume, a 416 on a partial file that is already whole, large hashed bodies
 * and a mirror after a 404. find_nginx picks the binary. start_nginx builds an Nginx, which writes
 * a private config under a fresh folder and blocks until the port accepts connections. Tests then
 * drop files into its www folder and read its access log, whose custom format records each
 * request's URI, status and Range header. The destructor sends SIGTERM and reaps the process, so
 * each test's server ends with it.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/file_events.hpp"
#include "core/fs.hpp"
#include "net/download.hpp"
#include "support.hpp"

// Declared so that posix_spawn hands nginx the test's own environment unchanged.
extern char** environ;

using namespace velmora;
using namespace velmora::net;
using namespace velmora::net::testing;
using namespace std::chrono_literals;

namespace {

// The first nginx on PATH (so a scratch PATH can stand another in), else Debian's.
std::optional<std::string> find_nginx() {
    // PATH folders come first, in PATH order; the two fixed paths are appended after them, so a
    // fallback is used only when no PATH folder holds an executable nginx.
    std::vector<std::string> candidates;
    // With PATH unset only the fallbacks are tried; empty PATH entries are skipped rather than
    // turned into "/nginx".
    if (const char* path = std::getenv("PATH")) {
        std::istringstream folders(path);
        for (std::string folder; std::getline(folders, folder, ':');)
            if (!folder.empty())
                candidates.push_back(folder + "/nginx");
    }
    for (const char* fallback : {"/usr/sbin/nginx", "/usr/local/sbin/nginx"})
        candidates.emplace_back(fallback);
    // access with X_OK accepts only a file this process may execute; the first one that passes
    // wins.
    for (const auto& candidate : candidates)
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
    // No candidate: start_nginx turns this into a test failure, not a skip.
    return std::nullopt;
}

// Binding port 0 lets the kernel pick a free port, which getsockname writes back into addr; the
// socket is closed before returning so that nginx can bind the same port.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // getsockname needs the buffer size in len and overwrites addr, sin_port included.
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    // sin_port is in network order; ntohs gives the number used in the config and in URLs.
    return ntohs(addr.sin_port);
}

bool accepts_connections(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Any connect failure, a refused port included, reads as not listening.
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

// nginx in the foreground with a private prefix, serving `www` on a loopback port.
class Nginx {
public:
    // Never throws for a failed start: it returns with exit_ set, and running() tells the caller
    // whether nginx is up.
    Nginx(const std::string& binary, const stdfs::path& dir) : dir_(dir) {
        port_ = free_loopback_port();
        stdfs::create_directories(dir / "www");
        stdfs::create_directories(dir / "temp");
        auto d = dir.string();
        // daemon off and master_process off keep nginx as the single spawned process, so pid_ is
        // the one that serves and the one SIGTERM reaches. Every path (pid, logs, temp folders)
        // lives under dir, so parallel tests do not collide and no system folder must be writable.
        // The ranges log format writes one line per request, such as /runtime.zip 206
        // "bytes=1000-".
        write_text(
            dir / "nginx.conf",
            "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
                "/error.log;\nevents { worker_connections 32; }\nhttp {\n log_format ranges '$request_uri $status "
                "\"$http_range\"';\n access_log " +
                d + "/access.log ranges;\n client_body_temp_path " + d + "/temp/body;\n proxy_temp_path " + d +
                "/temp/proxy;\n fastcgi_temp_path " + d + "/temp/fastcgi;\n uwsgi_temp_path " + d +
                "/temp/uwsgi;\n scgi_temp_path " + d + "/temp/scgi;\n server {\n  listen 127.0.0.1:" +
                std::to_string(port_) + ";\n  root " + d + "/www;\n }\n}\n");
        std::string conf = (dir / "nginx.conf").string();
        std::string err = (dir / "error.log").string();
        // -p sets the prefix, -c the config and -e the error log, so errors nginx meets before
        // reading its config also land in dir/error.log.
        std::vector<std::string> args = {binary, "-p", d, "-c", conf, "-e", err};
        std::vector<char*> argv;
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn returns the error number instead of setting errno, hence strerror(rc).
        if (int rc = ::posix_spawn(&pid_, binary.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0) {
            // A negative pid_ keeps the destructor from signalling a process that was never
            // started.
            pid_ = -1;
            exit_ = std::string("could not be started: ") + std::strerror(rc);
            return;
        }
        // nginx listens before it writes its pid file: woken by the changes in its folder, or by its end.
        fs::UniqueFd process(velmora::testing::open_pidfd(pid_));
        const auto listening = velmora::testing::wait_for_file_change(
            dir / "nginx.pid", [&] { return accepts_connections(port_); }, 60s, process.get());
        // ready means the predicate held: the port accepted a connection.
        if (listening == velmora::testing::WaitEnd::ready)
            return;
        int status = 0;
        // WNOHANG reaps only a process that has already ended; a running but silent nginx keeps
        // pid_, so the destructor still kills it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            // WIFEXITED tells a normal exit from a death by signal, and each gets its own text.
            exit_ = WIFEXITED(status) ? "exited with " + std::to_string(WEXITSTATUS(status))
                                      : "died of signal " + std::to_string(WTERMSIG(status));
            return;
        }
        // Reached when nginx still runs but never accepted a connection before the bound.
        exit_ = "did not listen within 60 s";
    }
    // SIGTERM, then a blocking waitpid, so no zombie is left and the port is free once the object
    // is gone; skipped when nothing runs.
    ~Nginx() {
        if (pid_ > 0) {
            ::kill(pid_, SIGTERM);
            ::waitpid(pid_, nullptr, 0);
        }
    }
    // Needs both a live pid and a listening port; a process that has stopped accepting reads as
    // not running.
    bool running() const { return pid_ > 0 && accepts_connections(port_); }
    // Why it is not running: how it ended, or that it never listened.
    const std::string& exit_text() const { return exit_; }
    // "<uri> <status> \"<Range header or ->\"" per request, oldest first.
    std::vector<std::string> requests() const {
        // Rereads the whole access log on every call, so each result reflects everything logged so
        // far.
        std::vector<std::string> lines;
        std::istringstream in(read_text(dir_ / "access.log"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // nginx writes a request's log line after its answer has gone out: wait for `count` lines, woken by its writes.
    std::vector<std::string> wait_for_requests(std::size_t count) const {
        // The predicate refreshes lines on every wake, so the result is the last read, which may
        // hold fewer than count after the 30 s bound; callers compare sizes.
        std::vector<std::string> lines;
        velmora::testing::wait_for_file_change(
            dir_ / "access.log",
            [&] {
                lines = requests();
                return lines.size() >= count;
            },
            30s);
        return lines;
    }
    // path is expected to start with '/', since it is appended directly after the port.
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

private:
    // Root of nginx's private prefix; the access log is read from here.
    stdfs::path dir_;
    // -1 while nothing is running or after the process has been reaped.
    pid_t pid_ = -1;
    int port_ = 0;
    // Empty while nginx is up; otherwise it says why it is not.
    std::string exit_;
};

// Starts nginx in a fresh folder. scripts/setup installs it, so a missing nginx or one that does not start fails
// the test, with its error log.
std::unique_ptr<Nginx> start_nginx(const stdfs::path& dir) {
    // A missing binary is a failure rather than a skip, as the comment above requires.
    auto binary = find_nginx();
    if (!binary) {
        ADD_FAILURE() << "nginx is not installed (scripts/setup installs nginx-light)";
        return nullptr;
    }
    // Built even when the start fails, so that returning nullptr destroys it and the destructor
    // reaps any process that is still alive.
    auto nginx = std::make_unique<Nginx>(*binary, dir);
    // ADD_FAILURE rather than FAIL lets this helper return nullptr; callers then stop with
    // ASSERT_TRUE.
    if (!nginx->running()) {
        ADD_FAILURE() << *binary << " did not start (" << nginx->exit_text() << "); its error log:\n"
                      << read_text(dir / "error.log");
        return nullptr;
    }
    return nginx;
}

// Retry pauses return at once, while the clock is the real steady clock, so throttling and the
// stall limit behave as they do in production.
DownloadTiming no_pauses() {
    DownloadTiming timing;
    timing.pause = [](std::chrono::milliseconds) {};
    timing.now = [] { return std::chrono::steady_clock::now(); };
    return timing;
}

} // namespace

// The log capture of this test executable (one logger per process): "download attempt failed" lines written since
// the call, each time the returned function is called.
std::function<std::vector<std::string>()> capture_download_warnings();

TEST(DownloadNginx, ResumesAndAcceptsAWholePartialFile) {
    auto dir = fresh_dir("nginx");
    auto nginx = start_nginx(dir);
    ASSERT_TRUE(nginx);

    // 150,000 bytes, served by nginx from www for all four cases.
    const std::string content = pattern_bytes(150'000);
    write_text(dir / "www" / "runtime.zip", content);
    auto client = *build_http_client(HttpClientOptions{});

    struct Case {
        std::size_t part_bytes;
        bool with_size;
        std::string name;
        std::string request; // as nginx logged it
    };
    // Traces: a 1,000-byte part asks for bytes=1000- and nginx answers 206. A whole 150,000-byte
    // part asks for bytes=150000-, which nginx answers with 416, and the routine accepts that with
    // or without an expected size. No part sends no Range, logged as "-".
    const Case cases[] = {
        {1'000, true, "resumed", "/runtime.zip 206 \"bytes=1000-\""},
        {150'000, true, "whole-with-size", "/runtime.zip 416 \"bytes=150000-\""},
        {150'000, false, "whole-no-size", "/runtime.zip 416 \"bytes=150000-\""},
        {0, true, "fresh", "/runtime.zip 200 \"-\""},
    };
    // The access log accumulates across cases: after case k it holds k lines, and back() is this
    // case's request.
    std::size_t expected = 0; // one request per case
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so one case's part file cannot feed another.
        auto target = dir / "out" / c.name / "runtime.zip";
        stdfs::create_directories(target.parent_path());
        // A part_bytes of 0 writes no part file at all.
        if (c.part_bytes > 0)
            write_text(part_file_path(target), content.substr(0, c.part_bytes));
        DownloadRequest request;
        request.client = client;
        request.urls = {nginx->url("/runtime.zip")};
        request.target = target;
        if (c.with_size)
            request.expected_size = content.size();
        request.expected_sha256 = sha256_hex(content);
        std::vector<std::uint64_t> written;
        // Records every progress value; the first must equal the bytes already on disk and the
        // last the full size.
        request.progress = [&](std::uint64_t w, std::optional<std::uint64_t>) { written.push_back(w); };
        auto result = download_file(request, no_pauses());
        ASSERT_TRUE(result) << c.name << ": " << result.error().display();
        EXPECT_EQ(read_text(target), content) << c.name;
        // Success moves the part file into place, so it must be gone.
        EXPECT_FALSE(stdfs::exists(part_file_path(target))) << c.name;
        // Incremented before the wait because nginx logs a request only after its answer has gone
        // out.
        auto requests = nginx->wait_for_requests(++expected);
        ASSERT_EQ(requests.size(), expected) << c.name;
        EXPECT_EQ(requests.back(), c.request) << c.name;
        ASSERT_FALSE(written.empty());
        EXPECT_EQ(written.front(), c.part_bytes) << c.name;
        EXPECT_EQ(written.back(), content.size()) << c.name;
    }
}

TEST(DownloadNginx, LargeBodiesAreHashedBesideTheTransfer) {
    auto dir = fresh_dir("nginx-large");
    auto nginx = start_nginx(dir);

    // Many blocks, the last one partial: the hash runs on its own thread through every slot more than once.
    const std::string content = pattern_bytes(9'000'123);
    write_text(dir / "www" / "big.jar", content);
    auto client = *build_http_client(HttpClientOptions{});
    struct Case {
        std::string name;
        std::size_t part_bytes;
        std::string sha256;
        bool good;
    } cases[] = {
        {"fresh", 0, sha256_hex(content), true},
        {"resumed", 3'000'001, sha256_hex(content), true},
        {"wrong", 0, sha256_hex("other bytes"), false},
    };
    for (const auto& c : cases) {
        auto target = dir / "out" / c.name / "big.jar";
        stdfs::create_directories(target.parent_path());
        if (c.part_bytes > 0)
            write_text(part_file_path(target), content.substr(0, c.part_bytes));
        DownloadRequest request;
        request.client = client;
        request.urls = {nginx->url("/big.jar")};
        request.target = target;
        request.expected_size = content.size();
        request.expected_sha256 = c.sha256;
        auto result = download_file(request, no_pauses());
        // bool(result) compares success against the case's expectation.
        EXPECT_EQ(bool(result), c.good) << c.name;
        if (c.good)
            EXPECT_TRUE(read_text(target) == content) << c.name;
        else
            EXPECT_FALSE(stdfs::exists(target)) << c.name;
        // The part file is gone in all three cases: moved into place on success, removed on
        // refusal.
        EXPECT_FALSE(stdfs::exists(part_file_path(target))) << c.name;
    }
}

TEST(DownloadNginx, MirrorAfterA404AndWrongBytesTwice) {
    auto dir = fresh_dir("nginx-mirror");
    auto nginx = start_nginx(dir);
    ASSERT_TRUE(nginx);

    const std::string content = pattern_bytes(5'000);
    write_text(dir / "www" / "a.jar", content);
    auto client = *build_http_client(HttpClientOptions{});
    // Every request carries the right size and digest; the second part of the test overrides only
    // the digest.
    auto request_for = [&](const stdfs::path& target, std::vector<std::string> urls) {
        DownloadRequest request;
        request.client = client;
        request.urls = std::move(urls);
        request.target = target;
        request.expected_size = content.size();
        request.expected_sha256 = sha256_hex(content);
        return request;
    };

    // Started before the download, so only this download's warnings are counted; the capture
    // object lives in the other file of this executable.
    auto warnings = capture_download_warnings();
    auto mirrored = dir / "mirrored" / "mods" / "a.jar";
    // The 404 on the first address fails only that attempt; the mirror is tried next in the same
    // cycle.
    auto fetched =
        download_file(request_for(mirrored, {nginx->url("/missing.jar"), nginx->url("/a.jar")}), no_pauses());
    ASSERT_TRUE(fetched) << fetched.error().display();
    EXPECT_EQ(read_text(mirrored), content);
    auto warned = warnings();
    // Exactly one warning: the successful mirror attempt logs none.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].find("WARN"), std::string::npos) << warned[0];
    // attempt=1 shows the failure came in the first cycle.
    EXPECT_NE(warned[0].find("url=\"" + nginx->url("/missing.jar") + "\" attempt=1"), std::string::npos) << warned[0];
    EXPECT_NE(warned[0].find("error=Download failed with HTTP 404."), std::string::npos) << warned[0];

    auto wrong = dir / "wrong" / "mods" / "a.jar";
    auto request = request_for(wrong, {nginx->url("/a.jar")});
    request.expected_sha256 = sha256_hex("other bytes");
    const std::size_t seen = 2; // the 404 and the mirror's answer
    // With a wrong digest the file is fetched twice and then refused, which adds two lines to the
    // access log, hence seen + 2.
    auto refused = download_file(request, no_pauses());
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), LauncherError::Kind::Backend);
    EXPECT_EQ(refused.error().display(), "Downloaded file failed integrity verification: a.jar");
    // Waits because nginx writes each log line only after its answer has gone out.
    EXPECT_EQ(nginx->wait_for_requests(seen + 2).size(), seen + 2);
    EXPECT_FALSE(stdfs::exists(wrong));
    // A refused download keeps neither the target nor the part file.
    EXPECT_FALSE(stdfs::exists(part_file_path(wrong)));
}
