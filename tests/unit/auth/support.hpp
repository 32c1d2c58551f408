#pragma once

#include "common/test_files.hpp"

#include <filesystem>
#include <functional>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "auth/account.hpp"
#include "auth/account_store.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "ipc/app_state.hpp"
#include "ipc/domain_context.hpp"
#include "platform/opener.hpp"
#include "state/events.hpp"

namespace velmora::auth::testing {

namespace stdfs = std::filesystem;

// A unique empty folder under VELMORA_TEST_TMP.
using velmora::testing::fresh_dir;
using velmora::testing::read_text;
using velmora::testing::write_text;

// The test CA (openssl CLI) and a server certificate for 127.0.0.1, made once per process.
struct TestPki {
    stdfs::path ca_pem;
    stdfs::path server_pem;
    stdfs::path server_key;
    static const TestPki& get();
};

struct Recorded {
    std::string method;
    std::string target; // as sent, still percent-encoded
    std::string path;
    httplib::Headers headers;
    std::string body;

    bool has(const std::string& name) const { return headers.find(name) != headers.end(); }
    std::string get(const std::string& name) const;
};

// An HTTPS site on 127.0.0.1 signed by the test CA, recording every request.
class TestSite {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    TestSite();
    ~TestSite();

    void get(const std::string& pattern, Handler handler) { server_.Get(pattern, recorded(std::move(handler))); }
    void post(const std::string& pattern, Handler handler) { server_.Post(pattern, recorded(std::move(handler))); }
    void del(const std::string& pattern, Handler handler) { server_.Delete(pattern, recorded(std::move(handler))); }
    void start();
    std::string origin() const { return "https://127.0.0.1:" + std::to_string(port_); }
    int port() const { return port_; }
    std::vector<Recorded> requests() const;

private:
    // Records the request (with its body, which is read by now) before the handler answers.
    Handler recorded(Handler handler);

    httplib::SSLServer server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::vector<Recorded> requests_;
};

void reply_json(httplib::Response& res, int status, const std::string& body);

class RecordingSink final : public state::EventSink {
public:
    bool emit(std::string_view event, const json::Value& payload) override;
    std::vector<std::pair<std::string, json::Value>> events() const;
    std::vector<json::Value> payloads(std::string_view event) const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<std::string, json::Value>> events_;
};

class RecordingOpener final : public platform::Opener {
public:
    Status open(std::string_view address) override;
    std::vector<std::string> opened() const;
    std::optional<LauncherError> failure;

private:
    mutable std::mutex mutex_;
    std::vector<std::string> opened_;
};

// An application state in its own folders, talking to `site_origin` through the test CA.
struct TestApp {
    std::unique_ptr<ipc::AppState> state;
    std::shared_ptr<RecordingSink> sink;
    stdfs::path dir;

    explicit TestApp(const std::string& site_origin, const std::string& name = "app");
    AccountContext accounts() const { return ipc::account_context(*state); }
    stdfs::path account_path() const { return state->paths.shared_data / "account.json"; }
    void put_account(const Account& account, std::uint64_t generation = 0);
};

// The tests' "now": a fixed Unix time, and a clock that always reads it.
inline constexpr std::int64_t now_s = 1'700'000'000;
inline Clock fixed_clock() {
    return Clock{[] { return std::chrono::system_clock::time_point(std::chrono::seconds(now_s)); }};
}

// A signed-in account with both tokens and the given expiry.
Account sample_account(std::int64_t expires_at = 0);

// JSON bodies of the site.
std::string tokens_json(const std::string& access, const std::string& refresh, long long expires_in = 3600);
std::string profile_json(const std::string& username = "Steve", const std::string& extra = "");

// Collects WARN/INFO lines written by the logger into a folder for the test's lifetime.
class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    std::string text() const;

private:
    stdfs::path dir_;
};

} // namespace velmora::auth::testing
