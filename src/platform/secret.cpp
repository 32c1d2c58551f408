/*
 * Keeps the launcher's small secrets through libsecret's blocking calls. Each lookup or store
 * first checks, over the Secret Service, that a default collection exists and is unlocked, and
 * only then reads or writes a password. The password is keyed by the schema's single "name"
 * attribute. A GLib failure becomes an Io error whose text names the failing step and adds the
 * GError message.
 */
#include "platform/secret.hpp"

#include <libsecret/secret.h>
#include <memory>

#include "platform/glib_ptr.hpp"

namespace velmora::platform {

namespace {

// A function-local static gives every libsecret call the same lasting schema address. The
// nullptr-named entry ends the attribute list, and with no flags a lookup also matches the schema
// name, so only items stored under it are found.
const SecretSchema* launcher_schema() {
    static const SecretSchema schema = {"org.velmora.Launcher.Secret",
                                        SECRET_SCHEMA_NONE,
                                        {
                                            {"name", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                        },
                                        0,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr,
                                        nullptr};
    return &schema;
}

// Secrets live in memory that is wiped when freed.
using SecretText = GOwned<gchar, secret_password_free>;

// The error may be null, as in the locked case: the text is then just "Secret Service: default
// collection is locked".
LauncherError secret_error(std::string_view what, GError* error) {
    std::string text = "Secret Service: ";
    text += what;
    if (error != nullptr && error->message != nullptr) {
        text += ": ";
        text += error->message;
    }
    return LauncherError::io_message(std::move(text));
}

// libsecret would ask the user to unlock or create the collection; refuse instead, before anything can prompt.
Status require_unlocked_default_collection() {
    GError* raw = nullptr;
    GObjectPtr<SecretService> service(secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &raw));
    GErrorPtr error(raw);
    if (!service)
        return fail(secret_error("not available", error.get()));
    raw = nullptr;
    // SECRET_COLLECTION_NONE loads no items; only the alias and its lock state are needed here.
    GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT,
                                                                             SECRET_COLLECTION_NONE, nullptr, &raw));
    error.reset(raw);
    // The error is checked first because a null collection comes both from a failed call and from
    // a missing default alias.
    if (error)
        return fail(secret_error("default collection unavailable", error.get()));
    if (!collection)
        return fail(secret_error("no default collection", nullptr));
    if (secret_collection_get_locked(collection.get()))
        return fail(secret_error("default collection is locked", nullptr));
    return {};
}

} // namespace

Result<std::optional<std::string>> SecretServiceStore::lookup(std::string_view name) {
    VELMORA_TRY_VOID(require_unlocked_default_collection());
    std::string key(name);
    GError* raw = nullptr;
    // Attributes are given as name/value pairs ended by nullptr. A null value with no error means
    // that no item matches.
    SecretText value(secret_password_lookup_sync(launcher_schema(), nullptr, &raw, "name", key.c_str(), nullptr));
    GErrorPtr error(raw);
    if (error)
        return fail(secret_error("lookup failed", error.get()));
    if (value == nullptr)
        return std::optional<std::string>{};
    // The text is copied out before SecretText frees and wipes libsecret's buffer at scope end.
    return std::optional<std::string>(std::string(value.get()));
}

Status SecretServiceStore::store(std::string_view name, std::string_view label, std::string_view value) {
    VELMORA_TRY_VOID(require_unlocked_default_collection());
    // libsecret takes NUL-terminated text, which string_views do not guarantee, so each argument
    // is copied.
    std::string key(name), text(label), secret(value);
    GError* raw = nullptr;
    // An item whose attributes match is updated in place, so storing under the same name replaces
    // the earlier value.
    gboolean ok = secret_password_store_sync(launcher_schema(), SECRET_COLLECTION_DEFAULT, text.c_str(), secret.c_str(),
                                             nullptr, &raw, "name", key.c_str(), nullptr);
    GErrorPtr error(raw);
    if (!ok || error)
        return fail(secret_error("store failed", error.get()));
    return {};
}

} // namespace velmora::platform
