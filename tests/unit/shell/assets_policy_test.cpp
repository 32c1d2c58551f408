/*
 * Tests the shell's policy helpers: resolve_asset against a small embedded table, mime_type_for,
 * decide_navigation for app and outside URIs, hit_test_edge for resize grips, the bridge script
 * and reply JSON, and the fixed app configuration. Each case compares one input with the expected
 * answer, so a change to any policy shows up as a single failed row.
 */
#include <gtest/gtest.h>

#include <string>

#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_script.hpp"
#include "shell/policy.hpp"

namespace velmora::shell {
namespace {

const unsigned char kIndex[] = "<!doctype html>";
const unsigned char kScript[] = "export {}";
// Lengths are sizeof - 1 to leave out the NUL that ends each string literal, so served bodies hold
// only the text.
const EmbeddedAsset kTable[] = {
    {"/assets/index-abc.js", kScript, sizeof kScript - 1},
    {"/index.html", kIndex, sizeof kIndex - 1},
};

TEST(Assets, ServesTheTableAndNothingElse) {
    struct Case {
        const char* path;
        int status;
        const char* mime;
    };
    // The cases show that / serves index.html, query and fragment are cut off before lookup, .. is
    // not resolved, matching is case-sensitive, and a path without the leading slash is not found;
    // misses answer 404 as text/plain.
    const Case cases[] = {
        {"/", 200, "text/html"},
        {"/index.html", 200, "text/html"},
        {"/index.html?mock", 200, "text/html"},
        {"/assets/index-abc.js", 200, "text/javascript"},
        {"/assets/index-abc.js#x", 200, "text/javascript"},
        {"/assets/missing.js", 404, "text/plain"},
        {"/assets/../index.html", 404, "text/plain"},
        {"/INDEX.HTML", 404, "text/plain"},
        {"index.html", 404, "text/plain"},
    };
    for (const auto& c : cases) {
        auto answer = resolve_asset(kTable, c.path);
        EXPECT_EQ(answer.status, c.status) << c.path;
        EXPECT_EQ(answer.mime_type, c.mime) << c.path;
    }
    // The root's body has the index's length, without the terminating NUL.
    EXPECT_EQ(resolve_asset(kTable, "/").body.size(), sizeof kIndex - 1);
}

TEST(Assets, KnowsTheMimeTypesOfTheBuiltInterface) {
    // The extension is matched without regard to case, as icon.PNG shows, and a dot in a folder
    // name such as assets.d is not taken as an extension.
    const std::pair<const char*, const char*> cases[] = {
        {"/assets/a.css", "text/css"},
        {"/assets/fonts/pt-sans.woff2", "font/woff2"},
        {"/assets/textures/hero.webp", "image/webp"},
        {"/assets/textures/icon.PNG", "image/png"},
        {"/assets/skin.jpg", "image/jpeg"},
        {"/assets/logo.svg", "image/svg+xml"},
        {"/assets/data.json", "application/json"},
        {"/assets/noext", "application/octet-stream"},
        {"/assets.d/file", "application/octet-stream"},
    };
    for (const auto& [path, mime] : cases)
        EXPECT_EQ(mime_type_for(path), mime) << path;
}

TEST(Navigation, StaysOnTheAppOriginAndSendsClickedWebLinksToTheBrowser) {
    struct Case {
        const char* uri;
        bool gesture;
        NavigationDecision decision;
    };
    // Only the exact host localhost on the app scheme is allowed; web links open in the browser
    // only when a user gesture led to them, and data or file URIs are refused even then.
    const Case cases[] = {
        {"velmora://localhost/index.html", false, NavigationDecision::Allow},
        {"velmora://localhost/", false, NavigationDecision::Allow},
        {"velmora://localhost", false, NavigationDecision::Allow},
        {"velmora://localhost.evil/", false, NavigationDecision::Refuse},
        {"velmora://other/index.html", false, NavigationDecision::Refuse},
        {"https://thornvale.example/", true, NavigationDecision::OpenOutside},
        {"http://thornvale.example/", true, NavigationDecision::OpenOutside},
        {"https://thornvale.example/", false, NavigationDecision::Refuse},
        {"data:text/html,hi", true, NavigationDecision::Refuse},
        {"file:///etc/passwd", true, NavigationDecision::Refuse},
        {"about:blank", false, NavigationDecision::Refuse},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide_navigation(c.uri, c.gesture), c.decision) << c.uri;
}

TEST(ResizeEdges, FindTheGripUnderThePointer) {
    struct Case {
        double x, y;
        ResizeEdge edge;
    };
    // With a 1180 x 720 window and a 5-pixel border, a corner wins where two edges meet; (5, 5)
    // and (1174, 714) lie just past the border, in the body, and hit nothing.
    const Case cases[] = {
        {0, 0, ResizeEdge::NorthWest},      {1179, 0, ResizeEdge::NorthEast}, {0, 719, ResizeEdge::SouthWest},
        {1179, 719, ResizeEdge::SouthEast}, {600, 2, ResizeEdge::North},      {600, 717, ResizeEdge::South},
        {3, 300, ResizeEdge::West},         {1176, 300, ResizeEdge::East},    {600, 300, ResizeEdge::None},
        {5, 5, ResizeEdge::None},           {1174, 714, ResizeEdge::None},
    };
    for (const auto& c : cases)
        EXPECT_EQ(hit_test_edge(c.x, c.y, 1180, 720, 5), c.edge) << c.x << "," << c.y;
}

TEST(Bridge, ConfigValuesNeverBecomeScript) {
    // The value holds quotes, a call, a U+2028 separator and a closing script tag, each of which
    // must stay inside the string literal.
    json::Value config = {{"siteBaseUrl", "\"); alert(1); (\"\u2028</script>"}};
    auto script = bridge_script("00ff", config);
    // The value appears only inside an ASCII-only string literal, its quotes escaped twice over.
    EXPECT_EQ(script.find("alert(1); (\""), std::string::npos);
    EXPECT_EQ(script.find("\u2028"), std::string::npos);
    EXPECT_NE(script.find("JSON.parse(\"{\\\"siteBaseUrl\\\""), std::string::npos);
    // The token is placed verbatim as a string constant.
    EXPECT_NE(script.find("const token = \"00ff\""), std::string::npos);
}

TEST(Bridge, RepliesSurviveInvalidUtf8) {
    json::Value line = std::string("bad \xff byte");
    // The invalid byte 0xFF becomes U+FFFD, encoded as EF BF BD, so the reply stays valid UTF-8.
    EXPECT_EQ(reply_text(true, line), "{\"ok\":true,\"value\":\"bad \xEF\xBF\xBD byte\"}");
    EXPECT_EQ(reply_text(false, json::Value("nope")), "{\"ok\":false,\"error\":\"nope\"}");
}

TEST(Bridge, ReplyTextIsTheAnswerObjectsJsonForEveryKindOfValue) {
    // What the page parses: the JSON of {"ok", "value"|"error"} however the text is put together.
    std::string long_plain(70000, 'A');
    // A 70000-character string, and a copy with a quote far into it, make sure long values are
    // escaped correctly all the way through.
    long_plain[69999] = '=';
    std::string quote_late = long_plain;
    quote_late[65000] = '"';
    const json::Value values[] = {
        "data:image/png;base64,iVBORw0KGgo+/=",
        "",
        long_plain,
        quote_late,
        "back\\slash",
        "line\nfeed\ttab\u0001",
        "delete \x7f stays",
        "caf\xc3\xa9 \u2028",
        std::string("bad \xff byte"),
        std::string("nul \0 inside", 12),
        nullptr,
        42,
        json::Value::array({1, "two"}),
        json::Value{{"id", "a.png"}, {"width", 3840}},
    };
    for (const auto& value : values) {
        for (bool ok : {true, false}) {
            json::Value answer = json::Value::object();
            answer["ok"] = ok;
            answer[ok ? "value" : "error"] = value;
            // Each value, sent both as value and as error, must match lossy_json_text of the
            // assembled object; the failure label dumps with replacement and keeps 60 characters,
            // so invalid UTF-8 and long values stay printable.
            EXPECT_EQ(reply_text(ok, value), lossy_json_text(answer))
                << value.dump(-1, ' ', true, json::Value::error_handler_t::replace).substr(0, 60);
        }
    }
}

TEST(AppConfig, WindowAndPolicyAreFixed) {
    auto config = build_app_config(config::Deployment::defaults());
    EXPECT_EQ(config.window.label, "main");
    EXPECT_EQ(config.window.width, 1180);
    EXPECT_EQ(config.window.height, 720);
    EXPECT_EQ(config.window.min_width, 1000);
    EXPECT_EQ(config.window.min_height, 640);
    EXPECT_FALSE(config.window.visible);
    EXPECT_FALSE(config.window.decorations);
    // The content security policy is compared as one exact string, so changing any directive or
    // its order fails.
    EXPECT_EQ(config.security_policy,
              "default-src 'self'; img-src 'self' data: blob: https:; style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost https:");
    EXPECT_EQ(config.page_config["siteBaseUrl"], config::Deployment::defaults().site_base_url);
    // Only the count and the first and last plugin names are fixed: opener first, updater last.
    auto order = plugin_registration_order();
    ASSERT_EQ(order.size(), 5u);
    EXPECT_EQ(order[0], "opener");
    EXPECT_EQ(order[4], "updater");
}

} // namespace
} // namespace velmora::shell
