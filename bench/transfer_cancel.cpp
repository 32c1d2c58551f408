// How long a download held by its server takes to answer a stop: a launch's cancel (a CancelScope's source raised)
// and the launcher's exit (close_all), each raised once the first bytes are on disk, until download_file returns.
// Beside two references measured in the same run: the floor (a thread blocked in poll() on an eventfd, woken by a
// write) and libcurl's own tick (curl_easy_perform ended by its progress callback, which a held transfer gets about
// once a second).
// Usage: transfer_cancel [cancels] [closes] [ticks]
#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <curl/curl.h>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "net/download.hpp"
#include "net/http_client.hpp"

using namespace velmora;
using Steady = std::chrono::steady_clock;

namespace {

constexpr std::size_t kPiece = 16 * 1024; // what the server sends of the body before it holds
constexpr int kIdleCall = 3;              // the reference's stop: raised at this progress call after the bytes

// A loopback server: each connection gets a reply head announcing 1 MiB and its first piece, then is held until the
// client leaves.
class HoldingServer {
public:
    HoldingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            fmt::print(stderr, "cannot listen on 127.0.0.1\n");
            std::exit(1);
        }
        port_ = ntohs(addr.sin_port);
        acceptor_ = std::thread([this] { accept_loop(); });
    }
    ~HoldingServer() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        for (auto& t : connections_)
            t.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/a.jar", port_); }

private:
    void accept_loop() {
        for (;;) {
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                return;
            connections_.emplace_back([fd] { hold(fd); });
        }
    }
    static void hold(int fd) {
        std::string head;
        char c = 0;
        while (!head.ends_with("\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1)
            head.push_back(c);
        std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n" + std::string(kPiece, 'x');
        if (::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(reply.size())) {
            char buffer[4096];
            while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
            }
        }
        ::close(fd);
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread acceptor_;
    std::vector<std::thread> connections_;
};

// A one-shot signal between two threads.
class Flag {
public:
    void give() {
        std::lock_guard lock(mutex_);
        given_ = true;
        cv_.notify_all();
    }
    void wait() {
        std::unique_lock lock(mutex_);
        cv_.wait(lock, [&] { return given_; });
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool given_ = false;
};

// Whether the thread `tid` of this process sleeps (blocked in a call such as poll()).
bool sleeping(pid_t tid) {
    std::ifstream stat(fmt::format("/proc/self/task/{}/stat", tid));
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

double ms(Steady::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

void print(const char* what, std::vector<double> samples) {
    std::sort(samples.begin(), samples.end());
    const auto at = [&](double q) { return samples[static_cast<std::size_t>(q * (samples.size() - 1))]; };
    fmt::print("{:<42} n={:<5} median {:8.3f} ms  p90 {:8.3f} ms  min {:8.3f} ms  max {:8.3f} ms\n", what,
               samples.size(), at(0.5), at(0.9), samples.front(), samples.back());
}

std::shared_ptr<net::HttpClient> new_client() {
    net::HttpClientOptions options;
    options.site_base_url = "http://127.0.0.1";
    auto client = net::build_http_client(options);
    if (!client) {
        fmt::print(stderr, "{}\n", client.error().display());
        std::exit(1);
    }
    return *client;
}

// One download held after its first bytes, stopped by `stop` (called on this thread); the time from the stop until
// download_file answered, and its error's text.
std::pair<double, std::string> stopped_download(const std::shared_ptr<net::HttpClient>& client,
                                                const StopSource& cancel, const std::string& url,
                                                const std::filesystem::path& target, const auto& stop) {
    Flag written;
    net::DownloadRequest request;
    request.client = client;
    request.urls = {url};
    request.target = target;
    request.expected_size = 1048576;
    request.progress = [&](std::uint64_t bytes, std::optional<std::uint64_t>) {
        if (bytes > 0)
            written.give();
    };
    Steady::time_point answered;
    std::string error;
    std::thread worker([&] {
        net::CancelScope scope(cancel);
        auto result = net::download_file(request);
        answered = Steady::now();
        error = result ? "none" : result.error().display();
    });
    written.wait();
    const auto raised = Steady::now();
    stop();
    worker.join();
    std::filesystem::remove(net::part_file_path(target));
    return {ms(answered - raised), error};
}

void expect(const std::string& error, const std::string& wanted) {
    if (error != wanted) {
        fmt::print(stderr, "a stopped download answered {:?}, not {:?}\n", error, wanted);
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    const int cancels = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int closes = argc > 2 ? std::atoi(argv[2]) : 100;
    const int ticks = argc > 3 ? std::atoi(argv[3]) : 20;
    if (cancels < 1 || closes < 1 || ticks < 1) {
        fmt::print(stderr, "usage: transfer_cancel [cancels] [closes] [ticks]\n");
        return 2;
    }
    HoldingServer server;
    const auto folder = std::filesystem::temp_directory_path() / fmt::format("velmora-transfer-cancel-{}", ::getpid());
    std::filesystem::create_directories(folder);
    const auto target = folder / "a.jar";

    // The floor: a thread woken from poll() by an eventfd write.
    std::vector<double> floor;
    for (int i = 0; i < cancels; ++i) {
        int fd = ::eventfd(0, EFD_CLOEXEC);
        std::atomic<pid_t> tid{0};
        Steady::time_point woken;
        std::thread waiter([&] {
            tid = ::gettid();
            pollfd p{fd, POLLIN, 0};
            ::poll(&p, 1, -1);
            woken = Steady::now();
        });
        while (tid.load() == 0 || !sleeping(tid.load()))
            std::this_thread::yield();
        const auto raised = Steady::now();
        std::uint64_t one = 1;
        if (::write(fd, &one, sizeof one) != sizeof one)
            return 1;
        waiter.join();
        ::close(fd);
        floor.push_back(ms(woken - raised));
    }

    // Launch cancels on one client, as the launcher's shared client meets them.
    auto client = new_client();
    StopSource cancel(LauncherError::cancelled());
    std::vector<double> cancelled;
    for (int i = 0; i < cancels; ++i) {
        auto [latency, error] = stopped_download(client, cancel, server.url(), target, [&] { cancel.raise(); });
        expect(error, LauncherError::cancelled().display());
        cancelled.push_back(latency);
        cancel.lower();
    }

    // The exit: each round on a client of its own (a closed client stays closed).
    std::vector<double> closed;
    for (int i = 0; i < closes; ++i) {
        auto own = new_client();
        auto [latency, error] = stopped_download(own, cancel, server.url(), target, [&] { own->close_all(); });
        expect(error, "network: the launcher is closing");
        closed.push_back(latency);
    }

    // libcurl's tick: a transfer that learns of the stop only from its progress callback.
    std::vector<double> ticked;
    for (int i = 0; i < ticks; ++i) {
        struct Shared {
            Flag idle;
            bool written = false;
            int calls = 0; // progress calls since the first bytes
            std::atomic<bool> stop{false};
        } shared;
        CURL* easy = curl_easy_init();
        curl_easy_setopt(easy, CURLOPT_URL, server.url().c_str());
        curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(easy, CURLOPT_WRITEDATA, &shared);
        curl_easy_setopt(
            easy, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void* user) {
                static_cast<Shared*>(user)->written = true;
                return size * n;
            });
        curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &shared);
        curl_easy_setopt(
            easy, CURLOPT_XFERINFOFUNCTION, +[](void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
                auto* shared = static_cast<Shared*>(user);
                const bool stop = shared->stop.load();
                // Past the calls that follow the bytes at once: the transfer sits idle; the stop comes after this.
                if (shared->written && ++shared->calls == kIdleCall)
                    shared->idle.give();
                return stop ? 1 : 0;
            });
        Steady::time_point answered;
        std::thread worker([&] {
            curl_easy_perform(easy);
            answered = Steady::now();
        });
        shared.idle.wait();
        const auto raised = Steady::now();
        shared.stop = true;
        worker.join();
        curl_easy_cleanup(easy);
        ticked.push_back(ms(answered - raised));
    }
    std::filesystem::remove_all(folder);

    print("floor: poll() woken by an eventfd", floor);
    print("launch cancel of a held download", cancelled);
    print("exit (close_all) during a held download", closed);
    print("reference: libcurl's progress tick", ticked);
    return 0;
}
