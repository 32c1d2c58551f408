#pragma once

#include "common/test_files.hpp"

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::net::testing {

namespace stdfs = std::filesystem;

// A certificate authority and a server certificate for 127.0.0.1, made by the openssl tool once per test run.
struct TestPki {
    stdfs::path ca_pem;
    stdfs::path server_pem;
    stdfs::path server_key;
    // A second, unrelated authority with its own server certificate.
    stdfs::path other_ca_pem;
    stdfs::path other_server_pem;
    stdfs::path other_server_key;

    static const TestPki& get();
};

// A unique empty folder under VELMORA_TEST_TMP.
using velmora::testing::fresh_dir;

using velmora::testing::read_text;
using velmora::testing::write_text;
std::string sha256_hex(const std::string& bytes);
// Deterministic bytes of a given length.
std::string pattern_bytes(std::size_t size, unsigned seed = 7);

struct Recorded {
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    int remote_port = 0; // the same port for requests over one kept-alive connection

    bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
    std::string get(const std::string& name) const;
};

// An HTTPS server on 127.0.0.1 (or plain HTTP with `tls` false) on a free port, recording each request.
class TestServer {
public:
    explicit TestServer(bool use_other_ca = false, bool tls = true);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    // Handlers see the Range header but the library never applies ranges on its own.
    void get(const std::string& pattern, Handler handler);
    void post(const std::string& pattern, Handler handler);
    void del(const std::string& pattern, Handler handler);
    void start();
    void stop();

    int port() const { return port_; }
    std::string origin() const;
    std::string url(const std::string& path) const { return origin() + path; }
    std::vector<Recorded> requests() const;
    std::size_t request_count() const { return requests().size(); }
    // Waits until `count` requests have come (each is on the list before its handler runs); false after `bound`.
    bool wait_for_requests(std::size_t count, std::chrono::milliseconds bound = std::chrono::seconds(60)) const;

private:
    static Handler raw(Handler handler);

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_;
    mutable std::mutex mutex_;
    mutable std::condition_variable arrived_;
    std::vector<Recorded> requests_;
};

} // namespace velmora::net::testing
