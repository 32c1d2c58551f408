/*
 * Builds the launcher's deployment settings. defaults() copies every built-in value from the
 * generated deployment_defaults constants, and from_environment() starts from those defaults and
 * replaces each field whose environment variable is set. The version has no variable and always
 * comes from the defaults, and ca_file stays empty unless VELMORA_CA_FILE is given.
 */
#include "config/deployment.hpp"

#include "velmora/deployment_defaults.hpp"

namespace velmora::config {

Deployment Deployment::defaults() {
    namespace d = deployment_defaults;
    Deployment c;
    c.version = d::version;
    c.site_base_url = d::siteBaseUrl;
    c.default_server_address = d::defaultServerAddress;
    c.default_server_title = d::defaultServerTitle;
    c.manifest_signing_key = d::manifestSigningKey;
    c.log_paste_url = d::logPasteUrl;
    c.discord_cdn_base_url = d::discordCdnBaseUrl;
    c.modrinth_api_base_url = d::modrinthApiBaseUrl;
    c.azul_api_base_url = d::azulApiBaseUrl;
    c.adoptium_api_base_url = d::adoptiumApiBaseUrl;
    c.maven_repository_url = d::mavenRepositoryUrl;
    c.authlib_injector_sha256 = d::authlibInjectorSha256;
    c.updater_endpoint = d::updaterEndpoint;
    c.updater_public_key = d::updaterPublicKey;
    return c;
}

Deployment Deployment::from_environment(const std::function<const char*(const char*)>& getenv_fn) {
    // An injected lookup stands in for the process environment in tests; without one, std::getenv
    // is asked.
    auto get = [&](const char* name) -> const char* { return getenv_fn ? getenv_fn(name) : std::getenv(name); };
    Deployment c = defaults();
    // Any set variable replaces the default even when its value is empty, so an empty
    // VELMORA_SITE_BASE_URL leaves the site address empty.
    auto take = [&](const char* name, std::string& slot) {
        if (const char* v = get(name))
            slot = v;
    };
    take("VELMORA_SITE_BASE_URL", c.site_base_url);
    take("VELMORA_DEFAULT_SERVER_ADDRESS", c.default_server_address);
    take("VELMORA_DEFAULT_SERVER_TITLE", c.default_server_title);
    take("VELMORA_MANIFEST_SIGNING_KEY", c.manifest_signing_key);
    take("VELMORA_LOG_PASTE_URL", c.log_paste_url);
    take("VELMORA_DISCORD_CDN_BASE_URL", c.discord_cdn_base_url);
    take("VELMORA_MODRINTH_API_BASE_URL", c.modrinth_api_base_url);
    take("VELMORA_AZUL_API_BASE_URL", c.azul_api_base_url);
    take("VELMORA_ADOPTIUM_API_BASE_URL", c.adoptium_api_base_url);
    take("VELMORA_MAVEN_REPOSITORY_URL", c.maven_repository_url);
    take("VELMORA_AUTHLIB_INJECTOR_SHA256", c.authlib_injector_sha256);
    take("VELMORA_UPDATER_ENDPOINT", c.updater_endpoint);
    take("VELMORA_UPDATER_PUBLIC_KEY", c.updater_public_key);
    // Unlike the other overrides, an empty value here is ignored and ca_file stays unset.
    if (const char* v = get("VELMORA_CA_FILE"); v && *v)
        c.ca_file = v;
    return c;
}

} // namespace velmora::config
