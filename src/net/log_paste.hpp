#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/http_client.hpp"

// The public log-paste service: one form field `content`, a JSON reply {success, url, error}.
namespace velmora::net {

// The application/x-www-form-urlencoded serializer of the WHATWG URL Standard: ASCII letters, digits and "*-._"
// stay, a space becomes "+", every other byte becomes "%XX" (upper-case hex). Not curl_easy_escape, which
// differs for space and "*".
std::string form_urlencode(std::string_view bytes);

// The paste's address from a reply body, whatever the HTTP status: a body that is not a JSON object is `Network`;
// a refusal (no success, no url, or an empty url) is `Backend` with the service's `error`, else
// "Log upload failed.".
Result<std::string> paste_address(std::string_view body);

// POSTs `text` to `paste_url` (used as configured) with no headers beyond the client's defaults and the form's
// Content-Type, and no token.
Result<std::string> upload_log(const HttpClient& client, std::string_view paste_url, std::string_view text);

} // namespace velmora::net
