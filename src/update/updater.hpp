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
#include "core/fs.hpp"
#include "net/download.hpp"
#include "net/http_client.hpp"
#include "update/minisign.hpp"
#include "update/semver.hpp"
#include "update/staging.hpp"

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

// The largest package this updater takes; a longer body is cut off and refused.
inline constexpr std::uint64_t kPackageLimitBytes = 512ull * 1024 * 1024;

// Our stand-in for the window shell's updater component. Error texts are its own (Other).
class Updater {
public:
    static Result<Updater> create(UpdaterSettings settings, std::shared_ptr<const net::HttpClient> client);

    // One GET of the filled endpoint: 204 means nothing offered; a 2xx reply is a release manifest, offered only
    // when its version is greater than the running one.
    Result<std::optional<OfferedUpdate>> check() const;
    // A GET of the package with Accept "application/octet-stream", its body streamed into `fd` (never held in
    // memory); a status outside 200-299 fails with "Download request failed with status: <status>". Like every
    // download, an attempt that receives nothing for the stall limit of `timing` ends as a dropped connection does,
    // and a transfer that failed so is tried again from the start, three attempts in all (`on_retry` before each
    // further one). Answers the number of bytes written.
    Result<std::uint64_t> download(const OfferedUpdate& update, int fd, const ChunkCallback& on_chunk,
                                   const std::function<void()>& on_complete, const std::function<void()>& on_retry = {},
                                   const net::DownloadTiming& timing = net::DownloadTiming::real()) const;
    // The minisign signature with the configured key over the whole file behind `fd`, and the signed-version rule.
    Status verify(const OfferedUpdate& update, int fd) const;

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

// The new executable out of a package staged beside `executable`: an ELF executable is the package itself; from a
// tar.gz archive the file named as `executable` is unpacked into a staged file of its own (the package's is removed).
Result<StagedFile> package_executable(StagedFile package, const std::filesystem::path& executable);

// The executable after a replacement, with the one it replaced kept under `previous` until the new one has started.
// While this is held, `previous` is under an advisory lock, so a launcher starting meanwhile (the restart itself)
// never takes it for a leftover.
struct ReplacedExecutable {
    std::filesystem::path executable;
    std::filesystem::path previous;
    fs::UniqueFd hold;

    // Puts the previous executable back in one step.
    Status restore() const;
    // Drops the kept copy (the new executable has started).
    void forget_previous() const;
};

// Refuses anything but a whole ELF executable for this machine, makes the staged file executable, runs it once with
// --version (it must answer `version` within `start_limit`), then renames it over `executable` in one step. On any
// failure the running executable is left as it was (and the staged file is removed).
Result<ReplacedExecutable> replace_executable(const std::filesystem::path& executable, StagedFile staged,
                                              std::string_view version,
                                              std::chrono::milliseconds start_limit = std::chrono::seconds(5));

} // namespace velmora::update
