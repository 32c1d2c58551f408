#include "net/download.hpp"

#include <array>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <atomic>
#include <fmt/format.h>
#include <mutex>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "config/log.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "core/text.hpp"
#include "files/files.hpp"
#include "net/backend.hpp"
#include "platform/folder_lock.hpp"

namespace velmora::net {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kLogTarget = "velmora_lib::net::download";
constexpr int kPasses = 2;
constexpr int kCycles = 3;
constexpr std::uint64_t kDefaultLimit = 1ULL << 30;
constexpr auto kRequestTimeout = std::chrono::milliseconds(1800s);
constexpr auto kProgressInterval = 100ms;
// Receive buffer of a download (libcurl's default is 16 KiB): fewer reads per file.
constexpr long kReceiveBuffer = 256 * 1024;

// Feeds up to `limit` bytes of the file (all when absent) into `hasher`.
Status hash_into(const stdfs::path& path, Sha256& hasher, std::optional<std::uint64_t> limit = std::nullopt) {
    VELMORA_TRY(int opened, fs::open_regular(path, O_RDONLY));
    fs::UniqueFd fd(opened);
    return files::hash_fd(fd.get(), hasher, limit);
}

// The partial file, open through a descriptor of its folder (nothing of it is looked up by path once the folder is
// open, so a link swapped into the path meanwhile leads nowhere) and held under an exclusive lock from before the
// first request until it is moved into place or given up: a second download of the same file (another launcher
// sharing the folder) waits for it instead of writing into it. Every write, cut and hash goes through this one
// descriptor, so the file that is checked is the file that was written and the one that is renamed.
struct PartFile {
    fs::UniqueFd folder;
    std::string name;
    fs::UniqueFd fd;
    const stdfs::path* path = nullptr; // for messages

    LauncherError io_error(int error) const { return LauncherError::io(error).about("file " + path->string()); }

    Result<std::uint64_t> size() const {
        struct stat st {};
        if (::fstat(fd.get(), &st) != 0)
            return fail(io_error(errno));
        return static_cast<std::uint64_t>(st.st_size);
    }

    // Emptied in place: it stays the file this download holds.
    // An empty file is left untouched: ext4 flushes a file cut to nothing when it is closed, and a fresh file cut
    // for every download doubled the time a modpack of many files took.
    Status clear() const {
        VELMORA_TRY(std::uint64_t held, size());
        if (held != 0 && ::ftruncate(fd.get(), 0) != 0)
            return fail(io_error(errno));
        return {};
    }

    // Written from `offset` on.
    Status seek(std::uint64_t offset) const {
        if (::lseek(fd.get(), static_cast<off_t>(offset), SEEK_SET) < 0)
            return fail(io_error(errno));
        return {};
    }

    // Its name still names the file behind the descriptor.
    bool still_named() const {
        struct stat held {};
        struct stat named {};
        return ::fstat(fd.get(), &held) == 0 &&
               ::fstatat(folder.get(), name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && held.st_dev == named.st_dev &&
               held.st_ino == named.st_ino;
    }

    // Up to `limit` bytes from its start, as they are on disk, into `hasher`.
    Status hash_into(Sha256& hasher, std::optional<std::uint64_t> limit = std::nullopt) const {
        VELMORA_TRY_VOID(seek(0));
        return files::hash_fd(fd.get(), hasher, limit);
    }

    // Moves it to `target` (the same folder) in one step, only while its name is still its own.
    Status rename_to(const stdfs::path& target) const {
        if (!still_named())
            return fail(LauncherError::io_message("the partial file " + path->string() + " was replaced meanwhile"));
        const std::string target_name = target.filename().string();
        if (::renameat(folder.get(), name.c_str(), folder.get(), target_name.c_str()) != 0)
            return fail(LauncherError::io(errno).about("file " + target.string()));
        return {};
    }

    // Removed while it is still held, and only while its name is still its own.
    Status remove() const {
        if (still_named() && ::unlinkat(folder.get(), name.c_str(), 0) != 0 && errno != ENOENT)
            return fail(io_error(errno));
        return {};
    }
};

// The partial file of `part`, held (see PartFile); none when the download that held it meanwhile finished the
// target. Waits while another download holds it; a cancel or the exit ends the wait.
Result<std::optional<PartFile>> hold_part(const DownloadRequest& request, const stdfs::path& part) {
    const Stop stop = request.client ? request.client->stop() : Stop();
    bool said = false;
    for (int round = 0; round < 100; ++round) {
        VELMORA_TRY_VOID(files::ensure_parent_dir(part));
        auto folder = fs::open_folder_without_links(part.parent_path());
        if (!folder)
            return fail(folder.error().kind() == LauncherError::Kind::Io ? folder.error().about("file " + part.string())
                                                                         : std::move(folder).error());
        PartFile held;
        held.folder = std::move(*folder);
        held.name = part.filename().string();
        held.path = &part;
        // A FIFO, a device, a link or a hard link at its name is replaced by a file of our own, never written
        // through, and the open never blocks.
        auto opened = fs::open_own_file_at(held.folder.get(), held.name, O_RDWR | O_CREAT);
        if (!opened)
            return fail(opened.error().about("file " + part.string()));
        held.fd.reset(*opened);
        // A cancel or the exit ends the wait at once (the stop is this thread's: its cancel scope).
        const platform::LockWait taken = platform::wait_for_lock(held.fd.get(), LOCK_EX, stop, [&] {
            if (!said)
                log::info(kLogTarget, "waiting for another download of the same file", {{"path", part.string()}});
            said = true;
        });
        if (taken.state == platform::LockWait::State::Stopped)
            return fail(std::move(*taken.reason));
        if (taken.state == platform::LockWait::State::Failed)
            return fail(held.io_error(taken.error));
        if (taken.state == platform::LockWait::State::NoLocks) {
            static std::atomic<bool> warned{false};
            if (!warned.exchange(true))
                log::warn(kLogTarget,
                          "the file system does not support locks; going on without the partial files' locks",
                          {{"path", part.string()}});
        }
        if (held.still_named())
            return std::optional<PartFile>(std::move(held));
        // The download that held it is over (its file moved into place, or given up): the target may be whole now.
        auto whole = existing_file_matches(request.target, request.expected_size, request.expected_sha256);
        if (!whole)
            return fail(whole.error().about("file " + request.target.string()));
        if (*whole)
            return std::optional<PartFile>();
    }
    return fail(LauncherError::io_message("the partial file " + part.string() + " kept changing"));
}

// Hashes the blocks of one body at a time, in order, beside the transfer: one per downloading thread, kept for its
// next files. Whichever thread is free hashes the next block: the helper while the body streams in, the downloading
// thread itself when every slot is full or at the body's end. So the transfer waits for the helper at most while the
// helper is inside one block, never for it to be scheduled after a sleep.
class BlockHasher {
public:
    static constexpr std::size_t kBlock = 256 * 1024;
    static constexpr std::size_t kSlots = 16;

    static BlockHasher& for_this_thread() {
        thread_local BlockHasher hasher;
        return hasher;
    }

    BlockHasher(const BlockHasher&) = delete;
    BlockHasher& operator=(const BlockHasher&) = delete;
    ~BlockHasher() {
        if (!helper_.joinable())
            return;
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_helper_.notify_one();
        helper_.join();
    }

    // A new body: every block of the last one is hashed or dropped by now.
    void begin(Sha256& sha) {
        sha_ = &sha;
        slots_[0].size = 0;
    }

    // The block being filled; null when there is no memory for it.
    std::pair<char*, std::size_t&> current() {
        Block& block = slots_[produced_ % kSlots];
        if (!block.data)
            block.data.reset(static_cast<char*>(std::aligned_alloc(64, kBlock)));
        return {block.data.get(), block.size};
    }

    // Gives the full current block over; when every slot is still waiting, hashes the oldest here.
    void hand_over() {
        store_fence();
        if (!helper_.joinable())
            helper_ = std::thread([this] { run_helper(); });
        std::unique_lock lock(mutex_);
        ++produced_;
        if (helper_idle_)
            wake_helper_.notify_one();
        while (produced_ - hashed_ >= kSlots)
            hash_next_here(lock);
        lock.unlock();
        slots_[produced_ % kSlots].size = 0;
    }

    // Hashes whatever is left, the partial current block last.
    void finish() {
        store_fence();
        std::unique_lock lock(mutex_);
        while (hashed_ < produced_)
            hash_next_here(lock);
        lock.unlock();
        Block& rest = slots_[produced_ % kSlots];
        if (rest.size > 0)
            sha_->update(std::string_view(rest.data.get(), rest.size));
        reset();
    }

    // The body ends without a digest: its blocks are dropped.
    void abandon() {
        std::unique_lock lock(mutex_);
        done_.wait(lock, [&] { return !busy_; });
        hashed_ = produced_;
        lock.unlock();
        reset();
    }

private:
    BlockHasher() = default;

    struct Block {
        CHandle<char, std::free> data;
        std::size_t size = 0;
    };

    // Streaming stores are ordered only by a fence: before another thread or this one reads the block.
    static void store_fence() {
#if defined(__SSE2__)
        _mm_sfence();
#endif
    }

    void reset() {
        std::lock_guard lock(mutex_);
        produced_ = hashed_ = 0;
        slots_[0].size = 0;
        sha_ = nullptr;
    }

    // Under the lock: waits while the helper is inside a block, then hashes the next one here unless it is done.
    void hash_next_here(std::unique_lock<std::mutex>& lock) {
        if (busy_) {
            done_.wait(lock, [&] { return !busy_; });
            return;
        }
        hash_one(lock);
    }

    void hash_one(std::unique_lock<std::mutex>& lock) {
        busy_ = true;
        const Block& block = slots_[hashed_ % kSlots];
        lock.unlock();
        sha_->update(std::string_view(block.data.get(), block.size));
        lock.lock();
        busy_ = false;
        ++hashed_;
        done_.notify_all();
    }

    void run_helper() {
        ::pthread_setname_np(::pthread_self(), "download-hash");
        std::unique_lock lock(mutex_);
        for (;;) {
            helper_idle_ = true;
            wake_helper_.wait(lock, [&] { return stopping_ || (hashed_ < produced_ && !busy_); });
            helper_idle_ = false;
            if (stopping_)
                return;
            hash_one(lock);
        }
    }

    std::array<Block, kSlots> slots_;
    Sha256* sha_ = nullptr;
    std::mutex mutex_;
    std::condition_variable wake_helper_;
    std::condition_variable done_; // a block was hashed
    std::size_t produced_ = 0;     // blocks handed over
    std::size_t hashed_ = 0;
    bool busy_ = false; // a thread is inside a block
    bool helper_idle_ = false;
    bool stopping_ = false;
    std::thread helper_;
};

// Puts a body into its file, and into SHA-256 when asked, as it arrives. Each chunk is written straight from
// libcurl's buffer while it is still in the cache and copied into a block for the hash (see BlockHasher). A body of
// one block or less is hashed here at the end.
class BodyWriter {
public:
    BodyWriter(int fd, std::optional<Sha256> hasher) : fd_(fd), sha_(std::move(hasher)) {
        if (sha_)
            blocks_.begin(*sha_);
    }
    BodyWriter(const BodyWriter&) = delete;
    BodyWriter& operator=(const BodyWriter&) = delete;
    ~BodyWriter() {
        if (sha_ && !finished_)
            blocks_.abandon();
    }

    Status add(std::string_view bytes) {
        VELMORA_TRY_VOID(fs::write_all(fd_, bytes));
        while (sha_ && !bytes.empty()) {
            auto [data, size] = blocks_.current();
            if (!data) { // no memory for a block: hash here
                blocks_.finish();
                blocks_.begin(*sha_);
                sha_->update(bytes);
                return {};
            }
            std::size_t take = std::min(bytes.size(), BlockHasher::kBlock - size);
            copy_around_cache(data + size, bytes.data(), take);
            size += take;
            bytes.remove_prefix(take);
            if (size == BlockHasher::kBlock)
                blocks_.hand_over();
        }
        return {};
    }

    // After the last add(): the digest of everything the hasher was given.
    Result<std::string> finish_hex() {
        blocks_.finish();
        finished_ = true;
        return sha_->finish_hex();
    }

private:
    // The copy for the hasher bypasses this core's cache (the helper hashes it on another core, and the block's
    // lines would otherwise move between the two cores twice).
    static void copy_around_cache(char* to, const char* from, std::size_t n) {
#if defined(__SSE2__)
        while (n > 0 && (reinterpret_cast<std::uintptr_t>(to) & 15) != 0) {
            *to++ = *from++;
            --n;
        }
        for (; n >= 64; n -= 64, to += 64, from += 64) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 16));
            __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 32));
            __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 48));
            _mm_stream_si128(reinterpret_cast<__m128i*>(to), a);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 16), b);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 32), c);
            _mm_stream_si128(reinterpret_cast<__m128i*>(to + 48), d);
        }
#endif
        std::memcpy(to, from, n);
    }

    const int fd_;
    std::optional<Sha256> sha_;
    BlockHasher& blocks_ = BlockHasher::for_this_thread();
    bool finished_ = false;
};

bool has_digest(const std::optional<std::string>& sha256) {
    return sha256 && !text::is_blank(*sha256);
}

// Regular file (links followed): its length; otherwise none.
std::optional<std::uint64_t> regular_file_size(const stdfs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
        return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

// Unsigned decimal that fits 64 bits, optionally preceded by "+".
std::optional<std::uint64_t> parse_u64(std::string_view s) {
    if (s.starts_with('+'))
        s.remove_prefix(1);
    if (s.empty())
        return std::nullopt;
    std::uint64_t value = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size())
        return std::nullopt;
    return value;
}

// A value that forms a printable-ASCII header text (tab allowed).
bool printable_ascii(std::string_view value) {
    for (unsigned char c : value) {
        if (c != '\t' && (c < 0x20 || c > 0x7e))
            return false;
    }
    return true;
}

Status limit_download_size(const PartFile& part) {
    VELMORA_TRY_VOID(part.clear());
    return fail(LauncherError::security("Download exceeds the expected file size."));
}

std::string display_name(const stdfs::path& target) {
    std::string name = target.filename().string();
    if (name.empty() || !text::is_valid_utf8(name))
        return "file";
    return name;
}

// What a successful attempt knows about the partial file.
struct AttemptOutcome {
    std::optional<std::string> streamed_digest; // SHA-256 of the bytes written, when computed on the way
};

class Attempt {
public:
    Attempt(const DownloadRequest& request, const DownloadTiming& timing, const stdfs::path& part, PartFile& partial)
        : request_(request), timing_(timing), part_(part), partial_(partial) {}

    Result<AttemptOutcome> run(std::string_view entry) {
        limit_ = request_.expected_size.value_or(kDefaultLimit);
        // A partial file with other names (a hard link) was replaced when it was opened: it is not resumed.
        VELMORA_TRY(offset_, partial_.size());
        if (offset_ > limit_) {
            // Longer than the file can be: local leftovers (an older version of the file), not the server's fault.
            log::warn(kLogTarget, "discarding oversized partial download",
                      {{"path", part_.string()}, {"size", offset_}, {"limit", limit_}});
            VELMORA_TRY_VOID(partial_.clear());
            offset_ = 0;
        }
        VELMORA_TRY(auto url, backend_url(*request_.client, entry));

        HttpRequest http;
        http.url = std::move(url);
        http.timeout = kRequestTimeout;
        http.receive_buffer = kReceiveBuffer;
        http.stall_timeout = timing_.stall_timeout;
        http.clock = timing_.now;
        http.headers.push_back({"Accept", "*/*"});
        http.headers.push_back({"Accept-Encoding", "identity"});
        if (offset_ > 0)
            http.headers.push_back({"Range", fmt::format("bytes={}-", offset_)});

        HeadHandler on_head = [this](const HttpResponseHead& head) { return start_body(head); };
        ChunkHandler on_chunk = [this](std::string_view chunk) { return write_chunk(chunk); };
        VELMORA_TRY(auto outcome, request_.client->stream(http, on_head, on_chunk));
        if (complete_without_body_) {
            report(offset_, offset_);
            return AttemptOutcome{std::nullopt};
        }
        return finish_body(outcome);
    }

private:
    Result<bool> start_body(const HttpResponseHead& head) {
        content_length_ = head.content_length;
        if (head.status == 416) {
            if (range_already_complete(head, offset_) &&
                (!request_.expected_size || *request_.expected_size == offset_)) {
                complete_without_body_ = true;
                return false;
            }
            VELMORA_TRY_VOID(partial_.clear());
            return fail(LauncherError::backend("Server rejected the saved partial download; restarting it."));
        }
        if (head.status != 200 && head.status != 206)
            return fail(LauncherError::backend(fmt::format("Download failed with HTTP {}.", head.status)));
        std::uint64_t start = 0;
        if (head.status == 200) {
            total_ = head.content_length;
        } else {
            VELMORA_TRY(auto range, parse_content_range(head));
            if (range.start != offset_)
                return fail(LauncherError::backend(
                    fmt::format("Partial response starts at {} instead of {}.", range.start, offset_)));
            start = range.start;
            total_ = range.total;
        }
        std::uint64_t room = start > limit_ ? 0 : limit_ - start;
        if ((total_ && *total_ > limit_) || (content_length_ && *content_length_ > room)) {
            VELMORA_TRY_VOID(limit_download_size(partial_));
        }

        std::optional<Sha256> hasher;
        if (has_digest(request_.expected_sha256)) {
            hasher.emplace();
            // The resumed prefix is part of the file's digest.
            if (start > 0)
                VELMORA_TRY_VOID(partial_.hash_into(*hasher, start));
        }
        // A whole body replaces what the file held; a range continues it.
        if (head.status == 200)
            VELMORA_TRY_VOID(partial_.clear());
        VELMORA_TRY_VOID(partial_.seek(start));
        hashing_ = hasher.has_value();
        body_ = std::make_unique<BodyWriter>(partial_.fd.get(), std::move(hasher));
        written_ = start;
        report(start, total_);
        return true;
    }

    Status write_chunk(std::string_view chunk) {
        std::uint64_t n = chunk.size();
        if (written_ > UINT64_MAX - n || written_ + n > limit_)
            return limit_download_size(partial_);
        VELMORA_TRY_VOID(body_->add(chunk));
        written_ += n;
        received_ += n;
        if (request_.progress) {
            auto now = timing_.now();
            bool reached_total = total_ && written_ >= *total_;
            if (!chunk_reported_ || reached_total || now - last_report_ >= kProgressInterval) {
                chunk_reported_ = true;
                last_report_ = now;
                report(written_, total_);
            }
        }
        return {};
    }

    Result<AttemptOutcome> finish_body(const StreamOutcome& outcome) {
        if (outcome.truncated && !content_length_)
            return fail(LauncherError::network("connection closed before the end of the response body"));
        if (!total_)
            report(written_, std::nullopt);
        if (content_length_ && received_ != *content_length_)
            return fail(LauncherError::backend(
                fmt::format("Incomplete download for {}: expected response body of {} bytes, got {}.", part_.string(),
                            *content_length_, received_)));
        if (total_ && written_ != *total_)
            return fail(LauncherError::backend(fmt::format("Incomplete download for {}: expected {} bytes, got {}.",
                                                           part_.string(), *total_, written_)));
        AttemptOutcome result;
        if (body_ && hashing_) {
            VELMORA_TRY(result.streamed_digest, body_->finish_hex());
        }
        return result;
    }

    void report(std::uint64_t written, std::optional<std::uint64_t> total) {
        if (request_.progress)
            request_.progress(written, total);
    }

    const DownloadRequest& request_;
    const DownloadTiming& timing_;
    const stdfs::path& part_;
    PartFile& partial_;
    std::uint64_t limit_ = 0;
    std::uint64_t offset_ = 0;
    std::optional<std::uint64_t> content_length_;
    std::optional<std::uint64_t> total_;
    std::uint64_t written_ = 0;
    std::uint64_t received_ = 0;
    bool complete_without_body_ = false;
    bool chunk_reported_ = false;
    std::chrono::steady_clock::time_point last_report_{};
    bool hashing_ = false;
    std::unique_ptr<BodyWriter> body_;
};

// The finished partial file against the expected size and digest. A digest computed while the body streamed in spares
// reading back a body already known to be wrong; the verdict on a good one is the file's own bytes, read back through
// the descriptor that will be renamed, unless the request trusts the streamed digest.
Result<bool> part_matches(const DownloadRequest& request, const AttemptOutcome& outcome, const PartFile& part) {
    VELMORA_TRY(std::uint64_t size, part.size());
    if (request.expected_size && *request.expected_size != size)
        return false;
    if (!has_digest(request.expected_sha256))
        return true;
    const std::string_view expected = text::trim(*request.expected_sha256);
    if (outcome.streamed_digest) {
        const bool streamed_good = digest_matches(expected, *outcome.streamed_digest);
        if (!streamed_good || !request.hash_on_disk)
            return streamed_good;
    }
    Sha256 hasher;
    VELMORA_TRY_VOID(part.hash_into(hasher));
    VELMORA_TRY(std::string digest, hasher.finish_hex());
    return digest_matches(expected, digest);
}

// The cycles and passes of one download, with its partial file held.
Status download_held(const DownloadRequest& request, const DownloadTiming& timing, const stdfs::path& part,
                     PartFile& held) {
    const stdfs::path& target = request.target;
    for (int pass = 0; pass < kPasses; ++pass) {
        if (request.urls.empty())
            return fail(LauncherError::backend("Download URL is missing."));
        std::optional<LauncherError> last_error;
        std::optional<AttemptOutcome> done;
        for (int cycle = 1; cycle <= kCycles && !done; ++cycle) {
            for (const std::string& entry : request.urls) {
                if (text::is_blank(entry))
                    continue;
                // A cancelled launch or a closing launcher: no further address, no retry.
                if (auto stop = request.client->stopped())
                    return fail(std::move(*stop));
                Attempt attempt(request, timing, part, held);
                auto result = attempt.run(entry);
                if (result) {
                    done = std::move(*result);
                    break;
                }
                if (result.error().kind() == LauncherError::Kind::Security)
                    return fail(std::move(result).error());
                if (auto stop = request.client->stopped())
                    return fail(std::move(*stop));
                std::string shown = result.error().display();
                log::warn(kLogTarget, "download attempt failed",
                          {{"url", entry}, {"attempt", cycle}, {"error", log::Display{shown}}});
                last_error = result.error().about(fmt::format("file {} from {}", target.string(), entry));
            }
            if (!done && cycle < kCycles)
                timing.pause(std::chrono::milliseconds(200 * cycle));
        }
        if (!done) {
            if (last_error)
                return fail(std::move(*last_error));
            return fail(LauncherError::backend("Backend download failed."));
        }

        auto good = part_matches(request, *done, held);
        if (!good)
            return fail(good.error().about("file " + part.string()));
        if (*good) {
            // Within the folder the partial file was written in, whatever its path leads to now.
            VELMORA_TRY_VOID(held.rename_to(target));
            return {};
        }
        VELMORA_TRY_VOID(held.clear());
    }
    return fail(LauncherError::backend("Downloaded file failed integrity verification: " + display_name(target)));
}

} // namespace

DownloadTiming DownloadTiming::real() {
    DownloadTiming timing;
    timing.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
    timing.now = [] { return std::chrono::steady_clock::now(); };
    return timing;
}

stdfs::path part_file_path(const stdfs::path& target) {
    stdfs::path part = target;
    part.replace_filename(target.filename().native() + ".part");
    return part;
}

Result<bool> existing_file_matches(const stdfs::path& path, std::optional<std::uint64_t> expected_size,
                                   const std::optional<std::string>& expected_sha256) {
    auto size = regular_file_size(path);
    if (!size)
        return false;
    if (expected_size && *expected_size != *size)
        return false;
    if (!has_digest(expected_sha256))
        return true;
    Sha256 hasher;
    VELMORA_TRY_VOID(hash_into(path, hasher));
    VELMORA_TRY(std::string digest, hasher.finish_hex());
    return digest_matches(text::trim(*expected_sha256), digest);
}

Result<ContentRange> parse_content_range(const HttpResponseHead& head) {
    const std::string* value = head.header("Content-Range");
    if (!value || !printable_ascii(*value))
        return fail(LauncherError::backend("Partial response is missing Content-Range."));
    auto invalid = [&] { return fail(LauncherError::backend("Invalid Content-Range: " + *value)); };
    std::string_view text = *value;
    if (!text.starts_with("bytes "))
        return invalid();
    text.remove_prefix(6);
    auto slash = text.find('/');
    if (slash == std::string_view::npos)
        return invalid();
    std::string_view range = text.substr(0, slash);
    std::string_view total_text = text.substr(slash + 1);
    auto dash = range.find('-');
    if (dash == std::string_view::npos)
        return invalid();
    auto first = parse_u64(range.substr(0, dash));
    auto last = parse_u64(range.substr(dash + 1));
    if (!first || !last || *last < *first)
        return invalid();
    ContentRange result;
    result.start = *first;
    if (total_text != "*") {
        auto total = parse_u64(total_text);
        if (!total || *total <= *last)
            return invalid();
        result.total = *total;
    }
    return result;
}

bool range_already_complete(const HttpResponseHead& head, std::uint64_t offset) {
    const std::string* value = head.header("Content-Range");
    if (!value || !printable_ascii(*value))
        return false;
    std::string_view text = *value;
    if (!text.starts_with("bytes */"))
        return false;
    auto total = parse_u64(text.substr(8));
    return total && *total == offset;
}

Status download_file(const DownloadRequest& request) {
    return download_file(request, DownloadTiming::real());
}

Status download_file(const DownloadRequest& request, const DownloadTiming& timing) {
    const stdfs::path& target = request.target;
    VELMORA_TRY_VOID(files::ensure_no_filesystem_links(target));
    bool complete = false;
    if (!request.target_known_stale) {
        auto matches = existing_file_matches(target, request.expected_size, request.expected_sha256);
        if (!matches)
            return fail(matches.error().about("file " + target.string()));
        complete = *matches;
    }
    if (complete) {
        if (request.progress && request.expected_size)
            request.progress(*request.expected_size, *request.expected_size);
        return {};
    }
    const stdfs::path part = part_file_path(target);
    VELMORA_TRY_VOID(files::ensure_no_filesystem_links(part));
    VELMORA_TRY(auto held, hold_part(request, part));
    if (!held) {
        // Another download of the same file finished it while this one waited.
        if (request.progress && request.expected_size)
            request.progress(*request.expected_size, *request.expected_size);
        return {};
    }
    auto downloaded = download_held(request, timing, part, *held);
    // Nothing worth resuming (a file that failed its check, or no byte ever came): the name goes while still held.
    if (!downloaded) {
        auto size = held->size();
        if (size && *size == 0)
            (void)held->remove();
    }
    return downloaded;
}

} // namespace velmora::net
