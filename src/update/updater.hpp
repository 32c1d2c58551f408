#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "config/deployment.hpp"
#include "core/error.hpp"
#include "net/http_client.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"

namespace velmora::update {

// What the updater is built from (the deployment's updater endpoint and minisign key, the running version).
struct UpdaterSettings {
    std::string endpoint;   // template with {{target}}, {{arch}}, {{current_version}}
    std::string public_key; // standard base64 of a minisign public-key file
    std::string current_version;
    // The trusted comment must name the offered version ("version:<v>" among its tab-separated fields).
    bool require_signed_version = true;

    static UpdaterSettings from_deployment(const config::Deployment& deployment);
};

struct OfferedUpdate {
    std::string version;
    std::optional<std::string> notes;
    std::string url;
    std::string signature; // the .minisig file text
};

// Called with each received chunk's length and the announced total (if any).
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// The packages this updater takes are held in memory; a larger one is refused.
inline constexpr std::uint64_t kPackageLimitBytes = 512ull * 1024 * 1024;

// Our stand-in for the window shell's updater component. Error texts are its own (Other).
class Updater {
public:
    static Result<Updater> create(UpdaterSettings settings, std::shared_ptr<const net::HttpClient> client);

    // One GET of the filled endpoint: 204 means nothing offered; a 2xx reply is a release manifest, offered only
    // when its version is greater than the running one.
    Result<std::optional<OfferedUpdate>> check() const;
    // One GET of the package with Accept "application/octet-stream"; a status outside 200-299 fails with
    // "Download request failed with status: <status>".
    Result<std::string> download(const OfferedUpdate& update, const ChunkCallback& on_chunk,
                                 const std::function<void()>& on_complete) const;
    // The minisign signature with the configured key, and the signed-version rule.
    Status verify(const OfferedUpdate& update, std::string_view package) const;

private:
    Updater(UpdaterSettings settings, MinisignPublicKey key, SemVer current,
            std::shared_ptr<const net::HttpClient> client);

    UpdaterSettings settings_;
    MinisignPublicKey key_;
    SemVer current_;
    std::shared_ptr<const net::HttpClient> client_;
};

// The version the trusted comment names as a tab-separated "version:<v>" field, if any.
std::optional<std::string_view> signed_version(std::string_view trusted_comment);

// Content-Length as an unsigned decimal number; absent, malformed or overflowing: no announced total.
std::optional<std::uint64_t> announced_length(const net::HttpResponseHead& head);

// The new executable out of a package: an ELF executable as it is, or the file named `executable_name` inside a
// tar.gz archive.
Result<std::string> package_executable(std::string package, std::string_view executable_name);

// The executable after a replacement, with the one it replaced kept under `previous` until the new one has started.
struct ReplacedExecutable {
    std::filesystem::path executable;
    std::filesystem::path previous;

    // Puts the previous executable back in one step.
    Status restore() const;
    // Drops the kept copy (the new executable has started).
    void forget_previous() const;
};

// Refuses anything but a whole ELF executable for this machine, writes it beside `executable` (made executable),
// runs it once with --version (it must answer `version` within `start_limit`), then renames it over `executable` in
// one step. On any failure the running executable is left as it was.
Result<ReplacedExecutable> replace_executable(const std::filesystem::path& executable, std::string_view contents,
                                              std::string_view version,
                                              std::chrono::milliseconds start_limit = std::chrono::seconds(5));

} // namespace velmora::update
