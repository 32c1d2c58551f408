#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "net/http_client.hpp"

namespace velmora::net {

// `site_base_url` followed by `path`, with one "/" between them unless the path already begins with one.
std::string join_site_url(std::string_view site_base_url, std::string_view path);
std::string join_site_url(const HttpClient& client, std::string_view path);

// The host of the site's address, lower-cased (the address itself when it does not parse).
std::string site_host(std::string_view site_base_url);

// A whole "http://" or "https://" address unchanged, anything else joined onto the site; empty path:
// `Backend` "Backend URL is missing.".
Result<std::string> backend_url(std::string_view site_base_url, std::string_view path);
Result<std::string> backend_url(const HttpClient& client, std::string_view path);

// One path segment: everything but RFC 3986 unreserved characters percent-encoded.
std::string escape_path_segment(std::string_view text);

// The message of a failed reply: "message" (text, or first element of a list), "error", the first 200
// characters of the text, or "Backend request failed with HTTP {status}.".
std::string backend_error(std::string_view text, std::uint16_t status);

// Status >= 400: `BackendStatus`; otherwise the body as JSON (blank reads as null), failure `Json`, also when the
// parsed value would cost more than `parse_budget` (json::parse_strict_within). `body` is the raw reply; invalid
// UTF-8 is replaced with U+FFFD. `stopped` giving true ends a long reading early (a `Json` error).
Result<json::Value> decode_response(std::uint16_t status, std::string_view body,
                                    std::uint64_t parse_budget = json::no_cost_limit,
                                    const std::function<bool()>& stopped = {});

// A signed manifest lists every file of a build; it may be far longer than other answers. A real one costs some 3.5
// times its text once parsed (about 1.4 KB a file: 14 MiB for 10,000 files), so the budget lets through a real
// manifest of some 45,000 files, about as many as the reply limit does, while 16 MiB of `{},` (some 400 MiB parsed)
// stops at 64 MiB.
inline constexpr std::size_t kManifestReplyLimit = std::size_t{16} << 20;
inline constexpr std::uint64_t kManifestParseBudget = std::uint64_t{64} << 20;

// The launcher-API request shapes. `bearer` adds "Authorization: Bearer <token>". Errors: `Backend` (empty path),
// `Network` (also a reply longer than `reply_limit`), `BackendStatus`, `Json` (also a reply that would cost more than
// `parse_budget` parsed). The reply comes back as JSON (null for a blank body); callers decode it.
Result<json::Value> get_json(const HttpClient& client, std::string_view path,
                             std::optional<std::string_view> bearer = std::nullopt,
                             std::size_t reply_limit = kDefaultReplyLimit,
                             std::uint64_t parse_budget = json::no_cost_limit);
// `body` absent: no body and no Content-Type.
Result<json::Value> post_json(const HttpClient& client, std::string_view path, std::optional<std::string_view> bearer,
                              const std::optional<json::Value>& body);
// `post_json` for a body that holds a secret (a refresh token, a device code): a reply that redirects is followed
// nowhere and fails with `Network`, so the body never reaches another host.
Result<json::Value> post_secret_json(const HttpClient& client, std::string_view path, const json::Value& body);
// Any JSON reply (or a blank one) is accepted and discarded.
Status delete_request(const HttpClient& client, std::string_view path,
                      std::optional<std::string_view> bearer = std::nullopt);

// Typed forms: `decode` turns the reply into the caller's record (its failure should be `Json`).
template <class T>
Result<T> get_json(const HttpClient& client, std::string_view path, std::optional<std::string_view> bearer,
                   const std::function<Result<T>(const json::Value&)>& decode) {
    VELMORA_TRY(auto value, get_json(client, path, bearer));
    return decode(value);
}
template <class T>
Result<T> post_json(const HttpClient& client, std::string_view path, std::optional<std::string_view> bearer,
                    const std::optional<json::Value>& body,
                    const std::function<Result<T>(const json::Value&)>& decode) {
    VELMORA_TRY(auto value, post_json(client, path, bearer, body));
    return decode(value);
}

} // namespace velmora::net
