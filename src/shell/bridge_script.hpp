#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace velmora::shell {

// Name of the script message handler the bridge posts to (window.webkit.messageHandlers.<name>).
inline constexpr std::string_view kMessageHandlerName = "velmora";
// The page-side function the shell calls with the JSON text of a batch of events (see append_event).
inline constexpr std::string_view kEventDeliveryFunction = "__VELMORA_IPC_EVENT__";

// The user script injected at document start into the top frame: window.__VELMORA_IPC__ with invoke, listen and the
// deployment values. `token` (hex) marks the shell's own bridge in every message; `page_config` is embedded as a
// JSON text inside an ASCII-only string literal and parsed by the page, so no value can change the script.
std::string bridge_script(std::string_view token, const json::Value& page_config);

// The body run by call_async_javascript_function to hand a batch of events to the page; the batch's text travels
// as its argument `events`, never inside the source.
std::string event_delivery_body();

// Adds one event to a batch's text, a JSON array of the names and payloads in turn: [name, payload, name, ...]. An
// empty text starts the batch; the caller closes it with ']'. Invalid UTF-8 in the payload is replaced.
void append_event(std::string& batch, const std::string& name, const json::Value& payload);

// The JSON text of one answer as the page's invoke() reads it: {"ok":true,"value":...} or {"ok":false,"error":...}.
// Invalid UTF-8 in the value is replaced rather than failing the answer.
std::string reply_text(bool ok, const json::Value& value);

// JSON text for any value, invalid UTF-8 replaced (game output can carry any bytes).
std::string lossy_json_text(const json::Value& value);

} // namespace velmora::shell
