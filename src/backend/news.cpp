/*
 * Decodes the launcher news feed, a JSON array of posts, into NewsPost records and writes such
 * records back as JSON. fetch_news gets the feed, and decode_news requires an array and decodes
 * its elements in order. to_json writes the fields back under the feed's key names.
 */
#include "backend/news.hpp"

#include "net/backend.hpp"

namespace velmora::backend {

namespace {

Result<NewsPost> decode_post(const json::Value& value) {
    using P = NewsPost;
    return json::decode_record<P>(value, json::field("id", &P::id), json::field("title", &P::title),
                                  json::field("excerpt", &P::excerpt), json::field("content", &P::content),
                                  json::field("imageUrl", &P::image_url), json::field("publishedAt", &P::published_at));
}

} // namespace

Result<std::vector<NewsPost>> decode_news(const json::Value& value) {
    VELMORA_TRY_VOID(json::expect_array(value));
    std::vector<NewsPost> posts;
    posts.reserve(value.size());
    // The first element that fails to decode fails the whole feed, so no partial list is returned.
    for (const json::Value& entry : value) {
        VELMORA_TRY(NewsPost post, decode_post(entry));
        posts.push_back(std::move(post));
    }
    return posts;
}

json::Value to_json(const std::vector<NewsPost>& posts) {
    json::Value out = json::Value::array();
    for (const NewsPost& post : posts) {
        json::Value item = json::Value::object();
        item["id"] = post.id;
        item["title"] = post.title;
        // Absent optional fields are written as null rather than left out.
        item["excerpt"] = json::or_null(post.excerpt);
        item["content"] = json::or_null(post.content);
        item["imageUrl"] = json::or_null(post.image_url);
        item["publishedAt"] = json::or_null(post.published_at);
        out.push_back(std::move(item));
    }
    return out;
}

Result<std::vector<NewsPost>> fetch_news(const net::HttpClient& client) {
    VELMORA_TRY(json::Value reply, net::get_json(client, "/api/v1/launcher/news"));
    return decode_news(reply);
}

} // namespace velmora::backend
