#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora::update {

// A minisign public key: algorithm "Ed", an 8-byte key id and the Ed25519 key.
struct MinisignPublicKey {
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 32> key{};
};

// A .minisig file: the signature line (algorithm "ED" prehashed with BLAKE2b-512, or legacy "Ed" over the bytes),
// the trusted comment and its global signature.
struct MinisignSignature {
    bool prehashed = true;
    std::array<std::uint8_t, 8> key_id{};
    std::array<std::uint8_t, 64> signature{};
    std::string trusted_comment;
    std::array<std::uint8_t, 64> global_signature{};
};

// The text of a minisign public-key file ("untrusted comment: ..." then the key line).
Result<MinisignPublicKey> parse_public_key_file(std::string_view text);
// The updater's setting form: standard base64 of that whole file.
Result<MinisignPublicKey> decode_public_key(std::string_view base64_text);
// The text of a .minisig file.
Result<MinisignSignature> parse_signature_file(std::string_view text);
// The key id as minisign prints it: 16 upper-case hex digits of the little-endian number.
std::string key_id_text(const std::array<std::uint8_t, 8>& key_id);

// Checks the key id, the signature over the whole content of a file, read through `fd` from its start (or over its
// BLAKE2b-512 digest), and the global signature over the signature and the trusted comment. The prehashed algorithm
// streams the file, the legacy one maps it (never copied into memory of our own). Errors are Other with a sentence of
// their own.
Status verify_minisign_file(const MinisignPublicKey& key, const MinisignSignature& signature, int fd);

} // namespace velmora::update
