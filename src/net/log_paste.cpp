/*
 * Builds the form body for a log upload, posts it through the shared client and turns the
 * service's JSON reply into the paste's address or an error. `upload_log` encodes the text under
 * the field name `content` and sends it. It hands the reply body to `paste_address` whatever the
 * HTTP status. A body that does not parse into the expected object becomes `Network` through
 * `undecodable`, while a parsed refusal becomes `Backend`.
 */
#include "net/log_paste.hpp"

#include <fmt/format.h>

#include "core/json.hpp"

namespace velmora::net {

namespace {

bool stays_unescaped(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
           c == '.' || c == '_';
}

LauncherError undecodable(std::string_view reason) {
    return LauncherError::network(fmt::format("error decoding response body: {}", reason));
}

} // namespace

std::string form_urlencode(std::string_view bytes) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    // Three bytes per input byte covers the worst case, where every byte becomes "%XX".
    out.reserve(bytes.size() * 3);
    for (char ch : bytes) {
        auto c = static_cast<unsigned char>(ch);
        if (stays_unescaped(c)) {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // The high nibble, then the low one: a newline (0x0A) becomes "%0A", and a byte 0xC3
            // becomes "%C3".
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 0x0F]);
        }
    }
    return out;
}

Result<std::string> paste_address(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed)
        return fail(undecodable(parsed.error().message()));
    const json::Value& reply = *parsed;
    if (!reply.is_object())
        return fail(undecodable(fmt::format("invalid type: {}, expected a paste reply", json::describe(reply))));
    // A missing `success` counts as false, so such a reply falls through to the refusal below.
    auto success = json::defaulted_field(reply, "success", false, json::as_bool);
    if (!success)
        return fail(undecodable(success.error().message()));
    auto url = json::optional_string_field(reply, "url");
    if (!url)
        return fail(undecodable(url.error().message()));
    auto error = json::optional_string_field(reply, "error");
    if (!error)
        return fail(undecodable(error.error().message()));
    // A success without an address leaves the player nothing to copy: that is a failed upload too.
    if (*success && *url && !(*url)->empty())
        return std::move(**url);
    // When the reply carries no `error` string, the fixed message stands in for it.
    return fail(LauncherError::backend(error->value_or("Log upload failed.")));
}

Result<std::string> upload_log(const HttpClient& client, std::string_view paste_url, std::string_view text) {
    HttpRequest request;
    request.method = "POST";
    request.url = std::string(paste_url);
    request.headers.push_back({"Content-Type", "application/x-www-form-urlencoded"});
    request.body = "content=" + form_urlencode(text);
    VELMORA_TRY(HttpResponse response, client.send(request));
    return paste_address(response.body);
}

} // namespace velmora::net
