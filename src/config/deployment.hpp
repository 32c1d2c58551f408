#pragma once

#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace velmora::config {

// Built-in configuration values (config/deployment.json), each overridable by its VELMORA_<NAME> variable, read once
// at start-up.
struct Deployment {
    std::string version;
    std::string site_base_url;
    std::string default_server_address;
    std::string default_server_title;
    std::string manifest_signing_key;
    std::string log_paste_url;
    std::string discord_cdn_base_url;
    std::string modrinth_api_base_url;
    std::string azul_api_base_url;
    std::string adoptium_api_base_url;
    std::string maven_repository_url;
    std::string authlib_injector_sha256;
    std::string updater_endpoint;
    std::string updater_public_key;
    std::optional<std::string> ca_file; // VELMORA_CA_FILE: an extra trusted CA bundle (PEM)

    // Defaults only (no environment).
    static Deployment defaults();
    // Defaults with overrides from `getenv` (std::getenv when empty).
    static Deployment from_environment(const std::function<const char*(const char*)>& getenv = {});
};

} // namespace velmora::config
