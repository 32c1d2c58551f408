#pragma once

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace velmora::backend {

// The canonical signed text: the tag, then for each field "|" and the field's bytes in unpadded URL-safe base64.
std::string signed_payload(std::string_view tag, std::span<const std::string_view> fields);
std::string signed_payload(std::string_view tag, std::initializer_list<std::string_view> fields);

// Lines of a manifest joined with "\n" (none after the last), hashed: 64 lower-case hex digits.
std::string integrity_digest(std::string_view integrity_text);

// Checks an Ed25519 signature (standard base64 of 64 bytes, surrounding white space allowed) over the payload's
// bytes with the configured key (standard base64 of a 44-byte SubjectPublicKeyInfo or of the 32 raw bytes).
// Key problems give their own Backend messages; every signature problem gives `invalid_message`.
// Small-order R or key, and a scalar at or above the group order, are refused.
Status verify_ed25519(std::string_view signing_key, std::string_view payload, std::string_view signature,
                      std::string_view invalid_message);

} // namespace velmora::backend
