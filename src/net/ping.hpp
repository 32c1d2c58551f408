#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/stop.hpp"

// The Minecraft Java Edition server-list status exchange over TCP.
namespace velmora::net {

inline constexpr std::uint16_t kDefaultGamePort = 25565;
inline constexpr std::int32_t kMaxStatusAnswer = 1048576;
inline constexpr std::chrono::seconds kPingLimit{4};

struct RawSample {
    std::string name;
};

struct RawPlayers {
    std::uint32_t max = 0;
    std::uint32_t online = 0;
    std::vector<RawSample> sample;
};

struct RawStatus {
    std::optional<RawPlayers> players;
    std::optional<json::Value> description; // absent also when the answer says null
    std::optional<std::string> favicon;
};

struct PingAnswer {
    RawStatus status;
    std::uint32_t latency_ms = 0;
};

struct HostPort {
    std::string host;
    std::uint16_t port = kDefaultGamePort;

    friend bool operator==(const HostPort&, const HostPort&) = default;
};

// Cut at the last ':'; a port that is not a plain unsigned 16-bit decimal (one leading '+' allowed) gives 25565,
// the host staying cut. No brackets for IPv6, no SRV lookup.
HostPort split_host_port(std::string_view address);

// The 32-bit value taken as unsigned, seven bits a byte, low bits first (negative values take 5 bytes).
std::string write_varint(std::int32_t value);
// VarInt(length of body) + body, where body = VarInt(id) + payload.
std::string write_packet(std::int32_t id, std::string_view payload);
// The handshake (protocol -1, host, port, next state 1) for a host and port.
std::string handshake_packet(const HostPort& target);

struct VarIntRead {
    std::int32_t value = 0;
    std::size_t length = 0; // bytes used
};
// From the front of `bytes`: `Server` "the answer ended mid-number" when they run out, "a number in the answer never
// ended" after five continued bytes.
Result<VarIntRead> read_varint(std::string_view bytes);

// The answer's text as `RawStatus`; failures are `Json`. `stopped` giving true ends the reading early (a `Json`
// error; the caller knows why).
Result<RawStatus> parse_raw_status(std::string_view text, const std::function<bool()>& stopped = {});

// The body of a status answer packet (after its length): packet id 0, a length-prefixed UTF-8 text, the status JSON.
Result<RawStatus> decode_status_body(std::string_view address, std::string_view body,
                                     const std::function<bool()>& stopped = {});

// One exchange with the server at `address` under a single limit that covers the split, the lookup, the connection,
// both writes and the whole answer. Past it: `Server` "{address} did not answer in time". Once `stop` is raised (the
// launcher is closing), the exchange ends at once with its reason.
Result<PingAnswer> ping_status(std::string_view address, std::chrono::steady_clock::duration limit = kPingLimit,
                               const Stop& stop = {});

} // namespace velmora::net
