/*
 * Checks how a raw server status becomes the reported record. The description JSON is flattened
 * into a message of the day and then cleaned. Player counts and sample names are copied, and only
 * image data URLs are kept as favicons. Each table case goes through online_status or
 * keep_image_data_url and is compared by field or as dumped JSON.
 */
#include <gtest/gtest.h>

#include "core/json.hpp"
#include "net/server_status.hpp"

using namespace velmora;
using namespace velmora::net;

namespace {

json::Value J(std::string_view text) {
    return json::Value::parse(text);
}

} // namespace

TEST(StatusMotd, FlattenedThenCleaned) {
    struct Case {
        const char* description; // JSON
        std::optional<std::string> motd;
    };
    // As these cases show, text and extra are joined depth first through objects and nested
    // arrays. Numbers, null and booleans add nothing, and a translate key with no text yields
    // nothing. A message that is empty after cleaning becomes null rather than an empty string.
    const Case cases[] = {
        {R"("A \u00a7lGreat\u00a7r  Server")", "A Great Server"},
        {R"({"text":"Hello","extra":[" world",{"text":"!"}]})", "Hello world!"},
        {R"("\u00a7a\u00a7l  \u00a7r ")", std::nullopt},
        {R"("")", std::nullopt},
        {R"([])", std::nullopt},
        {R"(["a", ["b", "c"], 5, null, true])", "abc"},
        {R"({"text":5,"extra":"x"})", "x"},
        {R"({"extra":{"text":"deep","extra":[{"text":"er"}]}})", "deeper"},
        {R"({"translate":"multiplayer.motd","with":["x"]})", std::nullopt},
        {R"(42)", std::nullopt},
        // Line breaks, tabs and other Unicode white space become single spaces.
        {R"("one\ntwo\t\u3000three\u00a0 four")", "one two three four"},
        // A section sign takes whatever follows it, also a space or a multi-byte character; one at the end goes alone.
        {R"("a\u00a7 b \u00a7\u00e9c\u00a7")", "ab c"},
        {R"("\u00a7\u00a7x")", "x"},
    };
    for (const auto& c : cases) {
        RawStatus raw;
        raw.description = J(c.description);
        // The pair's second member is the latency, which has no effect on the message; the {raw,
        // 37} case below shows it reported as latencyMs.
        auto status = online_status("mc.test", {raw, 12});
        EXPECT_EQ(status.motd, c.motd) << c.description;
    }
}

TEST(StatusMapping, OnlineAndOfflineRecords) {
    RawStatus raw;
    // Maximum 20 and online 3. The sample keeps only names that are not blank, so of the five
    // entries only Steve and " Alex " remain, and Alex keeps its spaces.
    raw.players = RawPlayers{20, 3, {{" "}, {""}, {"Steve"}, {"\u3000"}, {" Alex "}}};
    raw.favicon = "data:image/png;base64,AAAA";
    auto online = to_json(online_status("play.test:25566", {raw, 37}));
    EXPECT_EQ(online.dump(), R"({"address":"play.test:25566","online":true,"players":3,"maxPlayers":20,)"
                             R"("sample":["Steve"," Alex "],"latencyMs":37,"motd":null,)"
                             R"("favicon":"data:image/png;base64,AAAA"})");

    auto bare = to_json(online_status("play.test", {RawStatus{}, 0}));
    EXPECT_EQ(bare.dump(), R"({"address":"play.test","online":true,"players":0,"maxPlayers":0,"sample":[],)"
                           R"("latencyMs":0,"motd":null,"favicon":null})");

    // An offline record reports latency as null, unlike an online one measured at 0.
    EXPECT_EQ(to_json(offline_status("")).dump(), R"({"address":"","online":false,"players":0,"maxPlayers":0,)"
                                                  R"("sample":[],"latencyMs":null,"motd":null,"favicon":null})");
}

TEST(StatusMapping, OnlyImageDataUrlsAreKeptAsFavicons) {
    struct Case {
        std::optional<std::string> favicon;
        bool kept;
    };
    // The prefix must be exactly lowercase data:image/ at the very start. A change of case, a
    // leading space, another media type or an ordinary link is dropped.
    const Case cases[] = {
        {"data:image/png;base64,AAAA", true},   {"data:image/", true},
        {"DATA:IMAGE/png;base64,AAAA", false},  {"data:Image/png;base64,AAAA", false},
        {"data:text/html,<b>x</b>", false},     {"https://example.test/icon.png", false},
        {" data:image/png;base64,AAAA", false}, {std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.favicon.value_or("(none)"));
        auto kept = keep_image_data_url(c.favicon);
        EXPECT_EQ(kept.has_value(), c.kept) << c.favicon.value_or("(none)");
        if (c.kept) {
            EXPECT_EQ(kept, c.favicon);
        }
    }
}
