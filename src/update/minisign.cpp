#include "update/minisign.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <sodium.h>
#include <unistd.h>
#include <vector>

#include "backend/signing.hpp"
#include "core/base64.hpp"
#include "core/fs.hpp"
#include "update/staging.hpp"

namespace velmora::update {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

LauncherError bad(std::string message) {
    return LauncherError::other(std::move(message));
}

std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        auto end = text.find('\n');
        auto line = text.substr(0, end);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

template <std::size_t N> void copy_bytes(std::array<std::uint8_t, N>& out, std::string_view from) {
    std::copy_n(reinterpret_cast<const std::uint8_t*>(from.data()), N, out.begin());
}

std::string_view as_text(const auto& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Ed25519 through the launcher's one verifier (libsodium, small-order points refused).
bool ed25519_ok(const std::array<std::uint8_t, 32>& key, std::string_view message,
                const std::array<std::uint8_t, 64>& signature) {
    return backend::verify_ed25519(base64::encode(as_text(key)), message, base64::encode(as_text(signature)), "invalid")
        .has_value();
}

} // namespace

std::string key_id_text(const std::array<std::uint8_t, 8>& key_id) {
    std::uint64_t value = 0;
    for (std::size_t i = key_id.size(); i-- > 0;)
        value = (value << 8) | key_id[i];
    return fmt::format("{:016X}", value);
}

Result<MinisignPublicKey> parse_public_key_file(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() < 2 || !lines[0].starts_with(kUntrusted))
        return fail(bad("the updater public key is not a minisign public key file"));
    auto raw = base64::decode(lines[1]);
    if (!raw || raw->size() != 42 || raw->substr(0, 2) != "Ed")
        return fail(bad("the updater public key is not a minisign Ed25519 key"));
    MinisignPublicKey key;
    copy_bytes(key.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(key.key, std::string_view(*raw).substr(10, 32));
    return key;
}

Result<MinisignPublicKey> decode_public_key(std::string_view base64_text) {
    if (base64_text.empty())
        return fail(bad("no updater public key is configured"));
    auto text = base64::decode(base64_text);
    if (!text)
        return fail(bad("the updater public key is not valid base64"));
    return parse_public_key_file(*text);
}

Result<MinisignSignature> parse_signature_file(std::string_view text) {
    auto lines = lines_of(text);
    if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
        return fail(bad("the update signature is not a minisign signature file"));
    auto raw = base64::decode(lines[1]);
    if (!raw || raw->size() != 74)
        return fail(bad("the update signature line is malformed"));
    MinisignSignature sig;
    auto algorithm = raw->substr(0, 2);
    if (algorithm == "ED")
        sig.prehashed = true;
    else if (algorithm == "Ed")
        sig.prehashed = false;
    else
        return fail(bad("the update signature uses an unsupported algorithm"));
    copy_bytes(sig.key_id, std::string_view(*raw).substr(2, 8));
    copy_bytes(sig.signature, std::string_view(*raw).substr(10, 64));
    sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
    auto global = base64::decode(lines[3]);
    if (!global || global->size() != 64)
        return fail(bad("the update signature's trusted comment signature is malformed"));
    copy_bytes(sig.global_signature, *global);
    return sig;
}

namespace {

// The signature over `signed_bytes` (the data, or its BLAKE2b-512 digest when prehashed) and the global signature.
Status verify_signed_bytes(const MinisignPublicKey& key, const MinisignSignature& signature,
                           std::string_view signed_bytes) {
    if (signature.key_id != key.key_id)
        return fail(bad(fmt::format("the update was signed with another key (key id {}, expected {})",
                                    key_id_text(signature.key_id), key_id_text(key.key_id))));
    if (!ed25519_ok(key.key, signed_bytes, signature.signature))
        return fail(bad("the update signature does not match the downloaded package"));
    std::string global(as_text(signature.signature));
    global += signature.trusted_comment;
    if (!ed25519_ok(key.key, global, signature.global_signature))
        return fail(bad("the update signature's trusted comment is not signed by the key"));
    return {};
}

} // namespace

Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature, int fd) {
    if (!signature.prehashed) {
        VELMORA_TRY(MappedFile mapped, MappedFile::map(fd));
        return verify_signed_bytes(key, signature, mapped.bytes());
    }
    crypto_generichash_state state;
    crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
    std::vector<char> buffer(std::size_t{1} << 16);
    VELMORA_TRY_VOID(fs::read_pieces(fd, buffer, UINT64_MAX, [&](std::string_view piece) {
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    }));
    std::string digest(crypto_generichash_BYTES_MAX, '\0');
    crypto_generichash_final(&state, reinterpret_cast<unsigned char*>(digest.data()), digest.size());
    return verify_signed_bytes(key, signature, digest);
}

} // namespace velmora::update
