// minisign as the updater meets it: a public-key file, then (after "\n--\n") a .minisig file, then (after the next
// "\n--\n") the signed bytes. Keys and signatures that read are checked against each other and the bytes; one that
// verifies names the key's id, and no other bytes verify under the same signature.
#include "update/minisign.hpp"
#include "core/base64.hpp"
#include "core/fs.hpp"
#include "fuzz_support.hpp"

#include <sys/mman.h>
#include <unistd.h>

using namespace velmora;

namespace {

// Checked as the updater checks a package: through the file that holds it.
bool verifies(const update::MinisignPublicKey& key, const update::MinisignSignature& signature,
              std::string_view bytes) {
    fs::UniqueFd file(::memfd_create("package", MFD_CLOEXEC));
    FUZZ_CHECK(file && fs::write_all(file.get(), bytes) && ::lseek(file.get(), 0, SEEK_SET) == 0);
    return bool(update::verify_minisign_file(key, signature, file.get()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto [key_text, rest] = fuzz::split_once(fuzz::as_text(data, size));
    auto [signature_text, signed_bytes] = fuzz::split_once(rest);

    auto key = update::parse_public_key_file(key_text);
    if (key) {
        auto same = update::decode_public_key(base64::encode(key_text));
        FUZZ_CHECK(same && same->key_id == key->key_id && same->key == key->key);
        const std::string id = update::key_id_text(key->key_id);
        FUZZ_CHECK(id.size() == 16 && id.find_first_not_of("0123456789ABCDEF") == std::string::npos);
    }
    (void)update::decode_public_key(key_text);

    auto signature = update::parse_signature_file(signature_text);
    if (!key || !signature)
        return 0;
    if (verifies(*key, *signature, signed_bytes)) {
        FUZZ_CHECK(signature->key_id == key->key_id);
        std::string other(signed_bytes);
        other.push_back('\0');
        FUZZ_CHECK(!verifies(*key, *signature, other));
    }
    return 0;
}
