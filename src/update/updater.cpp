#include "update/updater.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <fmt/format.h>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/base64.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "platform/folder_lock.hpp"
#include "update/executable_check.hpp"
#include "update/release.hpp"

namespace velmora::update {

namespace {

using namespace std::chrono_literals;

// The download may be large and slow; the client's 30 s limit is for small requests.
constexpr auto kDownloadTimeout = std::chrono::milliseconds(30min);
// As the download routine's cycles: a package whose transfer breaks off is fetched again, twice at most.
constexpr int kDownloadAttempts = 3;

LauncherError error(std::string message) {
    return LauncherError::other(std::move(message));
}

// A transport failure keeps its own text.
LauncherError as_updater_error(const LauncherError& e) {
    return e.kind() == LauncherError::Kind::Other ? e : error(e.display());
}

struct ArchiveReader {
    archive* a = archive_read_new();
    ~ArchiveReader() { archive_read_free(a); }
};

LauncherError archive_error(archive* a) {
    const char* text = archive_error_string(a);
    return error(fmt::format("the package archive cannot be read: {}", text ? text : "unknown archive error"));
}

// The file named `name` inside the staged tar.gz package, unpacked into a staged file of its own.
Result<StagedFile> executable_from_tar_gz(const StagedFile& package, const std::filesystem::path& executable) {
    const std::string name = executable.filename().string();
    ArchiveReader reader;
    archive_read_support_filter_gzip(reader.a);
    archive_read_support_format_tar(reader.a);
    if (::lseek(package.read_fd(), 0, SEEK_SET) != 0)
        return fail(error(fmt::format("the package archive cannot be read: {}", LauncherError::io(errno).message())));
    if (archive_read_open_fd(reader.a, package.read_fd(), 65536) != ARCHIVE_OK)
        return fail(archive_error(reader.a));
    archive_entry* entry = nullptr;
    for (;;) {
        int rc = archive_read_next_header(reader.a, &entry);
        if (rc == ARCHIVE_EOF)
            break;
        if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN)
            return fail(archive_error(reader.a));
        const char* path = archive_entry_pathname(entry);
        std::string_view entry_path = path ? path : "";
        auto slash = entry_path.rfind('/');
        auto base = slash == std::string_view::npos ? entry_path : entry_path.substr(slash + 1);
        if (archive_entry_filetype(entry) != AE_IFREG || base != name)
            continue;
        VELMORA_TRY(StagedFile out, StagedFile::create(executable));
        std::vector<char> buffer(65536);
        std::uint64_t written = 0;
        for (;;) {
            la_ssize_t n = archive_read_data(reader.a, buffer.data(), buffer.size());
            if (n < 0)
                return fail(archive_error(reader.a));
            if (n == 0)
                break;
            if (static_cast<std::uint64_t>(n) > kPackageLimitBytes - written)
                return fail(
                    error(fmt::format("the packed executable is larger than {} MiB", kPackageLimitBytes >> 20)));
            if (auto w = fs::write_all(out.write_fd(), std::string_view(buffer.data(), static_cast<std::size_t>(n)));
                !w)
                return fail(error(
                    fmt::format("could not write {}: {}", text::utf8_lossy(out.path().string()), w.error().display())));
            written += static_cast<std::uint64_t>(n);
        }
        return out;
    }
    return fail(error(fmt::format("the package archive holds no file named {}", name)));
}

// The first bytes of the staged file.
Result<std::string> leading_bytes(int fd, std::size_t count) {
    std::string out;
    std::vector<char> buffer(count);
    VELMORA_TRY_VOID(fs::read_pieces(fd, buffer, count, [&](std::string_view piece) { out += piece; }));
    return out;
}

} // namespace

UpdaterSettings UpdaterSettings::from_deployment(const config::Deployment& deployment) {
    UpdaterSettings settings;
    settings.endpoint = deployment.updater_endpoint;
    settings.public_key = deployment.updater_public_key;
    settings.current_version = deployment.version;
    return settings;
}

Updater::Updater(UpdaterSettings settings, MinisignPublicKey key, SemVer current,
                 std::shared_ptr<const net::HttpClient> client)
    : settings_(std::move(settings)), key_(key), current_(std::move(current)), client_(std::move(client)) {}

Result<Updater> Updater::create(UpdaterSettings settings, std::shared_ptr<const net::HttpClient> client) {
    if (!client)
        return fail(error("no HTTP client"));
    if (text::is_blank(settings.endpoint))
        return fail(error("no updater endpoint is configured"));
    VELMORA_TRY(auto key, decode_public_key(text::trim(settings.public_key)));
    auto current = SemVer::parse(settings.current_version);
    if (!current)
        return fail(error(fmt::format("the running version `{}` is not a semantic version", settings.current_version)));
    return Updater(std::move(settings), key, std::move(*current), std::move(client));
}

Result<std::optional<OfferedUpdate>> Updater::check() const {
    net::HttpRequest request;
    request.url = fill_endpoint(settings_.endpoint, settings_.current_version);
    request.headers.push_back({"Accept", "application/json"});
    auto reply = client_->send(request);
    if (!reply)
        return fail(as_updater_error(reply.error()));
    auto status = reply->head.status;
    if (status == 204)
        return std::nullopt;
    if (status < 200 || status > 299)
        return fail(error(fmt::format("the release endpoint answered with status {}", status)));
    VELMORA_TRY(auto release, parse_release_manifest(reply->body));
    if (release.semver <= current_)
        return std::nullopt;
    if (!release.url || !release.signature)
        return fail(error(fmt::format("the release {} has no package for {}", release.version, platform_key())));
    return OfferedUpdate{release.version, release.notes, *release.url, *release.signature};
}

Result<std::uint64_t> Updater::download(const OfferedUpdate& update, int fd, const ChunkCallback& on_chunk,
                                        const std::function<void()>& on_complete, const std::function<void()>& on_retry,
                                        const net::DownloadTiming& timing) const {
    // A release published over https is fetched over https (its redirects too, by the client).
    if (text::starts_with_ignore_ascii_case(settings_.endpoint, "https://") &&
        !text::starts_with_ignore_ascii_case(update.url, "https://"))
        return fail(error(fmt::format("the update package address is not https: {}", update.url)));
    net::HttpRequest request;
    request.url = update.url;
    request.headers.push_back({"Accept", "application/octet-stream"});
    request.timeout = kDownloadTimeout;
    request.stall_timeout = timing.stall_timeout;
    request.clock = timing.now;
    for (int attempt = 1;; ++attempt) {
        std::optional<std::uint64_t> total;
        std::uint64_t written = 0;
        auto outcome = client_->stream(
            request,
            [&](const net::HttpResponseHead& head) -> Result<bool> {
                if (head.status < 200 || head.status > 299)
                    return fail(error(fmt::format("Download request failed with status: {}", head.status)));
                total = announced_length(head);
                return true;
            },
            [&](std::string_view chunk) -> Status {
                if (chunk.size() > kPackageLimitBytes - written)
                    return fail(error(fmt::format("the package is larger than {} MiB", kPackageLimitBytes >> 20)));
                if (on_chunk)
                    on_chunk(chunk.size(), total);
                if (auto stored = fs::write_all(fd, chunk); !stored)
                    return fail(error(fmt::format("the package could not be stored: {}", stored.error().display())));
                written += chunk.size();
                return {};
            });
        if (outcome && !outcome->truncated) {
            if (on_complete)
                on_complete();
            return written;
        }
        LauncherError failure = outcome ? error("the package download ended before the announced length arrived")
                                        : as_updater_error(outcome.error());
        // Only a transfer that broke off (the connection, a stall, a cut body) is tried again; what the site or
        // this machine refused is not, and neither is anything once the launcher is closing.
        const bool broke_off = outcome.has_value() || outcome.error().kind() == LauncherError::Kind::Network;
        if (!broke_off || attempt >= kDownloadAttempts || client_->stopped())
            return fail(std::move(failure));
        timing.pause(std::chrono::milliseconds(200 * attempt));
        if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) != 0)
            return fail(error(fmt::format("the package could not be stored: {}", LauncherError::io(errno).display())));
        if (on_retry)
            on_retry();
    }
}

Status Updater::verify(const OfferedUpdate& update, int fd) const {
    auto file = base64::decode(text::trim(update.signature));
    if (!file)
        return fail(error("the update signature is not valid base64"));
    VELMORA_TRY(auto signature, parse_signature_file(*file));
    VELMORA_TRY_VOID(verify_minisign_file(key_, signature, fd));
    if (!settings_.require_signed_version)
        return {};
    auto version = signed_version(signature.trusted_comment);
    if (!version)
        return fail(error("The update signature does not specify the version it was signed for, which "
                          "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable "
                          "`requireSignedVersion`."));
    if (*version != update.version)
        return fail(error(fmt::format("the update signature was made for version {}, not for the offered version {}",
                                      *version, update.version)));
    return {};
}

std::optional<std::string_view> signed_version(std::string_view trusted_comment) {
    constexpr std::string_view prefix = "version:";
    while (true) {
        auto tab = trusted_comment.find('\t');
        auto field = trusted_comment.substr(0, tab);
        if (field.starts_with(prefix))
            return field.substr(prefix.size());
        if (tab == std::string_view::npos)
            return std::nullopt;
        trusted_comment.remove_prefix(tab + 1);
    }
}

std::optional<std::uint64_t> announced_length(const net::HttpResponseHead& head) {
    const std::string* value = head.header("Content-Length");
    if (!value || value->empty())
        return std::nullopt;
    std::uint64_t length = 0;
    auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), length);
    if (ec != std::errc() || end != value->data() + value->size())
        return std::nullopt;
    return length;
}

Result<StagedFile> package_executable(StagedFile package, const std::filesystem::path& executable) {
    VELMORA_TRY(std::string head, leading_bytes(package.read_fd(), 4));
    if (head.starts_with("\x7f"
                         "ELF"))
        return package;
    if (head.starts_with("\x1f\x8b"))
        return executable_from_tar_gz(package, executable);
    return fail(error("the package is neither an executable nor a tar.gz archive"));
}

namespace {

LauncherError io_failure(std::string_view what, const std::filesystem::path& path, const LauncherError& e) {
    return error(fmt::format("could not {} {}: {}", what, text::utf8_lossy(path.string()), e.display()));
}

// The staged file's content as a whole program of this machine (read through the page cache).
Status check_staged_executable(const StagedFile& staged) {
    VELMORA_TRY(MappedFile mapped, MappedFile::map(staged.read_fd()));
    return check_elf_executable(mapped.bytes());
}

} // namespace

Result<ReplacedExecutable> replace_executable(const std::filesystem::path& executable, StagedFile staged,
                                              std::string_view version, std::chrono::milliseconds start_limit) {
    if (staged.write_fd() >= 0)
        VELMORA_TRY_VOID(staged.finish_writing());
    VELMORA_TRY_VOID(check_staged_executable(staged));
    if (::fchmod(staged.read_fd(), 0755) != 0)
        return fail(io_failure("write", staged.path(), LauncherError::io(errno)));
    VELMORA_TRY_VOID(check_reports_version(staged.path(), version, start_limit));
    // The running one stays reachable under a second name until the new one has started. Its lock is taken before
    // the name exists (on the file itself, which the hard link shares), so a starting launcher never sees it unheld.
    ReplacedExecutable replaced{executable, executable, {}};
    replaced.previous += kPreviousSuffix;
    replaced.hold.reset(::open(executable.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (replaced.hold)
        (void)platform::wait_for_lock(replaced.hold.get(), LOCK_EX | LOCK_NB);
    ::unlink(replaced.previous.c_str());
    if (::link(executable.c_str(), replaced.previous.c_str()) != 0) {
        // A file system without hard links gets a copy instead.
        std::error_code e;
        std::filesystem::copy_file(executable, replaced.previous, e);
        if (e) {
            ::unlink(replaced.previous.c_str());
            return fail(io_failure("keep", executable, LauncherError::io(e)));
        }
        replaced.hold.reset(::open(replaced.previous.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
        if (replaced.hold)
            (void)platform::wait_for_lock(replaced.hold.get(), LOCK_EX | LOCK_NB);
    }
    if (::rename(staged.path().c_str(), executable.c_str()) != 0) {
        int e = errno;
        ::unlink(replaced.previous.c_str());
        return fail(io_failure("replace", executable, LauncherError::io(e)));
    }
    staged.keep();
    return replaced;
}

Status ReplacedExecutable::restore() const {
    if (::rename(previous.c_str(), executable.c_str()) != 0)
        return fail(io_failure("put back", executable, LauncherError::io(errno)));
    return {};
}

void ReplacedExecutable::forget_previous() const {
    ::unlink(previous.c_str());
}

} // namespace velmora::update
