// The game server's status answer as it arrives over TCP: the packet length, then the body (packet id, the
// length-prefixed status text, its JSON), mapped to what the interface shows. The input is the whole answer; the
// server address is fixed. What reaches the interface is valid UTF-8 and every number reads back as written.
#include "core/text.hpp"
#include "fuzz_support.hpp"
#include "net/ping.hpp"
#include "net/server_status.hpp"

using namespace velmora;

namespace {

constexpr std::string_view kAddress = "play.example.test:25565";

void check_text(const std::optional<std::string>& text) {
    if (text)
        FUZZ_CHECK(text::is_valid_utf8(*text));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view answer = fuzz::as_text(data, size);
    auto length = net::read_varint(answer);
    if (!length)
        return 0;
    FUZZ_CHECK(length->length >= 1 && length->length <= 5 && length->length <= answer.size());
    auto again = net::read_varint(net::write_varint(length->value));
    FUZZ_CHECK(again && again->value == length->value);

    answer.remove_prefix(length->length);
    auto status = net::decode_status_body(kAddress, answer);
    if (!status)
        return 0;
    const net::ServerStatus shown = net::online_status(std::string(kAddress), net::PingAnswer{*status, 12});
    check_text(shown.motd);
    check_text(shown.favicon);
    for (const auto& name : shown.sample)
        FUZZ_CHECK(text::is_valid_utf8(name) && !text::is_blank(name));
    if (shown.favicon)
        FUZZ_CHECK(shown.favicon->starts_with("data:image/"));
    const std::string text = json::to_compact(net::to_json(shown));
    FUZZ_CHECK(json::parse_strict(text).has_value());
    (void)net::split_host_port(answer.substr(0, 300));
    return 0;
}
