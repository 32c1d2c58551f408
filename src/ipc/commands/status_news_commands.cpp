/*
 * Picks which game server to ping from the settings and the stored account, then pings it. It
 * answers an online or offline status, never an error. News is fetched and converted to JSON, and
 * a fetch failure fails the reply.
 */
#include "backend/news.hpp"
#include "config/log.hpp"
#include "ipc/app_state.hpp"
#include "ipc/command_bodies.hpp"
#include "net/http_client.hpp"
#include "net/ping.hpp"
#include "net/server_status.hpp"

namespace velmora::ipc {

namespace {

constexpr std::string_view kLogTarget = "velmora_lib::ipc::commands";

} // namespace

std::string pick_server_address(const std::optional<std::string>& server_setting,
                                const std::optional<state::Account>& account, std::string_view default_address) {
    // Example: servers a (not primary) and b (primary). A setting of "a" gives a's address, a
    // setting of "c" gives b's, and with no primary server the first one is used.
    if (!account || account->servers.empty())
        return std::string(default_address);
    const auto& servers = account->servers;
    if (server_setting)
        for (const state::StoredServer& server : servers)
            if (server.slug == *server_setting)
                return server.address;
    for (const state::StoredServer& server : servers)
        if (server.primary)
            return server.address;
    return servers.front().address;
}

Reply server_status(AppState& app) {
    std::optional<std::string> setting = app.settings_snapshot().server;
    // Only the account copy is used. The generation is discarded.
    auto [generation, account] = app.account_snapshot();
    (void)generation;
    std::string address = pick_server_address(setting, account, app.deployment.default_server_address);

    // The launcher's exit ends a ping that waits on a silent server.
    auto answer = net::ping_status(address, net::kPingLimit, app.http ? app.http->stop() : Stop());
    // An unreachable server is logged at debug level only and reported as offline at the address
    // that was pinged.
    if (!answer) {
        const std::string error = answer.error().display();
        log::debug(kLogTarget, "the game server did not answer a status ping",
                   {{"address", address}, {"error", log::Display{error}}});
        return net::to_json(net::offline_status(std::move(address)));
    }
    return net::to_json(net::online_status(std::move(address), *answer));
}

Reply news_list(AppState& app) {
    VELMORA_TRY(auto posts, backend::fetch_news(*app.http));
    return backend::to_json(posts);
}

} // namespace velmora::ipc
