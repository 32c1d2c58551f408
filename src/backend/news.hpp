#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

// The community site's news feed, handed to the interface unchanged in content and order.
namespace velmora::backend {

struct NewsPost {
    std::string id;
    std::string title;
    std::optional<std::string> excerpt;
    std::optional<std::string> content;
    std::optional<std::string> image_url;
    std::optional<std::string> published_at;

    friend bool operator==(const NewsPost&, const NewsPost&) = default;
};

// A JSON array of posts: "id" and "title" required strings, the other four missing, null or strings; other keys
// ignored. Any failure is `Json`.
Result<std::vector<NewsPost>> decode_news(const json::Value& value);
// Keys in the order id, title, excerpt, content, imageUrl, publishedAt; absent fields are null.
json::Value to_json(const std::vector<NewsPost>& posts);

// GET /api/v1/launcher/news without a bearer token.
Result<std::vector<NewsPost>> fetch_news(const net::HttpClient& client);

} // namespace velmora::backend
