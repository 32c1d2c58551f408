#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "net/ping.hpp"

// The game server's status as the interface receives it, and the mapping from a status answer.
namespace velmora::net {

struct ServerStatus {
    std::string address;
    bool online = false;
    std::uint32_t players = 0;
    std::uint32_t max_players = 0;
    std::vector<std::string> sample;
    std::optional<std::uint32_t> latency_ms;
    std::optional<std::string> motd;
    std::optional<std::string> favicon;
};

// Names holding at least one non-white-space character, unchanged and in order.
std::vector<std::string> player_names(const std::vector<RawSample>& sample);
// Strings as they are, arrays concatenated, objects as "text" followed by "extra"; anything else is empty.
std::string flatten_motd(const json::Value& value);
// Section-sign codes dropped (with the character after each), words joined by single spaces.
std::string clean_motd(std::string_view text);
std::optional<std::string> non_blank(std::optional<std::string> text);
// Kept only when it begins with "data:image/" (case-sensitive).
std::optional<std::string> keep_image_data_url(const std::optional<std::string>& favicon);

ServerStatus online_status(std::string address, const PingAnswer& answer);
ServerStatus offline_status(std::string address);

// Keys in the interface's order: address, online, players, maxPlayers, sample, latencyMs, motd, favicon.
json::Value to_json(const ServerStatus& status);

} // namespace velmora::net
