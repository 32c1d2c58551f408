// Transfers that never finish on their own: a held reply, a body that stops on an open connection. A cancel, the
// launcher's exit and the stall limit end them.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <future>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>

#include "common/file_events.hpp"
#include "common/log_capture.hpp"
#include "net/download.hpp"
#include "support.hpp"
#include "tcp_script_server.hpp"

using namespace velmora;
using namespace velmora::net;
using namespace velmora::net::testing;

namespace {

constexpr std::size_t kHeld = std::size_t{2} << 20; // what a stalling peer sends before it stops

// Reads one request head; gives it, or what arrived when the peer closed.
std::string read_head(int fd) {
    std::string head;
    char c = 0;
    while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1)
        head.push_back(c);
    return head;
}

// The resume offset of a "Range: bytes=N-" request, 0 without one.
std::size_t range_start(const std::string& head) {
    auto at = head.find("Range: bytes=");
    return at == std::string::npos ? 0 : std::stoul(head.substr(at + 13));
}

std::string reply_head(std::size_t from, std::size_t size) {
    if (from == 0)
        return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
    return "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) + "-" +
           std::to_string(size - 1) + "/" + std::to_string(size) +
           "\r\nContent-Length: " + std::to_string(size - from) + "\r\n\r\n";
}

// A one-shot signal from a server thread to the test.
struct Signal {
    std::promise<void> promise;
    std::shared_future<void> future = promise.get_future().share();
    std::atomic<bool> given{false};
    void give() {
        if (!given.exchange(true))
            promise.set_value();
    }
    void wait() const { future.wait(); }
};

std::shared_ptr<HttpClient> plain_client() {
    HttpClientOptions options;
    options.site_base_url = "http://127.0.0.1";
    return *build_http_client(options);
}

DownloadTiming no_pauses() {
    DownloadTiming timing = DownloadTiming::real();
    timing.pause = [](std::chrono::milliseconds) {};
    return timing;
}

// The routine's clock stands still: its stall limit can never end a transfer, only what the test does can.
DownloadTiming frozen_clock() {
    DownloadTiming timing = no_pauses();
    timing.now = [] { return std::chrono::steady_clock::time_point{}; };
    return timing;
}

// Blocks until the peer closes the connection; false when it has not after `limit` (a transfer nothing ended: the
// test fails instead of hanging).
bool closed_within(int fd, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[256];
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return ready == 0 ? false : true;
        if (::recv(fd, buffer, sizeof buffer, 0) <= 0)
            return true;
    }
}

enum class Hold { Reply, Body };

// Each connection: reads the request, then holds its reply or sends a head and 2 MiB of a 3 MiB body, and keeps the
// connection open until the client leaves; `held` is given once the peer holds.
struct HoldingPeer {
    explicit HoldingPeer(Hold hold)
        : content(pattern_bytes(3 * kHeld / 2)), server([this, hold](int fd) {
              read_head(fd);
              ++connections;
              if (hold == Hold::Body && !send_all(fd, reply_head(0, content.size()) + content.substr(0, kHeld)))
                  return;
              held.give();
              // Far beyond the moment a cancel or close ends the transfer (at once).
              if (!closed_within(fd, std::chrono::seconds(30)))
                  outlasted = true;
          }) {}

    std::string url() const { return "http://" + server.address() + "/a.jar"; }

    std::string content;
    std::atomic<int> connections{0};
    std::atomic<bool> outlasted{false}; // a held transfer that the client never left
    Signal held;
    TcpScriptServer server;
};

} // namespace

TEST(DownloadStop, ACancelEndsTheTransferInFlightAndKeepsThePartialFile) {
    struct Case {
        const char* name;
        Hold hold;
        std::size_t part_size;
    };
    const Case cases[] = {{"held reply", Hold::Reply, 0}, {"held body", Hold::Body, kHeld}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HoldingPeer peer(c.hold);
        auto dir = fresh_dir("dl-cancel");
        DownloadRequest request;
        request.client = plain_client();
        request.urls = {peer.url(), peer.url()}; // a mirror that must not be tried
        request.target = dir / "mods" / "a.jar";
        request.expected_size = peer.content.size();
        request.expected_sha256 = sha256_hex(peer.content);

        StopSource cancel(LauncherError::launch("ui.launch.feedback.cancelled"));
        const auto part = part_file_path(request.target);
        std::jthread canceller([&] {
            peer.held.wait();
            // The peer holds once its bytes are sent; the cancel waits until they are written, so that it cannot
            // end a transfer that has not written anything yet (whose empty partial file goes, as it should).
            if (c.part_size > 0)
                velmora::testing::wait_for_file_change(
                    part,
                    [&] {
                        std::error_code error;
                        return stdfs::file_size(part, error) == c.part_size;
                    },
                    std::chrono::seconds(60));
            cancel.raise();
        });
        CancelScope scope(cancel);
        auto result = download_file(request, frozen_clock());

        EXPECT_FALSE(peer.outlasted.load()) << "the cancel did not end the transfer";
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), LauncherError::launch("ui.launch.feedback.cancelled"));
        EXPECT_EQ(peer.connections.load(), 1) << "a cancelled download tried another address";
        EXPECT_FALSE(stdfs::exists(request.target));
        if (c.part_size > 0) {
            EXPECT_EQ(stdfs::file_size(part), c.part_size) << "the bytes received stay for a later resume";
        }
    }
}

TEST(DownloadStop, ClosingTheClientEndsTransfersAndRefusesNewOnes) {
    HoldingPeer peer(Hold::Body);
    auto dir = fresh_dir("dl-close");
    auto client = plain_client();
    DownloadRequest request;
    request.client = client;
    request.urls = {peer.url()};
    request.target = dir / "a.jar";
    request.expected_size = peer.content.size();

    std::jthread closer([&] {
        peer.held.wait();
        client->close_all();
    });
    auto result = download_file(request, frozen_clock());
    EXPECT_FALSE(peer.outlasted.load()) << "closing the client did not end the transfer";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().display(), "network: the launcher is closing");
    EXPECT_FALSE(stdfs::exists(request.target));

    auto again = download_file(request, frozen_clock());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(), "network: the launcher is closing");
    EXPECT_EQ(peer.connections.load(), 1) << "a closed client still connected";
}

TEST(DownloadStop, AStalledBodyEndsItsAttemptAndTheRetryResumes) {
    // The first connection stops after 2 MiB and stays open; the retry asks for the rest and gets it.
    const std::string content = pattern_bytes(3 * kHeld / 2);
    std::atomic<int> connections{0};
    // The routine's clock stands still until the peer holds; from then on each reading is one limit later, until
    // the attempt has ended (the pause before the next cycle).
    std::atomic<bool> holding{false};
    std::atomic<bool> outlasted{false};
    TcpScriptServer server([&](int fd) {
        std::size_t from = range_start(read_head(fd));
        if (connections++ == 0) {
            if (send_all(fd, reply_head(0, content.size()) + content.substr(0, kHeld))) {
                holding = true;
                if (!closed_within(fd, std::chrono::seconds(30)))
                    outlasted = true;
            }
            return;
        }
        send_all(fd, reply_head(from, content.size()) + content.substr(from));
    });
    auto dir = fresh_dir("dl-stall");
    DownloadRequest request;
    request.client = plain_client();
    request.urls = {"http://" + server.address() + "/a.jar"};
    request.target = dir / "a.jar";
    request.expected_size = content.size();
    request.expected_sha256 = sha256_hex(content);
    DownloadTiming timing = no_pauses();
    const auto start = std::chrono::steady_clock::now();
    std::int64_t steps = 0; // read on the download's thread only
    timing.now = [&] {
        if (holding.load())
            ++steps;
        return start + steps * timing.stall_timeout;
    };
    timing.pause = [&](std::chrono::milliseconds) { holding = false; };

    auto result = download_file(request, timing);
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_FALSE(outlasted.load()) << "the stall limit did not end the held attempt";
    EXPECT_EQ(connections.load(), 2);
    EXPECT_EQ(read_text(request.target), content);
}

TEST(DownloadStop, ASlowButMovingBodyIsNotAStall) {
    // One byte at a time on the routine's clock: each gap nine tenths of the limit, all of them far longer.
    const std::string content = pattern_bytes(16);
    constexpr auto kLimit = std::chrono::milliseconds(1000), kGap = kLimit * 9 / 10;
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::int64_t> elapsed_ms{0};
    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> finished{false};
    // Until the client has written `count` bytes, or the download is over.
    auto wait_written = [&](std::uint64_t count) {
        for (auto seen = written.load(); seen < count && !finished.load(); seen = written.load())
            written.wait(seen);
    };
    std::atomic<int> connections{0};
    TcpScriptServer server([&](int fd) {
        std::size_t from = range_start(read_head(fd));
        ++connections;
        if (!send_all(fd, reply_head(from, content.size())))
            return;
        for (std::size_t at = from; at < content.size(); ++at) {
            if (!send_all(fd, content.substr(at, 1)))
                return;
            wait_written(at + 1);
            elapsed_ms += kGap.count();
        }
    });
    auto dir = fresh_dir("dl-slow");
    DownloadRequest request;
    request.client = plain_client();
    request.urls = {"http://" + server.address() + "/a.jar"};
    request.target = dir / "a.jar";
    request.expected_size = content.size();
    request.progress = [&](std::uint64_t bytes, std::optional<std::uint64_t>) {
        written = bytes;
        written.notify_all();
    };
    DownloadTiming timing = no_pauses();
    timing.now = [&] { return start + std::chrono::milliseconds(elapsed_ms.load()); };
    timing.stall_timeout = kLimit;

    auto result = download_file(request, timing);
    finished = true;
    written.notify_all();
    ASSERT_TRUE(result) << result.error().display();
    EXPECT_EQ(connections.load(), 1);
    EXPECT_EQ(read_text(request.target), content);
    EXPECT_GT(std::chrono::milliseconds(elapsed_ms.load()), 10 * kLimit);
}

TEST(DownloadStop, DownloadsFromHttpsFollowRedirectsOnlyToHttps) {
    const std::string content = pattern_bytes(1000);
    TestServer plain(/*use_other_ca=*/false, /*tls=*/false);
    plain.get("/a.jar", [&](const auto&, auto& res) { res.set_content(content, "application/octet-stream"); });
    plain.get("/hop", [](const auto&, auto& res) { res.set_redirect("/a.jar"); });
    plain.start();
    TestServer secure;
    secure.get("/a.jar", [&](const auto&, auto& res) { res.set_content(content, "application/octet-stream"); });
    secure.get("/hop", [](const auto&, auto& res) { res.set_redirect("/a.jar"); });
    secure.get("/down", [&](const auto&, auto& res) { res.set_redirect(plain.url("/a.jar")); });
    secure.start();
    HttpClientOptions options;
    options.site_base_url = secure.origin();
    options.extra_ca_file = TestPki::get().ca_pem.string();
    auto client = *build_http_client(options);

    struct Case {
        std::string url;
        bool fetched;
    };
    const Case cases[] = {
        {secure.url("/hop"), true},
        {plain.url("/hop"), true}, // a plain address (a local peer) may redirect within plain HTTP
        {secure.url("/down"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        auto dir = fresh_dir("dl-redirect");
        DownloadRequest request;
        request.client = client;
        request.urls = {c.url};
        request.target = dir / "a.jar";
        request.expected_sha256 = sha256_hex(content);
        const auto plain_before = plain.request_count();
        auto result = download_file(request, no_pauses());
        EXPECT_EQ(result.has_value(), c.fetched);
        EXPECT_EQ(stdfs::exists(request.target), c.fetched);
        if (!c.fetched) {
            EXPECT_EQ(result.error().kind(), LauncherError::Kind::Network);
            EXPECT_EQ(plain.request_count(), plain_before) << "the redirect reached the plain address";
        }
    }
}

// A download whose partial file another download holds waits for it; a cancel and the launcher's exit each end that
// wait with their own reason, however long the holder keeps the file, and no request is made.
TEST(DownloadStop, ACancelAndTheExitEndTheWaitForAHeldPartialFile) {
    for (const bool exit : {false, true}) {
        SCOPED_TRACE(exit ? "exit" : "cancel");
        auto dir = fresh_dir(exit ? "dl-held-exit" : "dl-held-cancel");
        auto client = plain_client();
        DownloadRequest request;
        request.client = client;
        request.urls = {"http://127.0.0.1:9/never"};
        request.target = dir / "a.jar";
        request.expected_size = 3;
        // The other download's hold on the partial file.
        const auto part = part_file_path(request.target);
        velmora::fs::UniqueFd holder(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(holder);
        ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

        velmora::testing::LogCapture log;
        StopSource cancel(LauncherError::cancelled());
        auto work = std::async(std::launch::async, [&] {
            CancelScope scope(cancel);
            return download_file(request, frozen_clock());
        });
        // Let go on every way out, so that the download ends (and the test with it) even when it never answers.
        struct LetGo {
            velmora::fs::UniqueFd& fd;
            ~LetGo() { fd.reset(); }
        } let_go{holder};
        const bool waiting = velmora::testing::wait_for_file_change(
                                 log.folder() / "velmora.log",
                                 [&] { return !log.lines("waiting for another download of the same file").empty(); },
                                 std::chrono::seconds(60)) == velmora::testing::WaitEnd::ready;
        ASSERT_TRUE(waiting) << "the download never waited for the partial file";
        if (exit)
            client->close_all();
        else
            cancel.raise();
        // The bound only ends a hang: the raise wakes the wait at once.
        ASSERT_EQ(work.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the wait did not answer";
        auto result = work.get();
        ASSERT_FALSE(result);
        if (exit)
            EXPECT_EQ(result.error().display(), "network: the launcher is closing");
        else
            EXPECT_EQ(result.error(), LauncherError::cancelled());
    }
}
