#include "backend/mod_metadata.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "net/backend.hpp"
#include "net/http_client.hpp"

namespace velmora::backend {

namespace {

Result<ModMetadata> read_metadata(const json::Value& v) {
    using M = ModMetadata;
    return json::decode_record<M>(v, json::field("title", &M::title), json::field("description", &M::description),
                                  json::field("icon_url", &M::icon_url));
}

// The service's own limits are far below these; a longer text is cut (an address would break, so it is dropped).
constexpr std::size_t kTitleChars = 256;
constexpr std::size_t kDescriptionChars = 2048;
constexpr std::size_t kIconUrlBytes = 2048;

void cut_to_chars(std::optional<std::string>& text, std::size_t count) {
    if (!text)
        return;
    std::size_t pos = 0;
    for (std::size_t n = 0; n < count && pos < text->size(); ++n)
        text::next_code_point(*text, pos);
    text->resize(std::min(pos, text->size()));
}

// Applied when a record is fetched and when the cache is read, so a cache written before the bounds shrinks too.
void bound_texts(ModMetadata& m) {
    if (m.icon_url && m.icon_url->size() > kIconUrlBytes)
        m.icon_url.reset();
    cut_to_chars(m.title, kTitleChars);
    cut_to_chars(m.description, kDescriptionChars);
}

bool has_control_character(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = text::next_code_point(text, pos);
        if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            return true;
    }
    return false;
}

} // namespace

Result<ModMetadataCache> parse_mod_metadata_cache(std::string_view text) {
    VELMORA_TRY(json::Value v, json::parse_strict(text));
    VELMORA_TRY_VOID(json::expect_object(v));
    ModMetadataCache cache;
    for (const auto& [id, value] : v.items()) {
        if (value.is_null()) {
            cache[id] = std::nullopt;
            continue;
        }
        VELMORA_TRY(ModMetadata m, read_metadata(value));
        bound_texts(m);
        cache[id] = std::move(m);
    }
    return cache;
}

std::string serialize_mod_metadata_cache(const ModMetadataCache& cache) {
    json::Value out = json::Value::object();
    for (const auto& [id, entry] : cache) {
        // The map's keys are unique: appended, not looked for.
        if (!entry) {
            json::append_new_member(out, id, nullptr);
            continue;
        }
        json::append_new_member(out, id,
                                json::Value{{"title", json::or_null(entry->title)},
                                            {"description", json::or_null(entry->description)},
                                            {"icon_url", json::or_null(entry->icon_url)}});
    }
    return json::to_compact(out);
}

Result<ModMetadata> read_mod_project(const json::Value& answer) {
    VELMORA_TRY(ModMetadata project, read_metadata(answer));
    if (project.icon_url && project.icon_url->empty())
        project.icon_url.reset();
    return project;
}

std::optional<std::string> mod_project_url(std::string_view api_base_url, std::string_view id) {
    // "." and ".." would be resolved away by the URL and ask for another resource than the project.
    if (id == "." || id == ".." || has_control_character(id))
        return std::nullopt;
    return std::string(api_base_url) + "/project/" + net::escape_path_segment(id);
}

std::optional<ModMetadata> fetch_mod_metadata(const net::HttpClient& client, std::string_view api_base_url,
                                              std::string_view id) {
    auto url = mod_project_url(api_base_url, id);
    if (!url)
        return std::nullopt;
    net::HttpRequest request;
    request.url = std::move(*url);
    auto reply = client.send(request);
    if (!reply || reply->head.status < 200 || reply->head.status > 299)
        return std::nullopt;
    // The exit or the work's cancel ends a long reading too (the entry is then simply left out).
    auto body = json::parse_strict_within(reply->body, json::no_cost_limit, {}, nullptr,
                                          [&client] { return client.stopped().has_value(); });
    if (!body)
        return std::nullopt;
    auto project = read_mod_project(*body);
    if (!project)
        return std::nullopt;
    bound_texts(*project);
    return std::move(*project);
}

} // namespace velmora::backend
