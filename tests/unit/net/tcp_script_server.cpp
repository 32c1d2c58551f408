/*
 * Implements the scripted TCP server and its helpers for tests that speak a length-prefixed binary
 * protocol. A background acceptor polls the listening socket and starts one thread per connection,
 * which runs the script and then closes the socket. The destructor stops the acceptor and then
 * joins every connection thread. The helpers read a client's first two frames, write a whole
 * buffer, wait for the peer to hang up, or find an unused port.
 */
#include "tcp_script_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace velmora::net::testing {

namespace {

// Binding to port 0 (addr is zeroed) lets the kernel choose, and getsockname reads the chosen port
// back into port. On any failure the socket is closed before throwing.
int listen_on_loopback(std::uint16_t& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port = ntohs(addr.sin_port);
    return fd;
}

// The frames of `bytes` that are complete: each is VarInt(length) + body.
std::size_t complete_frames(const std::string& bytes) {
    std::size_t frames = 0;
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::uint32_t length = 0;
        std::size_t i = 0;
        // Each byte gives 7 bits, low group first, and a byte below 0x80 ends the number. For
        // example, 0x03 'a' 'b' 'c' 0x01 'x' is two frames: length 3 ends at offset 4 and length 1
        // at offset 6. The prefix 0x80 0x01 means 128.
        for (; i < 5 && pos + i < bytes.size(); ++i) {
            auto b = static_cast<unsigned char>(bytes[pos + i]);
            length |= static_cast<std::uint32_t>(b & 0x7F) << (7 * i);
            if (b < 0x80)
                break;
        }
        // Stops at a prefix whose last byte or body has not fully arrived, so a partial frame is
        // never counted.
        if (pos + i >= bytes.size() || pos + i + 1 + length > bytes.size())
            break;
        pos += i + 1 + length;
        ++frames;
    }
    return frames;
}

} // namespace

TcpScriptServer::TcpScriptServer(Script script) : script_(std::move(script)) {
    listener_ = listen_on_loopback(port_);
    acceptor_ = std::thread([this] {
        for (;;) {
            pollfd p{listener_, POLLIN, 0};
            // stopping_ is checked only when poll finds nothing ready or fails, so the 50 ms
            // timeout limits how long the destructor waits.
            if (::poll(&p, 1, 50) <= 0) {
                if (stopping_)
                    return;
                continue;
            }
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::lock_guard lock(mutex_);
            connections_.emplace_back([this, fd] {
                script_(fd);
                ::close(fd);
            });
        }
    });
}

TcpScriptServer::~TcpScriptServer() {
    // The acceptor is joined before the listener is closed, so it never polls a closed descriptor.
    // Connection threads are joined last and each waits for its script to return.
    stopping_ = true;
    acceptor_.join();
    ::close(listener_);
    std::lock_guard lock(mutex_);
    for (auto& t : connections_)
        t.join();
}

std::string read_status_request(int fd) {
    std::string bytes;
    char buffer[512];
    while (complete_frames(bytes) < 2) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0)
            break;
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
    return bytes;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE. A
        // partial send resumes from where it stopped.
        ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

void wait_for_close(int fd) {
    char buffer[256];
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {
    }
}

// The port comes from a socket that is closed at once, so nothing listens there afterwards unless
// something else binds it.
std::uint16_t closed_port() {
    std::uint16_t port = 0;
    ::close(listen_on_loopback(port));
    return port;
}

} // namespace velmora::net::testing
