#include "shell/bridge_script.hpp"

#include <fmt/format.h>

#include "core/text.hpp"

namespace velmora::shell {

namespace {

// The page-side bridge. The handler object is captured at document start, so a page script that later replaces
// window.webkit cannot intercept calls; answers and events arrive as JSON text and are parsed here.
constexpr std::string_view kTemplate = R"JS((() => {
  "use strict";
  if (window.location.protocol !== "velmora:" || window.location.host !== "localhost") return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.@HANDLER@;
  if (!handler || window.__VELMORA_IPC__) return;
  const post = handler.postMessage.bind(handler);
  const token = "@TOKEN@";
  const config = Object.freeze(JSON.parse(@CONFIG@));
  const listeners = new Map();
  let nextListener = 1;
  const toText = (error) => (typeof error === "string" ? error : String(error && error.message ? error.message : error));

  function invoke(name, args) {
    let message;
    try {
      message = JSON.stringify({ token, command: String(name), args: args === undefined ? {} : args });
    } catch (error) {
      return Promise.reject(toText(error));
    }
    return post(message).then(
      (text) => {
        // No text means the window went away before the answer was sent.
        if (typeof text !== "string") throw "the launcher window closed before the answer";
        const answer = JSON.parse(text);
        if (answer.ok) return answer.value;
        throw answer.error;
      },
      (error) => {
        throw toText(error);
      },
    );
  }

  function listen(event, handler) {
    const name = String(event);
    if (typeof handler !== "function") return Promise.reject("listen needs a handler function");
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    const unlisten = () => {
      const set = listeners.get(name);
      if (set) set.delete(id);
    };
    return Promise.resolve(unlisten);
  }

  function dispatch(event, payload) {
    const set = listeners.get(String(event));
    if (!set || set.size === 0) return;
    for (const handler of Array.from(set.values())) {
      try {
        handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  // Events come in batches, as the JSON text of [name, payload, name, payload, ...]; each reaches its listeners on
  // its own, in order. The shell sends the next batch of game lines once this has returned.
  function deliver(batchText) {
    const batch = JSON.parse(batchText);
    for (let i = 0; i + 1 < batch.length; i += 2) dispatch(batch[i], batch[i + 1]);
  }

  Object.defineProperty(window, "__VELMORA_IPC__", {
    value: Object.freeze({ invoke, listen, config }),
    writable: false,
    configurable: false,
    enumerable: false,
  });
  Object.defineProperty(window, "@DELIVER@", {
    value: deliver,
    writable: false,
    configurable: false,
    enumerable: false,
  });
})();
)JS";

void replace_all(std::string& text, std::string_view key, std::string_view value) {
    for (auto at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size()))
        text.replace(at, key.size(), value);
}

// Text that a JSON string holds as it is: printable ASCII but the quote and the backslash (a data address, say).
// Looked at in blocks without an early exit inside, which the compiler turns into wide compares.
bool plain_json_text(std::string_view text) {
    constexpr std::size_t kBlock = 4096;
    for (std::size_t at = 0; at < text.size(); at += kBlock) {
        const auto block = text.substr(at, kBlock);
        bool special = false;
        for (char c : block) {
            const auto byte = static_cast<unsigned char>(c);
            special |= (byte < 0x20) | (byte >= 0x80) | (byte == '"') | (byte == '\\');
        }
        if (special)
            return false;
    }
    return true;
}

} // namespace

std::string lossy_json_text(const json::Value& value) {
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

std::string bridge_script(std::string_view token, const json::Value& page_config) {
    // A JSON string literal with every non-ASCII character escaped is also a valid JavaScript string literal.
    std::string config_literal =
        json::Value(lossy_json_text(page_config)).dump(-1, ' ', true, json::Value::error_handler_t::replace);
    std::string script(kTemplate);
    replace_all(script, "@HANDLER@", kMessageHandlerName);
    replace_all(script, "@DELIVER@", kEventDeliveryFunction);
    replace_all(script, "@TOKEN@", token);
    replace_all(script, "@CONFIG@", config_literal);
    return script;
}

std::string event_delivery_body() {
    return fmt::format("const deliver = window.{}; if (typeof deliver === \"function\") deliver(events);",
                       kEventDeliveryFunction);
}

void append_event(std::string& batch, const std::string& name, const json::Value& payload) {
    batch.push_back(batch.empty() ? '[' : ',');
    json::append_compact_string(batch, name);
    batch.push_back(',');
    // Game lines are strings, written without a serializer.
    if (payload.is_string() && text::is_valid_utf8(payload.get_ref<const std::string&>()))
        json::append_compact_string(batch, payload.get_ref<const std::string&>());
    else
        batch.append(lossy_json_text(payload));
}

std::string reply_text(bool ok, const json::Value& value) {
    // Written around the value rather than copying it into an answer object: a screenshot's is a text of tens of MB.
    std::string_view head = ok ? R"({"ok":true,"value":)" : R"({"ok":false,"error":)";
    std::string text;
    if (value.is_string() && plain_json_text(value.get_ref<const std::string&>())) {
        const auto& plain = value.get_ref<const std::string&>();
        text.reserve(head.size() + plain.size() + 3);
        text.append(head).append(1, '"').append(plain).append("\"}");
        return text;
    }
    text.append(head).append(lossy_json_text(value)).append(1, '}');
    return text;
}

} // namespace velmora::shell
