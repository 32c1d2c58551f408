#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "net/download.hpp"
#include "net/http_client.hpp"

namespace velmora::launch {

inline constexpr std::string_view kAuthlibInjectorFile = "authlib-injector.jar";
inline constexpr std::string_view kAuthlibInjectorMavenPath =
    "org/glavo/hmcl/authlib-injector/1.2.7/authlib-injector-1.2.7.jar";

struct AuthlibInjectorSources {
    std::filesystem::path shared_data;                    // where the agent jar is kept
    std::optional<std::filesystem::path> resource_folder; // the application's own files; none when unknown
    std::string maven_repository_url;                     // e.g. https://repo.maven.apache.org/maven2
    std::string expected_sha256;                          // the configured digest of the agent jar
    std::shared_ptr<const net::HttpClient> client;
};

// The release jar below the repository's address.
std::string authlib_injector_url(std::string_view maven_repository_url);

// Makes shared data/authlib-injector.jar hold the agent with the configured SHA-256: a matching file is used as it
// is; anything else is replaced by the bundled copy (verified, written through a temporary file) or a verified
// download. The agent runs inside the game's JVM next to the player's tokens, so nothing unverified is handed on.
Result<std::filesystem::path> ensure_authlib_injector(const AuthlibInjectorSources& sources,
                                                      const net::DownloadTiming& timing = net::DownloadTiming::real());

} // namespace velmora::launch
