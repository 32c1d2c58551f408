/*
 * Checks that decode_news reads a JSON array of posts into a list that serializes back in input
 * order, with absent or null optional fields written as null, and that a single malformed post or
 * a non-array input rejects the whole list with a Json-kind error.
 */
#include <gtest/gtest.h>

#include "backend/news.hpp"

using namespace velmora;
using namespace velmora::backend;

TEST(NewsDecoding, PostsKeepTheirOrderAndOptionalFields) {
    // Post b's slug does not appear in the expected serialization, so keys outside the post's
    // fields are dropped. Its imageUrl and publishedAt pass through as plain text, without being
    // read as an address or a date.
    auto posts = decode_news(json::Value::parse(R"([
        {"id":"b","slug":"second","title":"Later","excerpt":"E","content":"<p>x</p>","imageUrl":"not a url",
         "publishedAt":"yesterday"},
        {"id":"a","title":"Only required"},
        {"id":"c","title":"Nulls","excerpt":null,"content":null,"imageUrl":null,"publishedAt":null}
    ])"));
    ASSERT_TRUE(posts) << posts.error().display();
    ASSERT_EQ(posts->size(), 3u);
    EXPECT_EQ(to_json(*posts).dump(),
              R"([{"id":"b","title":"Later","excerpt":"E","content":"<p>x</p>","imageUrl":"not a url",)"
              R"("publishedAt":"yesterday"},)"
              R"({"id":"a","title":"Only required","excerpt":null,"content":null,"imageUrl":null,"publishedAt":null},)"
              R"({"id":"c","title":"Nulls","excerpt":null,"content":null,"imageUrl":null,"publishedAt":null}])");

    // An empty array is a valid, empty list, not an error.
    auto empty = decode_news(json::Value::array());
    ASSERT_TRUE(empty);
    EXPECT_EQ(to_json(*empty).dump(), "[]");
}

TEST(NewsDecoding, OneBadPostFailsTheList) {
    // Each text breaks one rule: the top level is not an array, an id is not a string, a required
    // field is absent or null, an optional field has the wrong type, or an element is not an
    // object.
    const char* refused[] = {
        "null", // an empty reply body reads as null
        R"({"id":"a","title":"x"})",
        R"([{"id":1,"title":"x"}])",
        R"([{"id":"a"}])",
        R"([{"title":"x"}])",
        R"([{"id":"a","title":null}])",
        R"([{"id":"a","title":"x","excerpt":5}])",
        R"([{"id":"a","title":"x","publishedAt":{}}])",
        R"([{"id":"a","title":"x"},"post"])",
    };
    for (const char* text : refused) {
        auto posts = decode_news(json::Value::parse(text));
        ASSERT_FALSE(posts) << text;
        EXPECT_EQ(posts.error().kind(), LauncherError::Kind::Json) << text;
    }
    // Besides the kind, the message names the absent required field in backticks.
    auto missing = decode_news(json::Value::parse(R"([{"id":"a"}])"));
    EXPECT_EQ(missing.error().display(), "json: missing field `title`");
}
