#include "net/http_client.hpp"

#include <array>
#include <chrono>
#include <cstdio>
#include <curl/curl.h>
#include <fmt/format.h>
#include <mutex>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "core/handle.hpp"
#include "core/text.hpp"

namespace velmora::net {

namespace {

using EasyHandle = CHandle<CURL, curl_easy_cleanup>;
using MultiHandle = CHandle<CURLM, curl_multi_cleanup>;
using ShareHandle = CHandle<CURLSH, curl_share_cleanup>;
using HeaderList = CHandle<curl_slist, curl_slist_free_all>;
using X509Ptr = CHandle<X509, X509_free>;

// One lock per kind of shared data, so DNS look-ups don't wait for the TLS session cache.
struct ShareLocks {
    std::array<std::mutex, CURL_LOCK_DATA_LAST + 1> locks;
};

void share_lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<ShareLocks*>(user)->locks[static_cast<std::size_t>(data)].lock();
}
void share_unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<ShareLocks*>(user)->locks[static_cast<std::size_t>(data)].unlock();
}

LauncherError network_error(std::string text) {
    return LauncherError::network(std::move(text));
}

LauncherError closed_error() {
    return network_error("the launcher is closing");
}

thread_local const CancelScope* innermost_scope = nullptr;

bool ascii_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && ascii_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && ascii_space(s.back()))
        s.remove_suffix(1);
    return s;
}

// Parsed once at build time; added to each new TLS context on top of the roots libcurl loaded.
struct ExtraRoots {
    std::vector<X509Ptr> certs;
};

CURLcode add_extra_roots(CURL*, void* ssl_ctx, void* user) {
    auto* roots = static_cast<const ExtraRoots*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
    for (const auto& cert : roots->certs) {
        // A root already in the store is reported as an error by some OpenSSL versions; it is trusted either way.
        if (X509_STORE_add_cert(store, cert.get()) != 1)
            ERR_clear_error();
    }
    return CURLE_OK;
}

Result<ExtraRoots> load_extra_roots(const std::string& path) {
    CHandle<std::FILE, std::fclose> file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return fail(network_error(fmt::format("cannot read CA file {}", path)));
    CHandle<BIO, BIO_free> bio(BIO_new_fp(file.get(), BIO_NOCLOSE));
    if (!bio)
        return fail(network_error("cannot read CA file"));
    ExtraRoots roots;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr))
        roots.certs.emplace_back(cert);
    ERR_clear_error(); // the end of the file reads as an error
    if (roots.certs.empty())
        return fail(network_error(fmt::format("CA file {} holds no PEM certificate", path)));
    return roots;
}

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string size_text(std::size_t bytes) {
    constexpr std::size_t mib = std::size_t{1} << 20;
    return bytes >= mib && bytes % mib == 0 ? fmt::format("{} MiB", bytes / mib) : fmt::format("{} bytes", bytes);
}

bool same_name(std::string_view a, std::string_view b) {
    return text::eq_ignore_ascii_case(a, b);
}

} // namespace

bool valid_header_value(std::string_view value) {
    for (unsigned char c : value) {
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return false;
    }
    return true;
}

bool valid_header_name(std::string_view name) {
    if (name.empty())
        return false;
    static constexpr std::string_view extra = "!#$%&'*+-.^_`|~";
    for (char c : name) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                  extra.find(c) != std::string_view::npos;
        if (!ok)
            return false;
    }
    return true;
}

const std::string* HttpResponseHead::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (same_name(key, name))
            return &value;
    }
    return nullptr;
}

// A transfer handle and the multi handle it runs in. The multi handle keeps the idle connections, so the two go back
// to the pool together. Declared in this order, the multi handle is freed first.
struct TransferHandles {
    EasyHandle easy;
    MultiHandle multi;
};

struct HttpClient::Impl {
    HttpClientOptions options;
    std::unique_ptr<ShareLocks> locks = std::make_unique<ShareLocks>();
    ShareHandle share;
    std::optional<ExtraRoots> extra_roots;

    std::mutex pool_mutex;
    std::vector<TransferHandles> pool;
    StopSource closing{closed_error()};

    // Both handles, or none.
    std::optional<TransferHandles> acquire() {
        {
            std::lock_guard lock(pool_mutex);
            if (!pool.empty()) {
                TransferHandles handles = std::move(pool.back());
                pool.pop_back();
                return handles;
            }
        }
        TransferHandles handles{EasyHandle(curl_easy_init()), MultiHandle(curl_multi_init())};
        if (!handles.easy || !handles.multi)
            return std::nullopt;
        // As many idle connections as libcurl keeps for a transfer run on its own.
        curl_multi_setopt(handles.multi.get(), CURLMOPT_MAXCONNECTS, 5L);
        return handles;
    }

    // Only a handle whose transfer ended cleanly goes back: after an aborted one (a refused redirect, a stop, a
    // stall) libcurl 7.88 keeps state that its reset does not clear, and the next request's setup on it fails
    // (CURLOPT_BUFFERSIZE answers CURLE_BAD_FUNCTION_ARGUMENT), so every later request on it would fail unsent.
    void release(TransferHandles handles, bool reusable) {
        if (!reusable)
            return;
        curl_easy_reset(handles.easy.get());
        std::lock_guard lock(pool_mutex);
        if (pool.size() < 16) // LIFO: the next request gets the handle with the warmest connections
            pool.push_back(std::move(handles));
    }

    Result<StreamOutcome> perform(const HttpRequest& request, const HeadHandler& on_head, const ChunkHandler& on_chunk);
};

namespace {

// The state of one transfer, shared with libcurl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    const HeadHandler* on_head = nullptr;
    const ChunkHandler* on_chunk = nullptr;
    std::vector<std::pair<std::string, std::string>> headers;
    HttpResponseHead head;
    bool head_done = false;
    bool declined = false;
    std::optional<LauncherError> handler_error;
    bool refuse_redirects = false;

    // Watched by the transfer's wait (run_transfer).
    const StopSource* closing = nullptr;
    const StopSource* scope = nullptr;
    // Asked by the progress callback, which libcurl calls with each piece and about once a second while idle.
    std::optional<std::chrono::milliseconds> stall_timeout;
    std::function<std::chrono::steady_clock::time_point()> clock;
    std::uint64_t received = 0; // header and body bytes so far
    std::uint64_t received_seen = 0;
    std::chrono::steady_clock::time_point last_arrival;
    enum class Stop { None, Closed, Cancelled, Stalled } stop = Stop::None;

    // Builds the final head and asks the handler whether to read the body.
    bool finish_head() {
        head_done = true;
        long status = 0;
        curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
        head.status = static_cast<std::uint16_t>(status < 0 || status > 65535 ? 0 : status);
        curl_off_t length = -1;
        if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
            head.content_length = static_cast<std::uint64_t>(length);
        char* url = nullptr;
        if (curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url)
            head.url = url;
        head.headers = std::move(headers);
        char* location = nullptr;
        if (refuse_redirects && curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location) {
            handler_error = LauncherError::network(fmt::format(
                "error sending request for url ({}): the reply redirects to another address (HTTP {}), which this "
                "request does not follow",
                head.url, head.status));
            return false;
        }
        auto wanted = (*on_head)(head);
        if (!wanted) {
            handler_error = std::move(wanted).error();
            return false;
        }
        if (!*wanted) {
            declined = true;
            return false;
        }
        return true;
    }
};

std::size_t on_header_line(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    t->received += line.size();
    if (line.starts_with("HTTP/")) {
        t->headers.clear(); // a new reply head (after a redirect or an interim reply)
        return line.size();
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos && colon > 0)
        t->headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                std::string(trim_ows(line.substr(colon + 1))));
    return line.size();
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    t->received += n;
    if (!t->head_done && !t->finish_head())
        return CURL_WRITEFUNC_ERROR;
    if (auto ok = (*t->on_chunk)(std::string_view(data, n)); !ok) {
        t->handler_error = std::move(ok).error();
        return CURL_WRITEFUNC_ERROR;
    }
    return n;
}

// Non-zero ends the transfer (CURLE_ABORTED_BY_CALLBACK). The clock is read only when a stall limit is set.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    // Called once more as a stopped transfer is taken down: nothing left to measure.
    if (t->stop != Transfer::Stop::None)
        return 1;
    if (t->stall_timeout) {
        auto now = t->clock();
        if (t->received != t->received_seen) {
            t->received_seen = t->received;
            t->last_arrival = now;
        } else if (now - t->last_arrival >= *t->stall_timeout) {
            t->stop = Transfer::Stop::Stalled;
            return 1;
        }
    }
    return 0;
}

// Which stop a raised source stands for; the exit before the cancel.
Transfer::Stop raised_stop(const Transfer& t) {
    if (t.closing->raised())
        return Transfer::Stop::Closed;
    if (t.scope && t.scope->raised())
        return Transfer::Stop::Cancelled;
    return Transfer::Stop::None;
}

// Runs the transfer in its multi handle. The wait between steps watches the stop's descriptors beside the
// transfer's sockets, so a raise ends the transfer at once, not at libcurl's next idle progress call. A source
// without a descriptor is looked at after each wait (at the latest about once a second).
// A failure of the multi handle itself is told in `errbuf`.
CURLcode run_transfer(CURLM* multi, CURL* easy, Transfer& transfer, char (&errbuf)[CURL_ERROR_SIZE]) {
    std::array<curl_waitfd, 2> watched{};
    unsigned count = 0;
    bool unwatched = false;
    for (const StopSource* source : {transfer.closing, transfer.scope}) {
        if (!source)
            continue;
        if (source->fd() < 0)
            unwatched = true;
        else
            watched[count++] = {source->fd(), CURL_WAIT_POLLIN, 0};
    }
    auto multi_failed = [&](CURLMcode code) {
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(code));
        return CURLE_FAILED_INIT;
    };
    if (CURLMcode added = curl_multi_add_handle(multi, easy); added != CURLM_OK)
        return multi_failed(added);
    int running = 0;
    CURLMcode step = curl_multi_perform(multi, &running);
    while (step == CURLM_OK && running > 0) {
        for (auto& w : watched)
            w.revents = 0;
        // libcurl's own tick: the progress callback (and so the stall limit) is asked at least once a second.
        step = curl_multi_poll(multi, watched.data(), count, 1000, nullptr);
        if (step != CURLM_OK)
            break;
        bool woken = unwatched;
        for (unsigned i = 0; i < count; ++i)
            woken = woken || (watched[i].revents & CURL_WAIT_POLLIN) != 0;
        if (woken && (transfer.stop = raised_stop(transfer)) != Transfer::Stop::None)
            break;
        step = curl_multi_perform(multi, &running);
    }
    CURLcode rc = CURLE_ABORTED_BY_CALLBACK;
    if (step != CURLM_OK) {
        rc = multi_failed(step);
    } else if (transfer.stop == Transfer::Stop::None) {
        rc = CURLE_RECV_ERROR; // ended without a word: none such is known
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == easy)
                rc = message->data.result;
        }
    }
    // Mid-transfer, this closes the connection.
    curl_multi_remove_handle(multi, easy);
    return rc;
}

std::string duration_text(std::chrono::milliseconds d) {
    return d.count() % 1000 == 0 ? fmt::format("{} s", d.count() / 1000) : fmt::format("{} ms", d.count());
}

} // namespace

CancelScope::CancelScope(const StopSource& cancel) : cancel_(cancel), outer_(innermost_scope) {
    innermost_scope = this;
}

CancelScope::~CancelScope() {
    innermost_scope = outer_;
}

const StopSource* CancelScope::current() {
    return innermost_scope ? &innermost_scope->cancel_ : nullptr;
}

Result<StreamOutcome> HttpClient::Impl::perform(const HttpRequest& request, const HeadHandler& on_head,
                                                const ChunkHandler& on_chunk) {
    if (closing.raised())
        return fail(closing.reason());
    const StopSource* scope = CancelScope::current();
    if (scope && scope->raised())
        return fail(scope->reason());

    // Headers: the request's own, then the defaults it did not set.
    HeaderList list;
    auto append = [&](const std::string& line) -> Status {
        curl_slist* next = curl_slist_append(list.get(), line.c_str());
        if (!next)
            return fail(network_error("out of memory building request headers"));
        list.release();
        list.reset(next);
        return {};
    };
    auto has_header = [&](std::string_view name) {
        for (const auto& h : request.headers) {
            if (same_name(h.name, name))
                return true;
        }
        return false;
    };
    for (const auto& h : request.headers) {
        if (!valid_header_name(h.name))
            return fail(network_error(fmt::format("invalid HTTP header name {}", debug_quote(h.name))));
        // The value is never echoed: it may be a token.
        if (!valid_header_value(h.value))
            return fail(network_error(fmt::format("invalid HTTP header value for {}", h.name)));
        // "Name;" is libcurl's way of sending a header with an empty value.
        VELMORA_TRY_VOID(append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value));
    }
    if (!has_header("User-Agent"))
        VELMORA_TRY_VOID(append("User-Agent: " + options.user_agent));
    if (!has_header("Accept"))
        VELMORA_TRY_VOID(append("Accept: application/json"));
    // libcurl would add a form Content-Type to every POST and wait for "100 Continue" on large bodies.
    if (!has_header("Content-Type"))
        VELMORA_TRY_VOID(append("Content-Type:"));
    if (!has_header("Expect"))
        VELMORA_TRY_VOID(append("Expect:"));

    std::optional<TransferHandles> handles = acquire();
    if (!handles)
        return fail(network_error("cannot create a transfer handle"));
    CURL* h = handles->easy.get();
    char errbuf[CURL_ERROR_SIZE] = {};
    Transfer transfer;
    transfer.easy = h;
    transfer.on_head = &on_head;
    transfer.on_chunk = &on_chunk;
    transfer.closing = &closing;
    transfer.scope = scope;
    transfer.refuse_redirects = !request.follow_redirects;
    transfer.stall_timeout = request.stall_timeout;
    transfer.clock = request.clock ? request.clock : [] { return std::chrono::steady_clock::now(); };
    transfer.last_arrival = transfer.clock();

    auto timeout = request.timeout.value_or(options.request_timeout);
    CURLcode set = CURLE_OK;
    auto opt = [&](CURLoption option, auto value) {
        if (set == CURLE_OK)
            set = curl_easy_setopt(h, option, value);
    };
    opt(CURLOPT_ERRORBUFFER, errbuf);
    opt(CURLOPT_URL, request.url.c_str());
    opt(CURLOPT_PROTOCOLS_STR, "http,https");
    // A reply asked for over TLS may not send us on to plain HTTP; a plain address (a local test peer) may.
    bool secure = text::starts_with_ignore_ascii_case(request.url, "https://");
    opt(CURLOPT_REDIR_PROTOCOLS_STR, secure ? "https" : "http,https");
    opt(CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
    opt(CURLOPT_MAXREDIRS, 10L);
    opt(CURLOPT_NOSIGNAL, 1L);
    opt(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    opt(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
    opt(CURLOPT_MAXAGE_CONN, 90L);
    opt(CURLOPT_SHARE, share.get());
    opt(CURLOPT_HTTPHEADER, list.get());
    opt(CURLOPT_HEADERFUNCTION, &on_header_line);
    opt(CURLOPT_HEADERDATA, &transfer);
    opt(CURLOPT_WRITEFUNCTION, &on_body);
    opt(CURLOPT_WRITEDATA, &transfer);
    opt(CURLOPT_NOPROGRESS, 0L);
    opt(CURLOPT_XFERINFOFUNCTION, &on_progress);
    opt(CURLOPT_XFERINFODATA, &transfer);
    if (request.receive_buffer > 0)
        opt(CURLOPT_BUFFERSIZE, request.receive_buffer);
    if (options.system_ca_file)
        opt(CURLOPT_CAINFO, options.system_ca_file->c_str());
    if (extra_roots) {
        opt(CURLOPT_SSL_CTX_FUNCTION, &add_extra_roots);
        opt(CURLOPT_SSL_CTX_DATA, static_cast<void*>(&*extra_roots));
    }
    if (request.method == "GET" && !request.body) {
        opt(CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
        opt(CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        opt(CURLOPT_POST, 1L);
        // Without a body: "Content-Length: 0", nothing else.
        static const char no_body[] = "";
        opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body ? request.body->size() : 0));
        opt(CURLOPT_POSTFIELDS, request.body ? request.body->data() : no_body);
    } else {
        opt(CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (request.body) {
            opt(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
            opt(CURLOPT_POSTFIELDS, request.body->data());
        }
    }
    if (set != CURLE_OK) {
        release(std::move(*handles), false);
        return fail(network_error(fmt::format("cannot set up the request: {}", curl_easy_strerror(set))));
    }

    CURLcode rc = run_transfer(handles->multi.get(), h, transfer, errbuf);
    // The head of a reply without body bytes only becomes known here.
    if ((rc == CURLE_OK || rc == CURLE_PARTIAL_FILE) && !transfer.head_done)
        transfer.finish_head();
    std::string detail = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
    release(std::move(*handles), rc == CURLE_OK);

    if (transfer.handler_error)
        return fail(std::move(*transfer.handler_error));
    switch (transfer.stop) {
    case Transfer::Stop::None:
        break;
    case Transfer::Stop::Closed:
        return fail(closing.reason());
    case Transfer::Stop::Cancelled:
        return fail(scope->reason());
    case Transfer::Stop::Stalled:
        return fail(network_error(fmt::format("error sending request for url ({}): no data arrived for {}", request.url,
                                              duration_text(*request.stall_timeout))));
    }
    StreamOutcome outcome;
    if (transfer.declined) {
        outcome.head = std::move(transfer.head);
        return outcome;
    }
    if (rc == CURLE_PARTIAL_FILE) {
        outcome.head = std::move(transfer.head);
        outcome.body_read = true;
        outcome.truncated = true;
        return outcome;
    }
    if (rc != CURLE_OK)
        return fail(network_error(fmt::format("error sending request for url ({}): {}", request.url, detail)));
    outcome.head = std::move(transfer.head);
    outcome.body_read = true;
    return outcome;
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::send(const HttpRequest& request) const {
    HttpResponse response;
    const std::size_t limit = request.reply_limit;
    auto too_large = [&] {
        return network_error(fmt::format("error decoding response body for url ({}): the reply is larger than {}",
                                         request.url, size_text(limit)));
    };
    HeadHandler head = [&](const HttpResponseHead& h) -> Result<bool> {
        if (h.content_length && *h.content_length > limit)
            return fail(too_large());
        return true;
    };
    // Checked in the write callback, so an endless body stops here instead of filling the memory.
    ChunkHandler chunk = [&](std::string_view data) -> Status {
        if (data.size() > limit - response.body.size())
            return fail(too_large());
        response.body.append(data);
        return {};
    };
    VELMORA_TRY(auto outcome, impl_->perform(request, head, chunk));
    if (outcome.truncated)
        return fail(network_error(fmt::format("error decoding response body for url ({}): the connection closed "
                                              "before the whole body arrived",
                                              request.url)));
    response.head = std::move(outcome.head);
    return response;
}

Result<StreamOutcome> HttpClient::stream(const HttpRequest& request, const HeadHandler& on_head,
                                         const ChunkHandler& on_chunk) const {
    return impl_->perform(request, on_head, on_chunk);
}

void HttpClient::close_all() const {
    impl_->closing.raise();
}

const StopSource& HttpClient::closing() const {
    return impl_->closing;
}

Stop HttpClient::stop() const {
    return Stop(&impl_->closing, CancelScope::current());
}

std::optional<LauncherError> HttpClient::stopped() const {
    return stop().reason();
}

const std::string& HttpClient::site_base_url() const {
    return impl_->options.site_base_url;
}

Result<std::shared_ptr<HttpClient>> build_http_client(const HttpClientOptions& options) {
    global_init();
    if (!valid_header_value(options.user_agent))
        return fail(LauncherError::backend("invalid default header value"));
    const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
    if (!info || !info->ssl_version || !std::string_view(info->ssl_version).starts_with("OpenSSL"))
        return fail(network_error("libcurl is not built with OpenSSL"));

    auto impl = std::make_unique<HttpClient::Impl>();
    impl->options = options;
    if (options.extra_ca_file) {
        VELMORA_TRY(auto roots, load_extra_roots(*options.extra_ca_file));
        impl->extra_roots = std::move(roots);
    }
    impl->share.reset(curl_share_init());
    if (!impl->share)
        return fail(network_error("cannot create the shared connection pool"));
    CURLSH* share = impl->share.get();
    CURLSHcode code = CURLSHE_OK;
    auto shopt = [&](CURLSHoption option, auto value) {
        if (code == CURLSHE_OK)
            code = curl_share_setopt(share, option, value);
    };
    shopt(CURLSHOPT_LOCKFUNC, &share_lock);
    shopt(CURLSHOPT_UNLOCKFUNC, &share_unlock);
    shopt(CURLSHOPT_USERDATA, static_cast<void*>(impl->locks.get()));
    // Not CURL_LOCK_DATA_CONNECT: libcurl's shared connection cache is not thread-safe (a known libcurl bug).
    // Each pooled transfer handle keeps its own idle connections instead; TLS sessions are shared, so a new
    // connection resumes its session.
    shopt(CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    shopt(CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (code != CURLSHE_OK)
        return fail(
            network_error(fmt::format("cannot set up the shared connection pool: {}", curl_share_strerror(code))));
    return std::make_shared<HttpClient>(std::move(impl));
}

Result<std::shared_ptr<HttpClient>> build_http_client(const config::Deployment& deployment) {
    HttpClientOptions options;
    options.site_base_url = deployment.site_base_url;
    if (!deployment.version.empty())
        options.user_agent = "Velmora/" + deployment.version;
    options.extra_ca_file = deployment.ca_file;
    return build_http_client(options);
}

} // namespace velmora::net
