/*
 * Checks how a log is sent to the paste service and how its reply is read. form_urlencode is
 * compared against a table of inputs, and paste_address against reply bodies that map to success,
 * a Backend error, or a Network error. upload_log is run end to end against a local TestServer
 * that parses the form. The last test checks the shape of the default service URL.
 */
#include <curl/curl.h>
#include <gtest/gtest.h>

#include "config/deployment.hpp"
#include "net/log_paste.hpp"
#include "support.hpp"
#include "tcp_script_server.hpp"

using namespace velmora;
using namespace velmora::net;
using namespace velmora::net::testing;

// Letters, digits and "*-._" pass through unchanged and a space becomes "+". Every other byte
// becomes "%" followed by two uppercase hex digits, one escape per byte, so a UTF-8 character
// gives two or three escapes and a NUL gives "%00".
TEST(FormEncoding, WhatwgSerializerTable) {
    struct Case {
        std::string input;
        std::string encoded;
    };
    const Case cases[] = {
        {"", ""},
        {"AZaz09", "AZaz09"},
        {"*-._", "*-._"},
        {" ", "+"},
        {"a b  c", "a+b++c"},
        {"+&=%~", "%2B%26%3D%25%7E"},
        {"/?#:@!'()", "%2F%3F%23%3A%40%21%27%28%29"},
        {"\r\n\t", "%0D%0A%09"},
        {"é", "%C3%A9"},
        {"日", "%E6%97%A5"},
        {std::string("a\0b", 3), "a%00b"},
        {"\x7F\xFF", "%7F%FF"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(form_urlencode(c.input), c.encoded) << c.input;

    // curl's escaping is not this serializer: it keeps "~" and escapes "*" and space differently.
    char* curl = curl_easy_escape(nullptr, "* ~", 3);
    ASSERT_NE(curl, nullptr);
    EXPECT_NE(form_urlencode("* ~"), curl);
    // The string from curl_easy_escape must be released with curl_free.
    curl_free(curl);
}

// paste_address succeeds only when "success" is true and "url" is a non-empty string. Otherwise
// the reply's "error" text is used, or "Log upload failed." when there is none, as a Backend
// error. Bodies that are not a JSON object, or that have fields of the wrong type, are Network
// errors.
TEST(PasteReply, SuccessNeedsAnAddress) {
    struct Case {
        const char* body;
        LauncherError::Kind kind; // Other: success
        std::string display;
    };
    const Case cases[] = {
        {R"({"success":true,"url":"https://paste.test/abc"})", LauncherError::Kind::Other, "https://paste.test/abc"},
        {R"({"success":true,"url":"https://paste.test/abc","id":"abc","extra":[1]})", LauncherError::Kind::Other,
         "https://paste.test/abc"},
        {R"({"success":true})", LauncherError::Kind::Backend, "Log upload failed."},
        {R"({"success":true,"url":null})", LauncherError::Kind::Backend, "Log upload failed."},
        // Nothing to copy is no success.
        {R"({"success":true,"url":""})", LauncherError::Kind::Backend, "Log upload failed."},
        {R"({"success":true,"url":"","error":"Storage is full."})", LauncherError::Kind::Backend, "Storage is full."},
        {R"({"success":false,"url":"https://paste.test/abc"})", LauncherError::Kind::Backend, "Log upload failed."},
        {R"({"success":false,"error":"Too large."})", LauncherError::Kind::Backend, "Too large."},
        {R"({})", LauncherError::Kind::Backend, "Log upload failed."},
        {R"(<html>Bad gateway</html>)", LauncherError::Kind::Network, ""},
        {R"([{"success":true}])", LauncherError::Kind::Network, ""},
        {R"({"success":"yes","url":"https://paste.test/abc"})", LauncherError::Kind::Network, ""},
        {R"({"success":true,"url":5})", LauncherError::Kind::Network, ""},
        {"", LauncherError::Kind::Network, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        auto address = paste_address(c.body);
        if (c.kind == LauncherError::Kind::Other) {
            ASSERT_TRUE(address) << c.body << ": " << address.error().display();
            EXPECT_EQ(*address, c.display);
            continue;
        }
        ASSERT_FALSE(address) << c.body;
        EXPECT_EQ(address.error().kind(), c.kind) << c.body << ": " << address.error().display();
        // An empty expected display means only the kind is checked.
        if (!c.display.empty()) {
            EXPECT_EQ(address.error().display(), c.display) << c.body;
        }
    }
}

// upload_log sends a single form field named "content" holding the log, with no Authorization
// header. It reads the JSON reply whatever the HTTP status, so a 500 with an "error" text becomes
// a Backend error carrying that text.
TEST(PasteUpload, OneFormFieldAndTheReplyWhateverTheStatus) {
    TestServer server;
    int status = 201;
    std::string reply = R"({"success":true,"url":"https://paste.test/x1"})";
    std::vector<std::pair<std::string, std::string>> fields; // as the server's own form parser reads them
    server.post("/1/log", [&](const httplib::Request& req, httplib::Response& res) {
        fields.assign(req.params.begin(), req.params.end());
        res.status = status;
        res.set_content(reply, "application/json");
    });
    server.start();
    HttpClientOptions options;
    // The upload goes to an absolute URL, so the base URL is never used.
    options.site_base_url = "https://unused.test";
    options.extra_ca_file = TestPki::get().ca_pem.string();
    auto client = build_http_client(options);
    ASSERT_TRUE(client) << client.error().display();

    // The log contains characters the encoder must escape ("+", "&", "=", "%"), a two-byte UTF-8
    // character and line breaks. The server's own parser must decode it back to the exact log.
    const std::string log = "line + & = % ~ * é\r\nsecond line\n";
    auto address = upload_log(**client, server.url("/1/log"), log);
    ASSERT_TRUE(address) << address.error().display();
    EXPECT_EQ(*address, "https://paste.test/x1");
    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].get("Content-Type"), "application/x-www-form-urlencoded");
    using Field = std::pair<std::string, std::string>;
    EXPECT_EQ(fields, std::vector<Field>{Field("content", log)});
    EXPECT_FALSE(requests[0].has("Authorization"));

    status = 500;
    reply = R"({"success":false,"error":"The paste service is down."})";
    auto refused = upload_log(**client, server.url("/1/log"), log);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), LauncherError::Kind::Backend);
    EXPECT_EQ(refused.error().display(), "The paste service is down.");

    // closed_port() gives a port with no listener, so the upload cannot connect and fails as a
    // Network error.
    const std::string nobody = "https://127.0.0.1:" + std::to_string(closed_port()) + "/1/log";
    auto unreachable = upload_log(**client, nobody, log);
    ASSERT_FALSE(unreachable);
    EXPECT_EQ(unreachable.error().kind(), LauncherError::Kind::Network);
}

TEST(LogPaste, TheBuiltInServiceIsAnHttpsOriginFollowedByTheUploadPath) {
    const std::string url = config::Deployment::defaults().log_paste_url;
    ASSERT_TRUE(url.starts_with("https://")) << url;
    const std::string_view rest = std::string_view(url).substr(8);
    EXPECT_EQ(rest.substr(rest.find('/')), "/1/log") << url;
    EXPECT_EQ(url, "https://api.mclo.gs/1/log");
}
