#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace velmora::net::testing {

// A plain TCP server on 127.0.0.1 that plays a script on each accepted connection (one thread each). Scripts see
// the connected socket; the server closes it when the script returns.
class TcpScriptServer {
public:
    using Script = std::function<void(int fd)>;
    explicit TcpScriptServer(Script script);
    ~TcpScriptServer();
    TcpScriptServer(const TcpScriptServer&) = delete;
    TcpScriptServer& operator=(const TcpScriptServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

private:
    Script script_;
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread acceptor_;
    std::mutex mutex_;
    std::vector<std::thread> connections_;
};

// Reads until the client's handshake and status request (two frames) have arrived, or the peer closes; gives what
// arrived.
std::string read_status_request(int fd);
// Writes all of `bytes`; false once the peer is gone.
bool send_all(int fd, std::string_view bytes);
// Blocks until the peer closes the connection.
void wait_for_close(int fd);
// A port on 127.0.0.1 that nothing listens on.
std::uint16_t closed_port();

} // namespace velmora::net::testing
