/*
 * Checks the launcher's backend helpers: joining a site base with a request path, picking a
 * readable error message out of a failed reply's body, decoding reply status and body into JSON,
 * and issuing GET and DELETE calls. The pure functions are checked with case tables. The request
 * helpers are checked against a local TLS test server whose routes are registered before it
 * starts. The client trusts the test certificate authority.
 */
#include <gtest/gtest.h>

#include "net/backend.hpp"
#include "support.hpp"

using namespace velmora;
using namespace velmora::net;
using namespace velmora::net::testing;

TEST(BackendUrl, JoinsRelativePathsAndKeepsWholeAddresses) {
    struct Case {
        const char* path;
        const char* expected;
    };
    // A path with or without a leading slash gets exactly one slash after the base.
    const Case cases[] = {
        {"/api/v1/launcher/news", "https://site.test/api/v1/launcher/news"},
        {"api/v1/launcher/news", "https://site.test/api/v1/launcher/news"},
        {"https://cdn.test/a?b=1", "https://cdn.test/a?b=1"},
        {"http://cdn.test/a", "http://cdn.test/a"},
        {"HTTPS://cdn.test/a", "https://site.test/HTTPS://cdn.test/a"},
        {"/files/a b.jar?x=1", "https://site.test/files/a b.jar?x=1"},
    };
    for (const auto& c : cases) {
        auto url = backend_url("https://site.test", c.path);
        ASSERT_TRUE(url) << c.path;
        EXPECT_EQ(*url, c.expected) << c.path;
    }
    // An empty path fails with Kind::Backend rather than producing the bare base.
    auto missing = backend_url("https://site.test", "");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), LauncherError::Kind::Backend);
    EXPECT_EQ(missing.error().display(), "Backend URL is missing.");
}

TEST(BackendError, MessageRules) {
    // "<html>" is 6 characters plus 4994 'x', so 5000 characters, and the expected message is its
    // first 200.
    const std::string html = "<html>" + std::string(4994, 'x');
    struct Case {
        std::string body;
        std::uint16_t status;
        std::string expected;
    };
    // A string "message" wins even when empty. From an array, the first element is used if it is a
    // string; otherwise, or for an empty array, "error" is used. Any other body is returned raw. A
    // whitespace-only body gives the generic HTTP text.
    const Case cases[] = {
        {R"({"message":"Token expired"})", 401, "Token expired"},
        {R"({"message":""})", 400, ""},
        {R"({"message":["first","second"]})", 422, "first"},
        {R"({"message":[3],"error":"bad_skin"})", 422, "bad_skin"},
        {R"({"message":[],"error":"e"})", 422, "e"},
        {R"({"error":"denied"})", 403, "denied"},
        {R"({"detail":"nope"})", 403, R"({"detail":"nope"})"},
        {html, 500, html.substr(0, 200)},
        {"", 500, "Backend request failed with HTTP 500."},
        {" \n\t ", 502, "Backend request failed with HTTP 502."},
        {"  short text", 400, "  short text"},
        // 200 characters, not bytes.
        {std::string(250, 'a') + "", 500, std::string(200, 'a')},
        {[] {
             // 210 two-byte 'é' make 420 bytes; the expected 200 characters are 400 bytes, so the
             // cut never splits a character.
             std::string s;
             for (int i = 0; i < 210; ++i)
                 s += "\xC3\xA9";
             return s;
         }(),
         500,
         [] {
             std::string s;
             for (int i = 0; i < 200; ++i)
                 s += "\xC3\xA9";
             return s;
         }()},
    };
    for (const auto& c : cases)
        EXPECT_EQ(backend_error(c.body, c.status), c.expected) << c.body.substr(0, 40);
}

TEST(DecodeResponse, BlankIsNullAndStatusWinsOverBody) {
    EXPECT_TRUE(decode_response(204, "")->is_null());
    // Whitespace around the body is trimmed before parsing, so blank bodies become null even with
    // status 200.
    EXPECT_TRUE(decode_response(200, "   ")->is_null());
    EXPECT_EQ(*decode_response(200, " {\"a\":1} \n"), json::Value::parse(R"({"a":1})"));
    // Under a success status, a non-JSON body is a Json error, not a backend message.
    EXPECT_EQ(decode_response(200, "<html>").error().kind(), LauncherError::Kind::Json);
    // Redirects the client did not follow still count as success.
    EXPECT_TRUE(decode_response(304, "")->is_null());
    // A failing status yields BackendStatus carrying the code, with the display text chosen by the
    // backend_error rules.
    auto status = decode_response(401, R"({"message":"Unauthenticated."})");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), LauncherError::Kind::BackendStatus);
    EXPECT_EQ(status.error().status(), 401);
    EXPECT_EQ(status.error().display(), "Unauthenticated.");
    // Invalid UTF-8 is replaced, not refused.
    EXPECT_EQ(decode_response(500, "bad \xFF byte").error().display(), "bad \xEF\xBF\xBD byte");
}

// A long reply's reading asks its stop as it goes (the requests pass the client's exit and the work's cancel).
TEST(DecodeResponse, AStopEndsALongReading) {
    // Builds one object of 100000 keys, "k0":0 through "k99999":0.
    std::string reply = "{";
    for (int i = 0; i < 100'000; ++i)
        reply += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":0";
    reply += '}';
    int asked = 0;
    // The callback answers false on its first ask and true on its second. The reading then ends
    // with a Json error and asks no more, hence exactly two asks.
    auto stopped = decode_response(200, reply, json::no_cost_limit, [&] { return ++asked > 1; });
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error().kind(), LauncherError::Kind::Json);
    EXPECT_EQ(asked, 2);
    // A callback that never stops lets all 100000 keys parse.
    auto whole = decode_response(200, reply, json::no_cost_limit, [] { return false; });
    ASSERT_TRUE(whole);
    EXPECT_EQ(whole->size(), 100'000u);
}

TEST(BackendRequests, RepliesAgainstARealServer) {
    TestServer server;
    server.get("/empty", [](const auto&, auto& res) { res.status = 204; });
    server.get("/spaces", [](const auto&, auto& res) { res.set_content("   ", "application/json"); });
    server.get("/html", [](const auto&, auto& res) {
        res.status = 500;
        res.set_content("<!doctype html>" + std::string(4985, 'y'), "text/html");
    });
    server.get("/nothing", [](const auto&, auto& res) { res.status = 500; });
    server.get("/unprocessable", [](const auto&, auto& res) {
        res.status = 422;
        res.set_content(R"({"message":["name is taken","texture is bad"]})", "application/json");
    });
    server.del("/api/v1/launcher/skins/9", [](const auto&, auto& res) { res.status = 204; });
    server.del("/api/v1/launcher/skins/10", [](const auto&, auto& res) { res.set_content("{\"ok\":true}", "x/y"); });
    server.del("/api/v1/launcher/skins/11", [](const auto&, auto& res) { res.set_content("gone", "text/plain"); });
    server.start();

    HttpClientOptions options;
    options.site_base_url = server.origin();
    options.extra_ca_file = TestPki::get().ca_pem.string();
    auto client = *build_http_client(options);

    // Both a 204 and a 200 holding only spaces decode to null.
    EXPECT_TRUE(get_json(*client, "/empty")->is_null());
    EXPECT_TRUE(get_json(*client, "/spaces")->is_null());
    // A caller that needs a record gets Json for null.
    std::function<Result<int>(const json::Value&)> as_record = [](const json::Value& v) -> Result<int> {
        VELMORA_TRY_VOID(json::expect_object(v));
        return 1;
    };
    // as_record rejects that null through expect_object, so the typed overload reports Json.
    EXPECT_EQ(get_json<int>(*client, "/empty", std::nullopt, as_record).error().kind(), LauncherError::Kind::Json);

    auto html = get_json(*client, "/html");
    ASSERT_FALSE(html);
    EXPECT_EQ(html.error().status(), 500);
    // 15 characters of "<!doctype html>" plus 185 'y' make the 200-character cut of the
    // 5000-character page.
    EXPECT_EQ(html.error().display(), "<!doctype html>" + std::string(185, 'y'));
    EXPECT_EQ(get_json(*client, "/nothing").error().display(), "Backend request failed with HTTP 500.");
    auto unprocessable = get_json(*client, "/unprocessable");
    EXPECT_EQ(unprocessable.error().status(), 422);
    EXPECT_EQ(unprocessable.error().display(), "name is taken");

    // A 204 and a JSON body under an unusual content type both succeed. Plain-text "gone" fails as
    // Json, and the unregistered skins/12 gets a 404.
    EXPECT_TRUE(delete_request(*client, "/api/v1/launcher/skins/9", "t"));
    EXPECT_TRUE(delete_request(*client, "/api/v1/launcher/skins/10", "t"));
    EXPECT_EQ(delete_request(*client, "/api/v1/launcher/skins/11", "t").error().kind(), LauncherError::Kind::Json);
    auto missing = delete_request(*client, "/api/v1/launcher/skins/12", "t");
    EXPECT_EQ(missing.error().kind(), LauncherError::Kind::BackendStatus);
    EXPECT_EQ(missing.error().status(), 404);

    // An empty path fails before any request is sent, so the server's count stays unchanged.
    std::size_t before = server.request_count();
    EXPECT_EQ(get_json(*client, "").error().display(), "Backend URL is missing.");
    EXPECT_EQ(server.request_count(), before);
    // The last recorded request is the DELETE to skins/12, which is sent without a Content-Type
    // header.
    auto deletes = server.requests();
    EXPECT_EQ(deletes.back().method, "DELETE");
    EXPECT_FALSE(deletes.back().has("Content-Type"));
}
