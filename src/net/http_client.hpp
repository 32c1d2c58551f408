#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "config/deployment.hpp"
#include "core/error.hpp"
#include "core/stop.hpp"

namespace velmora::net {

// The largest reply body `send` keeps in memory unless a request sets its own: ample for any JSON answer.
inline constexpr std::size_t kDefaultReplyLimit = std::size_t{4} << 20;

struct HttpHeader {
    std::string name;
    std::string value;
    bool sensitive = false; // kept out of every log and debug output
};

struct HttpRequest {
    std::string method = "GET";
    std::string url; // a whole address
    // Sent in place of a client default of the same name (names compare ignoring ASCII case).
    std::vector<HttpHeader> headers;
    // Absent: no body at all (a POST then sends "Content-Length: 0" and no Content-Type).
    std::optional<std::string> body;
    // Whole-request limit in place of the client's; the connect limit stays.
    std::optional<std::chrono::milliseconds> timeout;
    // `send` only: a longer body stops the transfer with `Network` (a reply is held whole in memory).
    std::size_t reply_limit = kDefaultReplyLimit;
    // Receive buffer size for large bodies; 0 keeps libcurl's default.
    long receive_buffer = 0;
    // A transfer that receives no byte for this long ends with `Network`, like a dropped connection.
    std::optional<std::chrono::milliseconds> stall_timeout;
    // false: a reply that redirects ends the request with `Network` and nothing is sent on, so a body that holds a
    // secret goes only to the address it was meant for.
    bool follow_redirects = true;
    // The clock `stall_timeout` is measured on, read at each of libcurl's progress calls (on the transfer's thread);
    // the steady clock when unset.
    std::function<std::chrono::steady_clock::time_point()> clock;
};

// The head of the final reply (after redirects).
struct HttpResponseHead {
    std::uint16_t status = 0;
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order, values trimmed
    std::optional<std::uint64_t> content_length;              // when the body's length is known exactly
    std::string url;                                          // the address that answered

    // The first header of that name (ASCII case ignored), or nullptr.
    const std::string* header(std::string_view name) const;
};

struct HttpResponse {
    HttpResponseHead head;
    std::string body; // raw bytes
};

struct StreamOutcome {
    HttpResponseHead head;
    bool body_read = false; // false when the head handler declined the body
    bool truncated = false; // the connection ended before the announced length arrived
};

// Gets the final head; gives true to read the body, false to stop without it, or an error to stop with it.
using HeadHandler = std::function<Result<bool>(const HttpResponseHead&)>;
// Gets each piece of the body; an error stops the transfer and becomes the result.
using ChunkHandler = std::function<Status(std::string_view)>;

struct HttpClientOptions {
    std::string site_base_url;
    std::string user_agent = "Velmora/1.0.7";
    // Extra trusted CA certificates (PEM), trusted on top of the system store.
    std::optional<std::string> extra_ca_file;
    // The system store's bundle; libcurl's built-in default when absent (tests point it elsewhere).
    std::optional<std::string> system_ca_file;
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds request_timeout{30000};
};

// The one shared client (libcurl): one TLS session and DNS cache for every thread, and a pool of transfer handles
// that keep their idle connections (90 s) between requests. Safe to use from any number of threads at once.
class HttpClient {
public:
    struct Impl;
    explicit HttpClient(std::unique_ptr<Impl> impl);
    ~HttpClient();
    HttpClient(const HttpClient&) = delete;
    HttpClient& operator=(const HttpClient&) = delete;

    // Sends and reads the whole body, at most `request.reply_limit` bytes. Transport failures and a longer body are
    // `Network`; any status is a success here. From an https address, redirects go only to https addresses.
    Result<HttpResponse> send(const HttpRequest& request) const;
    // Sends and streams the body to `on_chunk`. Transport failures are `Network`; handler errors pass through. From
    // an https address, redirects go only to https addresses.
    Result<StreamOutcome> stream(const HttpRequest& request, const HeadHandler& on_head,
                                 const ChunkHandler& on_chunk) const;

    // For the process's exit: every transfer in flight ends at once with `Network` (its wait watches the exit's
    // descriptor), and every later request fails at once.
    void close_all() const;
    // The exit's source: raised by close_all, with the closed client's error.
    const StopSource& closing() const;
    // What stops a request of this thread: the client closed, then the thread's `CancelScope` (as it is now).
    Stop stop() const;
    // Why a request of this thread would be stopped now (stop().reason()). Loops of requests (retries, mirrors) end
    // with this error instead of going on.
    std::optional<LauncherError> stopped() const;

    // The community site's origin onto which relative backend paths are joined.
    const std::string& site_base_url() const;

private:
    std::unique_ptr<Impl> impl_;
};

// Lets another thread stop one piece of work's requests: while a scope is open, every request the opening thread
// makes ends at once when `cancel` is raised, and fails with its reason. The innermost open scope holds.
class CancelScope {
public:
    explicit CancelScope(const StopSource& cancel);
    ~CancelScope();
    CancelScope(const CancelScope&) = delete;
    CancelScope& operator=(const CancelScope&) = delete;

    // The innermost open scope's source on this thread, or nullptr.
    static const StopSource* current();

private:
    const StopSource& cancel_;
    const CancelScope* outer_;
};

// User-Agent "Velmora/<version>", Accept "application/json", connect limit 5 s, request limit 30 s;
// `ca_file` (VELMORA_CA_FILE) adds trusted roots. A failure is `Network`.
Result<std::shared_ptr<HttpClient>> build_http_client(const config::Deployment& deployment);
Result<std::shared_ptr<HttpClient>> build_http_client(const HttpClientOptions& options);

// A header value may not hold control characters (CR, LF, NUL, ...) other than tab.
bool valid_header_value(std::string_view value);
// RFC 9110 token characters only, not empty.
bool valid_header_name(std::string_view name);

} // namespace velmora::net
