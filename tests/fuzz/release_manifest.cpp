// The updater's inputs from the release server: the release manifest, then (after "\n--\n") a .minisig file. A
// manifest that reads has a semantic version equal to its text; a signature that reads names its version only as
// a field of its trusted comment.
#include "fuzz_support.hpp"
#include "update/minisign.hpp"
#include "update/release.hpp"
#include "update/updater.hpp"

using namespace velmora;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [manifest_text, signature_text] = fuzz::split_once(fuzz::as_text(data, size));
    if (auto release = update::parse_release_manifest(manifest_text)) {
        auto again = update::SemVer::parse(release->version);
        FUZZ_CHECK(again && *again == release->semver);
        FUZZ_CHECK(release->url.has_value() == release->signature.has_value());
    }
    if (auto signature = update::parse_signature_file(signature_text)) {
        if (auto version = update::signed_version(signature->trusted_comment))
            FUZZ_CHECK(signature->trusted_comment.find("version:" + std::string(*version)) != std::string::npos);
    }
    (void)update::decode_public_key(signature_text);
    return 0;
}
