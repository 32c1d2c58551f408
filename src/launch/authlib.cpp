#include "launch/authlib.hpp"

#include <fmt/format.h>
#include <system_error>

#include "config/log.hpp"
#include "core/fs.hpp"
#include "core/sha256.hpp"
#include "files/files.hpp"

namespace velmora::launch {

namespace {

constexpr std::string_view kTarget = "velmora_lib::launch::authlib";

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

LauncherError prepare_error(std::string_view reason) {
    return LauncherError::launch(fmt::format("Could not prepare authlib-injector: {}", reason));
}

// True when the file is a regular file whose content has the expected digest.
bool holds_expected(const std::filesystem::path& path, std::string_view expected) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec))
        return false;
    auto digest = files::hash_file(path);
    return digest && digest_matches(expected, *digest);
}

// The bundled copy, checked before it replaces anything.
Status copy_bundled(const std::filesystem::path& bundled, const std::filesystem::path& jar, std::string_view expected) {
    VELMORA_TRY(std::string bytes, fs::read_file(bundled));
    VELMORA_TRY(std::string digest, sha256_hex(bytes));
    if (!digest_matches(expected, digest))
        return fail(LauncherError::security("The bundled authlib-injector does not match its expected SHA-256."));
    return files::write_atomic(jar, bytes);
}

} // namespace

std::string authlib_injector_url(std::string_view repository) {
    while (repository.ends_with('/'))
        repository.remove_suffix(1);
    return fmt::format("{}/{}", repository, kAuthlibInjectorMavenPath);
}

Result<std::filesystem::path> ensure_authlib_injector(const AuthlibInjectorSources& sources,
                                                      const net::DownloadTiming& timing) {
    const std::filesystem::path jar = sources.shared_data / kAuthlibInjectorFile;
    const std::string& expected = sources.expected_sha256;
    if (!is_sha256_hex(expected))
        return fail(prepare_error("the configured SHA-256 is not 64 hexadecimal digits."));

    std::error_code ec;
    if (holds_expected(jar, expected))
        return jar;
    // An empty jar (a copy that never finished) counts as missing, not as a mismatch.
    std::error_code size_ec;
    const bool empty =
        std::filesystem::is_regular_file(jar, ec) && std::filesystem::file_size(jar, size_ec) == 0 && !size_ec;
    if (!empty && std::filesystem::exists(jar, ec))
        log::warn(kTarget, "authlib-injector does not match its expected SHA-256; replacing it",
                  {{"path", jar.string()}});

    VELMORA_TRY_VOID(files::ensure_parent_dir(jar));

    if (sources.resource_folder) {
        auto bundled = *sources.resource_folder / "resources" / kAuthlibInjectorFile;
        if (std::filesystem::is_regular_file(bundled, ec)) {
            auto copied = copy_bundled(bundled, jar, expected);
            if (copied) {
                log::info(kTarget, "authlib-injector taken from the bundled copy");
                return jar;
            }
            log::warn(kTarget, "bundled authlib-injector could not be copied",
                      {{"error", log::Display{copied.error().display()}}});
        }
    }

    const std::string url = authlib_injector_url(sources.maven_repository_url);
    log::info(kTarget, "downloading authlib-injector", {{"url", url}});
    net::DownloadRequest request;
    request.client = sources.client;
    request.urls = {url};
    request.target = jar;
    request.expected_sha256 = expected;
    auto downloaded = net::download_file(request, timing);
    if (!downloaded && downloaded.error().is_cancelled())
        return fail(std::move(downloaded).error());
    if (!downloaded)
        return fail(prepare_error(downloaded.error().display()));
    return jar;
}

} // namespace velmora::launch
