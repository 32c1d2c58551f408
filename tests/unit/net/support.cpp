#include "support.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "common/http_listen.hpp"
#include "core/sha256.hpp"

namespace velmora::net::testing {

namespace {

// Output is discarded and only the exit status counts. Any nonzero status, including a shell that
// fails to start, throws with the command line.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

// Makes a self-signed P-256 key and certificate, marked as an authority that may sign certificates
// and valid three days. They are saved as <name>.key and <name>.pem in dir.
void make_authority(const stdfs::path& dir, const std::string& name) {
    run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 -subj '/CN=" + name +
        "' -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout '" +
        (dir / (name + ".key")).string() + "' -out '" + (dir / (name + ".pem")).string() + "'");
}

void make_server_cert(const stdfs::path& dir, const std::string& ca, const std::string& name) {
    auto p = [&](const std::string& file) { return "'" + (dir / file).string() + "'"; };
    write_text(dir / "ext.cnf", "subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
    run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' -keyout " +
        p(name + ".key") + " -out " + p(name + ".csr"));
    run("openssl x509 -req -days 3 -in " + p(name + ".csr") + " -CA " + p(ca + ".pem") + " -CAkey " + p(ca + ".key") +
        " -CAcreateserial -extfile " + p("ext.cnf") + " -out " + p(name + ".pem"));
}

} // namespace

// The local static builds the set once per process with thread-safe initialisation, and every
// later call returns the same paths.
const TestPki& TestPki::get() {
    static const TestPki pki = [] {
        // Shared by the test processes of one day (each test runs in its own process); valid for three days.
        stdfs::path dir = velmora::testing::daily_folder("net-pki", [](const stdfs::path& scratch) {
            make_authority(scratch, "site-ca");
            make_server_cert(scratch, "site-ca", "server");
            make_authority(scratch, "other-ca");
            make_server_cert(scratch, "other-ca", "other-server");
        });
        TestPki p;
        p.ca_pem = dir / "site-ca.pem";
        p.server_pem = dir / "server.pem";
        p.server_key = dir / "server.key";
        p.other_ca_pem = dir / "other-ca.pem";
        p.other_server_pem = dir / "other-server.pem";
        p.other_server_key = dir / "other-server.key";
        return p;
    }();
    return pki;
}

std::string sha256_hex(const std::string& bytes) {
    return velmora::sha256_hex(bytes).value();
}

// A linear congruential generator that wraps at 32 bits; each byte is bits 16 to 23 of the new
// state. With seed 7 the first state is 7*1103515245+12345 mod 2^32 = 3429651764, which gives byte
// 108.
std::string pattern_bytes(std::size_t size, unsigned seed) {
    std::string out(size, '\0');
    unsigned state = seed;
    for (auto& c : out) {
        state = state * 1103515245u + 12345u;
        c = static_cast<char>(state >> 16);
    }
    return out;
}

// A missing header reads as an empty string, the same as a header sent empty; use has to tell the
// two apart.
std::string Recorded::get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

TestServer::TestServer(bool use_other_ca, bool tls) : tls_(tls) {
    if (tls) {
        const auto& pki = TestPki::get();
        const auto& cert = use_other_ca ? pki.other_server_pem : pki.server_pem;
        const auto& key = use_other_ca ? pki.other_server_key : pki.server_key;
        server_ = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    server_->set_tcp_nodelay(true);
    // Recorded before routing, so a request is on the list before its reply leaves.
    server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
        {
            std::lock_guard lock(mutex_);
            requests_.push_back({req.method, req.path, req.headers, req.body, req.remote_port});
        }
        // The notify comes after the lock is released, so a woken waiter can take the mutex at
        // once.
        arrived_.notify_all();
        // Unhandled lets routing go on to the registered handlers, so the hook only records.
        return httplib::Server::HandlerResponse::Unhandled;
    });
}

TestServer::~TestServer() {
    stop();
}

TestServer::Handler TestServer::raw(Handler handler) {
    return [handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        // The library would cut bodies to the requested range itself; the tests answer ranges by hand.
        const_cast<httplib::Request&>(req).ranges.clear();
        handler(req, res);
    };
}

void TestServer::get(const std::string& pattern, Handler handler) {
    server_->Get(pattern, raw(std::move(handler)));
}
void TestServer::post(const std::string& pattern, Handler handler) {
    server_->Post(pattern, raw(std::move(handler)));
}
void TestServer::del(const std::string& pattern, Handler handler) {
    server_->Delete(pattern, raw(std::move(handler)));
}

// bind_to_any_port lets the system pick a free port, and a result of zero or less means binding
// failed.
void TestServer::start() {
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("cannot bind the test server");
    thread_ = velmora::testing::listen_in_background(*server_);
}

// Does nothing unless start ran. After one join the thread is no longer joinable, so a second
// call, such as the one from the destructor, does nothing.
void TestServer::stop() {
    if (thread_.joinable()) {
        server_->stop();
        thread_.join();
    }
}

std::string TestServer::origin() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<Recorded> TestServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// The predicate is checked before waiting and after every wake. Requests that came before the call
// therefore count, and spurious wakeups are ignored. The result says whether count was reached
// within bound.
bool TestServer::wait_for_requests(std::size_t count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return arrived_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

} // namespace velmora::net::testing
