#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "config/deployment.hpp"
#include "core/json.hpp"

namespace velmora::shell {

// The scheme and host the interface is served under; its origin is the app's origin.
inline constexpr std::string_view kAppScheme = "velmora";
inline constexpr std::string_view kAppHost = "localhost";
inline constexpr std::string_view kAppOrigin = "velmora://localhost";
inline constexpr std::string_view kEntryUrl = "velmora://localhost/index.html";

// The security policy of every document the window loads, exactly as sent in the Content-Security-Policy header.
inline constexpr std::string_view kSecurityPolicy =
    "default-src 'self'; img-src 'self' data: blob: https:; style-src 'self' 'unsafe-inline'; "
    "font-src 'self' data:; connect-src 'self' ipc: http://ipc.localhost https:";

struct WindowConfig {
    std::string_view label = "main";
    std::string_view title = "Velmora";
    int width = 1180;
    int height = 720;
    int min_width = 1000;
    int min_height = 640;
    bool center = true;
    bool transparent = true;
    bool visible = false;
    bool decorations = false;
    bool shadow = false;
    bool resizable = true;
};

struct UpdaterConfig {
    std::string endpoint; // site base + the release path template
    std::string pubkey;
    bool require_signed_version = true;
    std::string_view install_mode = "passive";
};

// The fixed application configuration, built once at start-up.
struct AppConfig {
    std::string_view product_name = "Velmora";
    std::string_view version = "1.0.7";
    std::string_view identifier = "org.thornvale.velmora";
    std::string_view authors = "Thornvale";
    std::string_view description = "Velmora desktop client";
    std::string_view package_name = "velmora";
    std::array<std::string_view, 5> bundle_icons{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                 "icons/icon.icns", "icons/icon.ico"};
    WindowConfig window;
    std::string_view security_policy = kSecurityPolicy;
    UpdaterConfig updater;
    // Deployment values the page receives as __VELMORA_IPC__.config.
    json::Value page_config;
    // The community site and the extra CA bundle the back end trusts (VELMORA_CA_FILE): the web view trusts it too,
    // for the site's host.
    std::string site_base_url;
    std::optional<std::string> ca_file;
};

AppConfig build_app_config(const config::Deployment& deployment);

// The components registered with the shell, in registration order.
std::span<const std::string_view> plugin_registration_order();

} // namespace velmora::shell
