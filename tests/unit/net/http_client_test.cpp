/*
 * Exercises the HTTP client that build_http_client makes, against local test servers whose
 * certificates come from the TestPki authorities. Each test registers handlers on a TestServer or
 * a TcpScriptServer, starts it, and drives the client through get_json, post_json, send or stream.
 * Afterwards it checks the client's result together with what the server recorded through
 * requests() or request_count(). The tests cover certificate trust, default and caller headers,
 * header validation, redirect limits and schemes, reply size limits, connection reuse, sharing one
 * client across threads, and how a cancel or close_all ends a transfer that is waiting for data.
 * Failures are told apart by LauncherError kind and, where it matters, by their exact display
 * text.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "common/processes.hpp"
#include "net/backend.hpp"
#include "net/http_client.hpp"
#include "support.hpp"
#include "tcp_script_server.hpp"

using namespace velmora;
using namespace velmora::net;
using namespace velmora::net::testing;
using namespace std::chrono_literals;

namespace {

// Builds a client whose base URL is the server's origin, so relative paths such as "/ping" reach
// that server, and which trusts the test authority that signed the server's certificate. A failed
// build is only reported with EXPECT, because gtest's ASSERT macros need a function that returns
// void.
std::shared_ptr<HttpClient> client_for(const TestServer& server, std::chrono::milliseconds timeout = 30s) {
    HttpClientOptions options;
    options.site_base_url = server.origin();
    options.extra_ca_file = TestPki::get().ca_pem.string();
    options.request_timeout = timeout;
    auto client = build_http_client(options);
    EXPECT_TRUE(client) << client.error().display();
    return *client;
}

} // namespace

TEST(HttpClient, BuildsFromDeploymentAndTrustsTheExtraCaFile) {
    TestServer server;
    std::string agent; // written by the handler before its reply, read once the reply is in
    server.get("/ping", [&agent](const auto& req, auto& res) {
        agent = req.get_header_value("User-Agent");
        res.set_content("{}", "application/json");
    });
    server.start();

    // The deployment's version is what the User-Agent carries: "1.0.7" here is checked below as
    // "Velmora/1.0.7".
    auto deployment = config::Deployment::defaults();
    deployment.site_base_url = server.origin();
    deployment.version = "1.0.7";
    deployment.ca_file = TestPki::get().ca_pem.string();
    auto client = build_http_client(deployment);
    ASSERT_TRUE(client) << client.error().display();
    EXPECT_EQ((*client)->site_base_url(), server.origin());
    // The relative path is resolved against site_base_url, which is the server's origin.
    auto reply = get_json(**client, "/ping");
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(agent, "Velmora/1.0.7");

    // Without the extra authority the same server is not trusted.
    deployment.ca_file.reset();
    // The same deployment without ca_file still builds. Its first request then fails the TLS
    // handshake, because no authority it trusts signed the server's certificate, and the failure
    // is a Network error.
    auto plain = build_http_client(deployment);
    ASSERT_TRUE(plain);
    auto refused = get_json(**plain, "/ping");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), LauncherError::Kind::Network);
}

TEST(HttpClient, ExtraCaFileAddsToTheSystemStoreInsteadOfReplacingIt) {
    // The "system store" is the other authority here; the extra file is the site's.
    TestServer site;
    // This server presents a certificate from the other authority, which the options below load as
    // the system store.
    TestServer system_signed(/*use_other_ca=*/true);
    for (auto* s : {&site, &system_signed})
        s->get("/ok", [](const auto&, auto& res) { res.set_content("1", "application/json"); });
    site.start();
    system_signed.start();

    HttpClientOptions options;
    options.system_ca_file = TestPki::get().other_ca_pem.string();
    options.extra_ca_file = TestPki::get().ca_pem.string();
    auto client = build_http_client(options);
    ASSERT_TRUE(client) << client.error().display();
    // Both servers answering shows that the extra file was added to the system store rather than
    // put in its place.
    EXPECT_TRUE(get_json(**client, site.url("/ok")));
    EXPECT_TRUE(get_json(**client, system_signed.url("/ok")));

    options.extra_ca_file.reset();
    auto system_only = build_http_client(options);
    ASSERT_TRUE(system_only);
    // With the extra file gone, only the system-signed server is still trusted.
    EXPECT_FALSE(get_json(**system_only, site.url("/ok")));
    EXPECT_TRUE(get_json(**system_only, system_signed.url("/ok")));
}

// A CA file is checked when the client is built, not on its first request: both a missing path and
// a file without any certificate make build_http_client fail with a Network error.
TEST(HttpClient, UnreadableOrEmptyCaFileFailsToBuild) {
    auto dir = fresh_dir("ca");
    // The file exists and has content but holds no certificate, so it differs from the
    // missing-path case only in whether it could be opened.
    write_text(dir / "empty.pem", "not a certificate\n");
    for (auto path : {dir / "missing.pem", dir / "empty.pem"}) {
        SCOPED_TRACE(path.string());
        HttpClientOptions options;
        options.extra_ca_file = path.string();
        auto client = build_http_client(options);
        ASSERT_FALSE(client) << path;
        EXPECT_EQ(client.error().kind(), LauncherError::Kind::Network);
    }
}

TEST(HttpClient, DefaultHeadersBearerAndBodies) {
    TestServer server;
    std::string posted_body;
    server.get("/api/v1/launcher/profile",
               [](const auto&, auto& res) { res.set_content("{\"a\":1}", "application/json"); });
    server.post("/api/v1/launcher/skins", [&](const auto& req, auto& res) {
        posted_body = req.body;
        res.set_content("{}", "application/json");
    });
    server.post("/api/v1/launcher/skins/7/activate", [](const auto&, auto& res) { res.status = 204; });
    server.start();
    auto client = client_for(server);

    // The third argument is the bearer token; the loop below expects it sent as "Bearer tok-123".
    auto got = get_json(*client, "/api/v1/launcher/profile", "tok-123");
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ((*got)["a"], 1);

    json::Value body = json::Value::object();
    body["name"] = "Steve";
    body["model"] = "slim";
    body["texture"] = "AAAA";
    // The path has no leading slash, yet the server's request count of 3 shows that it still
    // reached "/api/v1/launcher/skins" under the base URL.
    ASSERT_TRUE(post_json(*client, "api/v1/launcher/skins", "tok-123", body));
    // A POST with std::nullopt sends no body. The 204 reply has no content, and it comes back as a
    // JSON null rather than an error.
    auto activated = post_json(*client, "/api/v1/launcher/skins/7/activate", "tok-123", std::nullopt);
    ASSERT_TRUE(activated) << activated.error().display();
    EXPECT_TRUE(activated->is_null());

    // requests() lists the requests in arrival order, so indexes 0, 1 and 2 match the three calls
    // above.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    for (const auto& r : seen) {
        EXPECT_EQ(r.get("User-Agent"), "Velmora/1.0.7") << r.path;
        EXPECT_EQ(r.get("Accept"), "application/json") << r.path;
        EXPECT_EQ(r.get("Authorization"), "Bearer tok-123") << r.path;
        // No request may carry an Expect header, so a POST never waits for a "100 Continue" before
        // its body goes out.
        EXPECT_FALSE(r.has("Expect")) << r.path;
    }
    // The GET has no body, so it must not claim a content type.
    EXPECT_FALSE(seen[0].has("Content-Type"));
    EXPECT_EQ(seen[1].get("Content-Type"), "application/json");
    // The serialized body keeps the keys in the order they were set and has no whitespace.
    EXPECT_EQ(posted_body, R"({"name":"Steve","model":"slim","texture":"AAAA"})");
    // A POST without a body: nothing to read and no type.
    EXPECT_FALSE(seen[2].has("Content-Type"));
    EXPECT_TRUE(seen[2].get("Content-Length").empty() || seen[2].get("Content-Length") == "0");
}

// A header set on the request replaces the client's default of the same name and leaves the other
// defaults in place. A request made without a token carries no Authorization header at all.
TEST(HttpClient, RequestHeadersReplaceDefaultsAndWithoutTokenNoAuthorization) {
    TestServer server;
    server.get("/x", [](const auto&, auto& res) { res.set_content("ok", "text/plain"); });
    server.start();
    auto client = client_for(server);

    HttpRequest request;
    request.url = server.url("/x");
    request.headers.push_back({"Accept", "*/*"});
    // send hands back the raw reply, with its status and body untouched and no JSON parsing.
    auto reply = client->send(request);
    ASSERT_TRUE(reply) << reply.error().display();
    EXPECT_EQ(reply->head.status, 200);
    EXPECT_EQ(reply->body, "ok");
    // The same "ok" text/plain body fails once get_json parses it, and the failure is a Json
    // error, not a Network one.
    ASSERT_TRUE(get_json(*client, "/x").error().kind() == LauncherError::Kind::Json);

    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].get("Accept"), "*/*");
    EXPECT_EQ(seen[0].get("User-Agent"), "Velmora/1.0.7");
    EXPECT_FALSE(seen[1].has("Authorization"));
}

// A token holding CR, LF or NUL is refused before any byte is sent: the server must count no
// request. The error text must not contain the token.
TEST(HttpClient, HeaderValuesWithLineBreaksAreRefusedBeforeSending) {
    TestServer server;
    server.get("/p", [](const auto&, auto& res) { res.set_content("{}", "application/json"); });
    server.start();
    auto client = client_for(server);

    // The third string is built with an explicit length of 5 so that its embedded NUL is kept;
    // built from the literal alone it would end at the NUL.
    for (std::string token : {std::string("abc\r\nX-Injected: 1"), std::string("abc\ndef"), std::string("abc\0b", 5)}) {
        SCOPED_TRACE(::testing::PrintToString(token));
        auto reply = get_json(*client, "/p", token);
        ASSERT_FALSE(reply);
        EXPECT_EQ(reply.error().kind(), LauncherError::Kind::Network);
        EXPECT_EQ(reply.error().display().find("abc"), std::string::npos) << "the token must not be echoed";
    }
    EXPECT_EQ(server.request_count(), 0u);
    // A tab inside a header value is allowed, while a space inside a header name is not.
    EXPECT_TRUE(valid_header_value("Bearer a\tb"));
    EXPECT_FALSE(valid_header_name("Bad Name"));
}

// Each "/hop/N" redirects to "/hop/N-1" until 0 answers with JSON, so "/hop/N" takes N redirects.
// Ten are followed and an eleventh fails. A self-redirect loop fails at the same limit, and a
// redirect to a file: URL is refused.
TEST(HttpClient, RedirectsAreFollowedUpToTen) {
    TestServer server;
    server.get(R"(/hop/(\d+))", [](const auto& req, auto& res) {
        // matches[1] is the run of digits captured by the route's regex.
        int n = std::stoi(req.matches[1]);
        if (n == 0)
            res.set_content("\"landed\"", "application/json");
        else
            res.set_redirect("/hop/" + std::to_string(n - 1));
    });
    server.get("/loop", [](const auto&, auto& res) { res.set_redirect("/loop"); });
    server.get("/to-file", [](const auto&, auto& res) { res.set_redirect("file:///etc/passwd"); });
    server.start();
    auto client = client_for(server);

    auto ten = get_json(*client, "/hop/10");
    ASSERT_TRUE(ten) << ten.error().display();
    EXPECT_EQ(*ten, "landed");
    auto eleven = get_json(*client, "/hop/11");
    ASSERT_FALSE(eleven);
    EXPECT_EQ(eleven.error().kind(), LauncherError::Kind::Network);
    EXPECT_EQ(get_json(*client, "/loop").error().kind(), LauncherError::Kind::Network);
    EXPECT_EQ(get_json(*client, "/to-file").error().kind(), LauncherError::Kind::Network);
}

TEST(HttpClient, TransportFailuresAreNetworkErrors) {
    // The answer is held until the client has given up on it.
    std::promise<void> gave_up;
    // The future is shared so that it can be copied into the handler lambda, which the server
    // keeps as a copyable function.
    std::shared_future<void> held = gave_up.get_future().share();
    TestServer server;
    // The handler blocks until set_value below. That call comes only after get_json has returned
    // at its 100 ms timeout, so the client fails first and the server's thread is released before
    // the test ends.
    server.get("/slow", [held](const auto&, auto& res) {
        held.wait();
        res.set_content("{}", "application/json");
    });
    server.start();
    auto client = client_for(server, 100ms);
    auto slow = get_json(*client, "/slow");
    gave_up.set_value();
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error().kind(), LauncherError::Kind::Network);
    // A transport failure's display text starts with the "network: " prefix.
    EXPECT_TRUE(slow.error().display().starts_with("network: ")) << slow.error().display();

    // A port nobody listens on any more.
    TestServer gone;
    gone.start();
    std::string dead = gone.url("/x");
    // Stopping the server frees its port, so the URL kept from it now points at a port where the
    // connection is refused.
    gone.stop();
    auto refused = get_json(*client, dead);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), LauncherError::Kind::Network);

    // These cover an empty host, a port above 65535, and two schemes other than HTTP(S). They go
    // through send, so the URLs are used as given, and each fails as a Network error.
    for (auto bad : {"https://", "https://127.0.0.1:99999/", "ftp://127.0.0.1/x", "file:///etc/hostname"}) {
        HttpRequest request;
        request.url = bad;
        auto r = client->send(request);
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Network) << bad;
    }
}

TEST(HttpClient, SequentialRequestsReuseTheConnection) {
    TestServer server;
    server.get("/r", [](const auto&, auto& res) { res.set_content("{}", "application/json"); });
    server.start();
    auto client = client_for(server);
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(get_json(*client, "/r"));
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    // remote_port is the client's source port as the server sees it. The same port on all three
    // requests means a single kept-alive connection served them.
    EXPECT_EQ(seen[1].remote_port, seen[0].remote_port);
    EXPECT_EQ(seen[2].remote_port, seen[0].remote_port);
}

// Four threads each send 15 requests through one shared client. n = t * 100 + i is different for
// every request, so a reply is counted as good only if it echoes its own request's number; crossed
// or failed replies lower the count below 60.
TEST(HttpClient, OneClientServesManyThreadsAtOnce) {
    TestServer server;
    server.get(R"(/n/(\d+))", [](const auto& req, auto& res) {
        res.set_content("{\"n\":" + std::string(req.matches[1]) + "}", "application/json");
    });
    server.start();
    auto client = client_for(server);
    std::atomic<int> good{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                int n = t * 100 + i;
                auto r = get_json(*client, "/n/" + std::to_string(n));
                if (r && (*r)["n"] == n)
                    ++good;
            }
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(good.load(), 4 * 15);
}

// A reply is refused once its body would exceed the limit: 4 MiB by default, or
// request.reply_limit or kManifestReplyLimit when given. The client stops reading at that point
// instead of draining the rest.
TEST(HttpClient, ARepliedBodyLongerThanItsLimitStopsTheTransfer) {
    TestServer server;
    std::atomic<std::uint64_t> sent{0};
    // Writes until the client goes away (or a generous cap, so a fault shows as a failed expectation, not a hang).
    server.get("/endless", [&](const auto&, auto& res) {
        res.set_chunked_content_provider("application/json", [&](std::size_t, httplib::DataSink& sink) {
            // Each piece is 65,536 bytes: a "[" and 65,535 spaces.
            static const std::string piece = "[" + std::string(65535, ' ');
            // Past 256 MiB the provider returns false, which ends the reply from the server's
            // side, so a client that never stops makes the expectation below fail instead of
            // hanging the test.
            if (sent.load() > (std::uint64_t{256} << 20))
                return false;
            sent += piece.size();
            // sink.write fails once the client has closed the connection, and returning that
            // result ends the provider.
            return sink.write(piece.data(), piece.size());
        });
    });
    // Announces 1 GiB and sends a little: the length alone refuses it.
    server.get("/announced", [](const auto&, auto& res) {
        // The declared length is 1 << 30 bytes, which is 1 GiB.
        res.set_content_provider(std::size_t{1} << 30, "application/json",
                                 [](std::size_t, std::size_t, httplib::DataSink& sink) {
                                     static const std::string piece(65536, ' ');
                                     return sink.write(piece.data(), piece.size());
                                 });
    });
    // "/bytes/N" answers with a JSON string of exactly N bytes: N - 2 'x' characters between two
    // quotes. For example, "/bytes/1000" gives 998 x's plus 2 quotes, 1000 bytes in all.
    server.get(R"(/bytes/(\d+))", [](const auto& req, auto& res) {
        std::size_t n = std::stoul(req.matches[1]);
        res.set_content("\"" + std::string(n - 2, 'x') + "\"", "application/json");
    });
    server.start();
    auto client = client_for(server);

    for (const char* path : {"/endless", "/announced"}) {
        SCOPED_TRACE(path);
        auto r = get_json(*client, path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Network) << path;
        // The error text names the requested URL and the 4 MiB limit.
        EXPECT_EQ(r.error().display(), "network: error decoding response body for url (" + server.url(path) +
                                           "): the reply is larger than 4 MiB");
    }
    // The endless server must have written far less than 64 MiB in total, which shows the client
    // stopped shortly after the limit.
    EXPECT_LT(sent.load(), std::uint64_t{64} << 20) << "the endless body was read far past the limit";

    // The limit is the body's length exactly, and a manifest may be longer than other answers.
    HttpRequest request;
    request.reply_limit = 1000;
    // With reply_limit 1000, a 1000-byte body fits and a 1001-byte body fails, so the limit
    // compares against the body's exact length and is inclusive.
    for (auto [length, fits] : {std::pair{1000, true}, {1001, false}}) {
        SCOPED_TRACE(::testing::Message() << "length " << length);
        request.url = server.url("/bytes/" + std::to_string(length));
        auto r = client->send(request);
        EXPECT_EQ(r.has_value(), fits) << length;
        if (r) {
            EXPECT_EQ(r->body.size(), 1000u);
        }
    }
    // 5 << 20 is 5 MiB, above the 4 MiB default but within kManifestReplyLimit.
    const std::string manifest = "/bytes/" + std::to_string(5 << 20);
    EXPECT_FALSE(get_json(*client, manifest));
    auto long_one = get_json(*client, manifest, std::nullopt, kManifestReplyLimit);
    ASSERT_TRUE(long_one) << long_one.error().display();
    // The decoded string is the body minus its two quotes: 5 MiB - 2 bytes.
    EXPECT_EQ(long_one->get_ref<const std::string&>().size(), (5u << 20) - 2);
}

TEST(HttpClient, RedirectsFromHttpsGoOnlyToHttps) {
    // This server runs without TLS, so its URLs are plain http.
    TestServer plain(/*use_other_ca=*/false, /*tls=*/false);
    plain.get("/landed", [](const auto&, auto& res) { res.set_content("\"plain\"", "application/json"); });
    plain.get("/hop", [](const auto&, auto& res) { res.set_redirect("/landed"); });
    plain.start();
    TestServer secure;
    secure.get("/landed", [](const auto&, auto& res) { res.set_content("\"secure\"", "application/json"); });
    secure.get("/hop", [](const auto&, auto& res) { res.set_redirect("/landed"); });
    secure.get("/down", [&](const auto&, auto& res) { res.set_redirect(plain.url("/landed")); });
    secure.start();
    auto client = client_for(secure);

    // value_or(nullptr) turns a failure into a JSON null, so a failed request fails the comparison
    // instead of throwing.
    EXPECT_EQ(get_json(*client, secure.url("/hop")).value_or(nullptr), "secure");
    // A configured plain address (a local peer) may redirect within plain HTTP.
    EXPECT_EQ(get_json(*client, plain.url("/hop")).value_or(nullptr), "plain");
    // The plain server's count is taken before the downgrade attempt. It must not change
    // afterwards, which shows the redirect from HTTPS to HTTP was refused without contacting the
    // plain server.
    const auto plain_requests = plain.request_count();
    auto down = get_json(*client, secure.url("/down"));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().kind(), LauncherError::Kind::Network);
    EXPECT_EQ(plain.request_count(), plain_requests) << "the redirect reached the plain address";
}

// A held transfer, stopped while it waits in poll(): a cancel or the exit ends the transfer from the wait's wake, with
// no further progress call of libcurl (its next, while idle, comes a second later).
TEST(HttpClient, ACancelOrTheExitEndsAHeldTransferFromTheWake) {
    const std::string piece = pattern_bytes(64 * 1024);
    struct Case {
        const char* name;
        bool exit;
        bool body; // the reply's head and a first piece sent, then held; else the whole reply held
    };
    const Case cases[] = {
        {"cancel, reply held", false, false},
        {"cancel, body held", false, true},
        {"exit, reply held", true, false},
        {"exit, body held", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> holding{false};
        // The script reads the request head one byte at a time up to the blank line. When c.body
        // is set it sends a head announcing 1,000,000 bytes followed by one 64 KiB piece, so the
        // transfer stays open waiting for the rest. It then marks itself holding and waits until
        // the client closes.
        TcpScriptServer server([&](int fd) {
            std::string head;
            char ch = 0;
            while (!head.ends_with("\r\n\r\n") && ::recv(fd, &ch, 1, 0) == 1)
                head.push_back(ch);
            if (c.body && !send_all(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + piece))
                return;
            holding = true;
            wait_for_close(fd);
        });
        HttpClientOptions options;
        options.site_base_url = "http://127.0.0.1";
        auto client = *build_http_client(options);
        // The stop carries LauncherError::cancelled() as its reason, which the cancel cases expect
        // as the result's error.
        StopSource cancel(LauncherError::cancelled());

        HttpRequest request;
        request.url = "http://" + server.address() + "/held";
        // Ends the transfer should nothing else; the stall limit only makes libcurl's progress calls read the clock.
        request.timeout = 20s;
        request.stall_timeout = 1h;
        std::size_t received = 0; // on the transfer's thread
        std::atomic<pid_t> idle{0};
        std::atomic<bool> raised{false};
        std::atomic<int> calls_after_raise{0};
        // The client reads this clock during the transfer. It returns a fixed time point, so time
        // read through it never advances. Before the raise, it records its own thread id and wakes
        // the test once the server holds and everything sent has arrived (the 64 KiB piece, or
        // nothing). After the raise, it only counts its calls.
        request.clock = [&] {
            if (raised.load())
                ++calls_after_raise;
            else if (holding.load() && received == (c.body ? piece.size() : 0) && idle.load() == 0) {
                // The kernel thread id from SYS_gettid is what blocked_in_poll takes to find the
                // transfer's thread.
                idle = static_cast<pid_t>(::syscall(SYS_gettid));
                idle.notify_all();
            }
            return std::chrono::steady_clock::time_point{};
        };
        // The transfer runs on its own thread, with the CancelScope installing the cancel source
        // for that thread. The head callback accepts every reply, and the body callback only adds
        // up the bytes received.
        auto work = std::async(std::launch::async, [&] {
            CancelScope scope(cancel);
            return client->stream(
                request, [](const HttpResponseHead&) -> Result<bool> { return true; },
                [&](std::string_view chunk) -> Status {
                    received += chunk.size();
                    return {};
                });
        });
        // Until the transfer, with all it will get, sleeps in its wait.
        idle.wait(0);
        velmora::testing::blocked_in_poll(idle.load(), 30s);
        // raised is set before the stop, so any clock call from this point on is counted.
        raised = true;
        if (c.exit)
            client->close_all();
        else
            cancel.raise();
        auto result = work.get();
        ASSERT_FALSE(result);
        // The error is the client's closing() reason after close_all, or the cancel source's
        // reason after raise.
        EXPECT_EQ(result.error().display(),
                  (c.exit ? client->closing().reason() : LauncherError::cancelled()).display());
        EXPECT_EQ(calls_after_raise.load(), 0) << "a progress call came between the raise and the transfer's end";
    }
}
