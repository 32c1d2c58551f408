/*
 * Seals and opens per-user secrets with libsodium's secretbox, using one key kept in a SecretStore
 * under a fixed name. key() is the only way to the key. Under the mutex it returns the cached
 * copy; otherwise it initialises libsodium, looks the key up, creates and stores a random key when
 * there is none, checks the decoded base64, and caches the result. protect and unprotect each take
 * a copy of the key and wipe it after use, and the destructor wipes the cached key.
 */
#include "platform/data_protection.hpp"

#include <sodium.h>

#include "core/base64.hpp"

namespace velmora::platform {

namespace {

constexpr std::string_view key_name = "data-protection-key";
constexpr std::string_view key_label = "Velmora data protection key";

// Zeroes its text when destroyed, so the base64 form of the key is wiped on every return path,
// including failed stores and decodes.
struct WipedString {
    std::string text;
    ~WipedString() { sodium_memzero(text.data(), text.size()); }
};

// sodium_init reports an earlier initialisation as success, so running it on each uncached key()
// call is harmless.
Status ensure_sodium() {
    if (sodium_init() < 0)
        return fail(LauncherError::io_message("data protection: libsodium could not be initialised"));
    return {};
}

} // namespace

SecretServiceProtector::SecretServiceProtector(std::shared_ptr<SecretStore> store) : store_(std::move(store)) {}

SecretServiceProtector::~SecretServiceProtector() {
    if (key_)
        sodium_memzero(key_->data(), key_->size());
}

Result<SecretServiceProtector::Key> SecretServiceProtector::key() {
    // The lock is held across the store calls, so concurrent first uses within one process create
    // at most one key.
    std::lock_guard lock(mutex_);
    if (key_)
        return *key_;
    VELMORA_TRY_VOID(ensure_sodium());
    VELMORA_TRY(auto stored, store_->lookup(key_name));
    if (!stored) {
        Key fresh;
        randombytes_buf(fresh.data(), fresh.size());
        WipedString text{base64::encode(std::string_view(reinterpret_cast<const char*>(fresh.data()), fresh.size()))};
        sodium_memzero(fresh.data(), fresh.size());
        VELMORA_TRY_VOID(store_->store(key_name, key_label, text.text));
        // Read back: when two launchers create a key at the same moment, both keep the one that won.
        VELMORA_TRY(stored, store_->lookup(key_name));
        if (!stored)
            return fail(LauncherError::io_message("data protection: the stored key disappeared"));
    }
    WipedString text{std::move(*stored)};
    auto bytes = base64::decode(text.text);
    // The key must decode to exactly crypto_secretbox_KEYBYTES (32) bytes. Bad base64 or another
    // length is an error, and no new key replaces the stored one.
    if (!bytes || bytes->size() != crypto_secretbox_KEYBYTES) {
        if (bytes)
            sodium_memzero(bytes->data(), bytes->size());
        return fail(LauncherError::io_message("data protection: the stored key is malformed"));
    }
    Key out;
    std::copy(bytes->begin(), bytes->end(), out.begin());
    sodium_memzero(bytes->data(), bytes->size());
    key_ = out;
    return out;
}

Result<std::string> SecretServiceProtector::protect(std::string_view plain) {
    VELMORA_TRY(Key k, key());
    // Layout is nonce (24) then MAC (16) then ciphertext: a 10-byte secret gives 50 bytes.
    // crypto_secretbox_easy writes the MAC followed by the ciphertext right after the nonce.
    std::string out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    // A fresh random nonce on each call makes two seals of the same text differ.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                          plain.size(), nonce, k.data());
    sodium_memzero(k.data(), k.size());
    return out;
}

Result<std::string> SecretServiceProtector::unprotect(std::string_view sealed) {
    // Anything under 40 bytes cannot hold a nonce and a MAC. It is rejected before key() runs, so
    // bad input never creates a key.
    if (sealed.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES)
        return fail(LauncherError::io_message("data protection: the protected data is too short"));
    VELMORA_TRY(Key k, key());
    const auto* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    const auto* box = nonce + crypto_secretbox_NONCEBYTES;
    std::size_t box_size = sealed.size() - crypto_secretbox_NONCEBYTES;
    // Exactly 40 bytes opens to an empty string.
    std::string out(box_size - crypto_secretbox_MACBYTES, '\0');
    int rc = crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(out.data()), box, box_size, nonce, k.data());
    sodium_memzero(k.data(), k.size());
    // The MAC is checked first, so a different key or any changed byte gives this error and leaves
    // out with nothing written into it.
    if (rc != 0)
        return fail(LauncherError::io_message("data protection: the protected data could not be unsealed (another "
                                              "user's key, or damaged data)"));
    return out;
}

Status SecretServiceProtector::prepare() {
    VELMORA_TRY(Key k, key());
    sodium_memzero(k.data(), k.size());
    return {};
}

DataProtector& user_data_protector() {
    // A function-local static: built on the first call and kept until the process exits.
    static SecretServiceProtector protector(std::make_shared<SecretServiceStore>());
    return protector;
}

} // namespace velmora::platform
