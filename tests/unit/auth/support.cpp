/*
 * Builds the fixtures the auth tests share. TestPki uses the openssl command line to make a CA and
 * a server certificate for 127.0.0.1. TestSite serves HTTPS with that certificate and records
 * every request that reaches a route added through get, post or del. The recording sink and opener
 * keep what they receive under a mutex. TestApp gives the app's HTTP client the CA file, so the
 * client trusts the site. LogCapture sends the logger into a folder the test can read back.
 */
#include "support.hpp"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

#include "common/http_listen.hpp"
#include "config/log.hpp"
#include "net/http_client.hpp"

namespace velmora::auth::testing {

namespace {

// Output and errors are thrown away; any nonzero result from std::system, including a shell that
// cannot start, becomes a runtime_error naming the command.
void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("command failed: " + command);
}

} // namespace

const TestPki& TestPki::get() {
    // Shared by the test processes of the day (ctest starts one per test), which only read it: made once in a
    // private folder and renamed into place, so no process sees half-written files.
    static const TestPki pki = [] {
        stdfs::path dir = velmora::testing::daily_folder("auth-pki", [](const stdfs::path& scratch) {
            // Each path goes in single quotes so the shell takes it as one word, even with spaces
            // in the scratch path.
            auto p = [&](const std::string& file) { return "'" + (scratch / file).string() + "'"; };
            // Self-signed P-256 CA valid for 3 days, marked CA:TRUE with certificate-signing key
            // usage so it can issue the server certificate; -nodes leaves the key unencrypted.
            run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 3 -subj '/CN=Test CA' "
                "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
                p("ca.key") + " -out " + p("ca.pem"));
            write_text(scratch / "ext.cnf", "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                            "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");
            run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj '/CN=127.0.0.1' "
                "-keyout " +
                p("server.key") + " -out " + p("server.csr"));
            // Extensions come from ext.cnf at signing time, not from the request; -CAcreateserial
            // writes its serial file into the scratch folder.
            run("openssl x509 -req -days 3 -in " + p("server.csr") + " -CA " + p("ca.pem") + " -CAkey " + p("ca.key") +
                " -CAcreateserial -extfile " + p("ext.cnf") + " -out " + p("server.pem"));
        });
        // Paths point into the final folder returned by daily_folder, not into the scratch one.
        return TestPki{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
    }();
    return pki;
}

// A missing header and an empty one both read as an empty string; has() tells them apart.
std::string Recorded::get(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
}

TestSite::TestSite() : server_(TestPki::get().server_pem.c_str(), TestPki::get().server_key.c_str()) {}

TestSite::Handler TestSite::recorded(Handler handler) {
    // The wrapper captures this, so the server thread must stop before the site goes away, which
    // the destructor ensures.
    return [this, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
        {
            // The lock covers only the copy, not the handler, so a slow handler does not hold up
            // requests().
            std::lock_guard lock(mutex_);
            requests_.push_back({req.method, req.target, req.path, req.headers, req.body});
        }
        handler(req, res);
    };
}

TestSite::~TestSite() {
    // Only a started site has a joinable thread; stop() makes the listen loop return so that join
    // can finish.
    if (thread_.joinable()) {
        server_.stop();
        thread_.join();
    }
}

void TestSite::start() {
    // The OS picks a free port, so test processes running in parallel do not collide; origin() and
    // port() are meaningful only after this.
    port_ = server_.bind_to_any_port("127.0.0.1");
    if (port_ <= 0)
        throw std::runtime_error("cannot bind the test site");
    thread_ = velmora::testing::listen_in_background(server_);
}

std::vector<Recorded> TestSite::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

void reply_json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
}

bool RecordingSink::emit(std::string_view event, const json::Value& payload) {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
    return true;
}

std::vector<std::pair<std::string, json::Value>> RecordingSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<json::Value> RecordingSink::payloads(std::string_view event) const {
    std::vector<json::Value> out;
    for (const auto& [name, payload] : events())
        if (name == event)
            out.push_back(payload);
    return out;
}

// A set failure is returned and the address is not recorded; otherwise the address is appended and
// an empty Status is returned.
Status RecordingOpener::open(std::string_view address) {
    std::lock_guard lock(mutex_);
    if (failure)
        return fail(*failure);
    opened_.emplace_back(address);
    return {};
}

std::vector<std::string> RecordingOpener::opened() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

TestApp::TestApp(const std::string& site_origin, const std::string& name)
    : state(std::make_unique<ipc::AppState>()), sink(std::make_shared<RecordingSink>()), dir(fresh_dir(name)) {
    state->paths = state::launcher_paths_under(dir, dir / "local");
    stdfs::create_directories(state->paths.shared_data);
    state->deployment = config::Deployment::defaults();
    state->deployment.site_base_url = site_origin;
    // With this CA file, the client built below trusts the TestSite certificate.
    state->deployment.ca_file = TestPki::get().ca_pem.string();
    state->deployment.discord_cdn_base_url = "https://cdn.example.test";
    state->deployment.default_server_address = "play.example.test";
    state->deployment.default_server_title = "Thornvale";
    // The client is built after the deployment is filled in, so it uses these values.
    auto client = net::build_http_client(state->deployment);
    if (!client)
        throw std::runtime_error("http client: " + client.error().display());
    state->http = *client;
    state->events = sink;
}

void TestApp::put_account(const Account& account, std::uint64_t generation) {
    *state->account().lock() = state::AccountSlot{account, generation, nullptr};
}

Account sample_account(std::int64_t expires_at) {
    Account a;
    a.identifier = *Uuid::parse("0f8fad5b-d9cb-469f-a165-70867728950e");
    a.username = "Steve";
    a.uuid = *Uuid::parse("7c9e6679742540de944be07fc1f90ae7");
    a.web_token = "w0";
    a.refresh_token = "r0";
    a.web_token_expires_at = expires_at;
    a.token_type = "Bearer";
    a.servers = {{"main", "Thornvale", "play.example.test", true}};
    a.can_join = true;
    a.backend_base_url = "https://site.example.test";
    return a;
}

// Joined with no escaping, so the tokens must not contain quotes or backslashes.
std::string tokens_json(const std::string& access, const std::string& refresh, long long expires_in) {
    return R"({"access_token":")" + access + R"(","refresh_token":")" + refresh +
           R"(","token_type":"Bearer","expires_in":)" + std::to_string(expires_in) + "}";
}

// extra is spliced in after can_join inside the profile object, so it must begin with a comma, for
// example ,"x":1.
std::string profile_json(const std::string& username, const std::string& extra) {
    return R"({"profile":{"uuid":"7C9E6679-7425-40DE-944B-E07FC1F90AE7","username":")" + username +
           R"(","has_game_pass":true,"can_join":true)" + extra + "}}";
}

LogCapture::LogCapture() : dir_(fresh_dir("logs")) {
    log::Options options;
    options.logs_dir = dir_;
    options.log_starting = false;
    log::install(std::move(options));
}

LogCapture::~LogCapture() {
    // Replaced rather than uninstalled: a replaced logger is kept reachable, an uninstalled one leaks.
    log::Options quiet;
    quiet.logs_dir = dir_;
    quiet.filter = *log::Filter::parse("off");
    quiet.log_starting = false;
    log::install(std::move(quiet));
}

// Joins every file in the log folder, in the order directory_iterator gives them.
std::string LogCapture::text() const {
    std::string all;
    for (const auto& entry : stdfs::directory_iterator(dir_))
        all += read_text(entry.path());
    return all;
}

} // namespace velmora::auth::testing
