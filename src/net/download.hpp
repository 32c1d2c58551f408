#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "net/http_client.hpp"

namespace velmora::net {

// (bytes in the partial file so far, total length when known)
using DownloadProgress = std::function<void(std::uint64_t written, std::optional<std::uint64_t> total)>;

struct DownloadRequest {
    std::shared_ptr<const HttpClient> client;
    // Primary first, then mirrors: whole addresses or site paths; blank entries are passed over.
    std::vector<std::string> urls;
    std::filesystem::path target;               // its folder need not exist
    std::optional<std::uint64_t> expected_size; // also the size limit (1 GiB without it)
    std::optional<std::string> expected_sha256; // hex, case and surrounding white space ignored; blank: no check
    DownloadProgress progress;                  // optional
    // The caller has just found the target of the expected size with another digest: it is not hashed again.
    bool target_known_stale = false;
    // The finished partial file is hashed again as it is on disk before it is renamed (a writer that ignores its
    // lock, an earlier version sharing the folder or a file system without locks, cannot slip other bytes in). Off
    // only for the game folder's files: that folder is one launcher's alone (its data-folder lock), so the digest of
    // the bytes written while they streamed in stands for the file.
    bool hash_on_disk = true;
};

// Time sources of the routine; tests replace them so that nothing sleeps.
struct DownloadTiming {
    // Pauses between cycles (asked for 200 ms, then 400 ms).
    std::function<void(std::chrono::milliseconds)> pause;
    // Monotonic clock for the 100 ms progress throttle and the stall limit.
    std::function<std::chrono::steady_clock::time_point()> now;
    // An attempt that receives no byte for this long ends like a dropped connection; slow but moving bodies go on.
    std::chrono::milliseconds stall_timeout{std::chrono::seconds(60)};

    static DownloadTiming real();
};

// Fetches one file to `target` through "<target>.part", resuming it with a Range request, trying the addresses in
// three cycles, verifying size and SHA-256 before moving it into place. A target that already matches is left
// alone without any request. On failure the target is unchanged.
Status download_file(const DownloadRequest& request);
Status download_file(const DownloadRequest& request, const DownloadTiming& timing);

// Pieces of the routine, exposed for the callers' own checks and for tests.
std::filesystem::path part_file_path(const std::filesystem::path& target);
// false when missing, not a regular file, of another size or digest; `Io` when it cannot be read for hashing.
Result<bool> existing_file_matches(const std::filesystem::path& path, std::optional<std::uint64_t> expected_size,
                                   const std::optional<std::string>& expected_sha256);

struct ContentRange {
    std::uint64_t start = 0;
    std::optional<std::uint64_t> total; // absent for "*"
};
// From a 206 reply's head: "Partial response is missing Content-Range." / "Invalid Content-Range: {}".
Result<ContentRange> parse_content_range(const HttpResponseHead& head);
// A 416 reply saying "bytes */<offset>": the partial file is already whole.
bool range_already_complete(const HttpResponseHead& head, std::uint64_t offset);

} // namespace velmora::net
