/*
 * Builds backend URLs from the client's site base, sends JSON requests through the HttpClient and
 * turns the replies into JSON values or backend errors. Each public request function calls
 * send_backend_request, which resolves the path with backend_url, adds the bearer and body
 * headers, sends the request and hands the reply to decode_response. While the reply is parsed,
 * the client's stop state is polled; if a stop caused the failure, its reason is returned in place
 * of the parse error. The wrappers differ only in method, body, reply limit and whether redirects
 * are followed.
 */
#include "net/backend.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <curl/curl.h>
#include <fmt/format.h>
#include <memory>

#include "core/handle.hpp"
#include "core/text.hpp"

namespace velmora::net {

// A base that does not parse as an absolute URI is returned unchanged; otherwise the authority is
// normalized first and the encoded host is returned without scheme or port.
std::string site_host(std::string_view site_base_url) {
    auto parsed = boost::urls::parse_absolute_uri(site_base_url);
    if (!parsed)
        return std::string(site_base_url);
    boost::urls::url url(*parsed);
    url.normalize_authority();
    return std::string(url.encoded_host());
}

namespace {

// The first `count` Unicode scalar values of valid UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t count) {
    std::size_t i = 0;
    for (std::size_t n = 0; n < count && i < text.size(); ++n) {
        auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the sequence length, e.g. 0xC3 gives 2 and 0xE2 gives 3; because the
        // text is valid, every step lands on a lead byte.
        std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        i += len;
    }
    // The min keeps the cut inside the text if the last sequence is shorter than its lead byte
    // says.
    return text.substr(0, std::min(i, text.size()));
}

Result<json::Value> send_backend_request(const HttpClient& client, std::string method, std::string_view path,
                                         std::optional<std::string_view> bearer, const std::optional<json::Value>& body,
                                         std::size_t reply_limit = kDefaultReplyLimit, bool follow_redirects = true,
                                         std::uint64_t parse_budget = json::no_cost_limit) {
    VELMORA_TRY(auto url, backend_url(client, path));
    HttpRequest request;
    request.follow_redirects = follow_redirects;
    request.reply_limit = reply_limit;
    request.method = std::move(method);
    request.url = std::move(url);
    if (bearer)
        request.headers.push_back({"Authorization", fmt::format("Bearer {}", *bearer), true});
    if (body) {
        request.body = json::to_compact(*body);
        request.headers.push_back({"Content-Type", "application/json"});
    }
    VELMORA_TRY(auto response, client.send(request));
    // A large reply takes a while to read: the exit or the work's cancel ends the reading too.
    std::optional<LauncherError> stop_reason;
    // Each poll stores the client's current stop reason, so once parsing fails, stop_reason tells
    // whether a stop ended it.
    auto stopped = [&] { return (stop_reason = client.stopped()).has_value(); };
    auto decoded = decode_response(response.head.status, response.body, parse_budget, stopped);
    // A parse that failed because of a stop reports the stop's own reason, not the Json error.
    if (!decoded && stop_reason)
        return fail(std::move(*stop_reason));
    return decoded;
}

} // namespace

std::string join_site_url(std::string_view site_base_url, std::string_view path) {
    std::string url(site_base_url);
    if (!path.starts_with('/'))
        url.push_back('/');
    url.append(path);
    return url;
}

std::string join_site_url(const HttpClient& client, std::string_view path) {
    return join_site_url(client.site_base_url(), path);
}

Result<std::string> backend_url(std::string_view site_base_url, std::string_view path) {
    if (path.empty())
        return fail(LauncherError::backend("Backend URL is missing."));
    // An absolute http or https path is used as it is, and the site base is ignored.
    if (path.starts_with("http://") || path.starts_with("https://"))
        return std::string(path);
    return join_site_url(site_base_url, path);
}

Result<std::string> backend_url(const HttpClient& client, std::string_view path) {
    return backend_url(client.site_base_url(), path);
}

std::string escape_path_segment(std::string_view text) {
    if (text.empty()) // curl would take a zero length as "up to the NUL"
        return {};
    // curl_free releases the escaped copy through the handle; a null result from curl gives an
    // empty string.
    CHandle<char, curl_free> escaped(curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size())));
    return escaped ? std::string(escaped.get()) : std::string();
}

std::string backend_error(std::string_view text, std::uint16_t status) {
    // The message is taken in this order: a string "message", the first string of a "message"
    // array, a string "error", then the reply text cut to 200 characters, then a generic line
    // naming the status.
    if (auto parsed = json::parse_strict(text); parsed && parsed->is_object()) {
        if (const json::Value* message = json::find(*parsed, "message")) {
            if (message->is_string())
                return message->get<std::string>();
            if (message->is_array() && !message->empty() && message->front().is_string())
                return message->front().get<std::string>();
        }
        if (const json::Value* error = json::find(*parsed, "error"); error && error->is_string())
            return error->get<std::string>();
    }
    std::string valid = text::utf8_lossy(text);
    if (!text::is_blank(valid))
        return std::string(first_chars(valid, 200));
    return fmt::format("Backend request failed with HTTP {}.", status);
}

Result<json::Value> decode_response(std::uint16_t status, std::string_view body, std::uint64_t parse_budget,
                                    const std::function<bool()>& stopped) {
    std::string text = text::utf8_lossy(body);
    // Any status of 400 or above fails, even when the body is valid JSON; below that, a blank body
    // decodes to a JSON null.
    if (status >= 400)
        return fail(LauncherError::backend_status(status, backend_error(text, status)));
    if (text::is_blank(text))
        return json::Value(nullptr);
    return json::parse_strict_within(text, parse_budget, {}, nullptr, stopped);
}

Result<json::Value> get_json(const HttpClient& client, std::string_view path, std::optional<std::string_view> bearer,
                             std::size_t reply_limit, std::uint64_t parse_budget) {
    return send_backend_request(client, "GET", path, bearer, std::nullopt, reply_limit, true, parse_budget);
}

Result<json::Value> post_json(const HttpClient& client, std::string_view path, std::optional<std::string_view> bearer,
                              const std::optional<json::Value>& body) {
    return send_backend_request(client, "POST", path, bearer, body);
}

Result<json::Value> post_secret_json(const HttpClient& client, std::string_view path, const json::Value& body) {
    // Redirects are not followed here, so a 3xx reply is decoded directly, as JSON or as null.
    return send_backend_request(client, "POST", path, std::nullopt, body, kDefaultReplyLimit, false);
}

Status delete_request(const HttpClient& client, std::string_view path, std::optional<std::string_view> bearer) {
    // The decoded reply is discarded; only a failure is passed on.
    VELMORA_TRY_VOID(send_backend_request(client, "DELETE", path, bearer, std::nullopt));
    return {};
}

} // namespace velmora::net
