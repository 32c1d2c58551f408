/*
 * Copies deployment settings into the app's configuration: the updater endpoint and public key,
 * five page settings in a JSON object, the site base URL and the CA file.
 * plugin_registration_order gives a fixed list of five plugin names.
 */
#include "shell/app_config.hpp"

#include <array>

namespace velmora::shell {

AppConfig build_app_config(const config::Deployment& deployment) {
    AppConfig config;
    config.updater.endpoint = deployment.updater_endpoint;
    config.updater.pubkey = deployment.updater_public_key;
    config.page_config = json::Value::object();
    config.page_config["siteBaseUrl"] = deployment.site_base_url;
    config.page_config["defaultServerAddress"] = deployment.default_server_address;
    config.page_config["defaultServerTitle"] = deployment.default_server_title;
    config.page_config["discordCdnBaseUrl"] = deployment.discord_cdn_base_url;
    config.page_config["logPasteUrl"] = deployment.log_paste_url;
    config.site_base_url = deployment.site_base_url;
    config.ca_file = deployment.ca_file;
    return config;
}

std::span<const std::string_view> plugin_registration_order() {
    // Static storage keeps the returned span valid after the call.
    static constexpr std::array<std::string_view, 5> order{"opener", "dialog", "process", "notification", "updater"};
    return order;
}

} // namespace velmora::shell
