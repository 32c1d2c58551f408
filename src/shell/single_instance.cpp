#include "shell/single_instance.hpp"

#include <cstdio>
#include <cstdlib>
#include <gio/gio.h>

#include "platform/glib_ptr.hpp"
#include "platform/relaunch.hpp"

namespace velmora::shell {

std::string instance_id(std::string_view identifier, const std::filesystem::path& data_folder) {
    std::error_code ignored;
    auto absolute = std::filesystem::absolute(data_folder, ignored);
    auto folder = std::filesystem::weakly_canonical(absolute.empty() ? data_folder : absolute, ignored);
    std::string text = folder.empty() ? data_folder.string() : folder.string();
    platform::GCharPtr digest(
        g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.c_str(), static_cast<gssize>(text.size())));
    // An element of an application id may not begin with a digit.
    return std::string(identifier) + ".data_" + std::string(digest.get(), 32);
}

SingleInstance::SingleInstance(std::string_view identifier, const std::filesystem::path& data_folder) {
    std::string id = instance_id(identifier, data_folder);
    // A restarted copy starts while the process that started it is still ending: it replaces it on the bus rather
    // than handing its start to a window about to close.
    auto flags = G_APPLICATION_ALLOW_REPLACEMENT;
    if (const char* relaunched = std::getenv(platform::kRelaunchVariable);
        relaunched && std::string_view(relaunched) == "1")
        flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_REPLACE);
    ::unsetenv(platform::kRelaunchVariable); // its own restarts set it again
    app_.reset(g_application_new(id.c_str(), flags));
    g_signal_connect(app_.get(), "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                         if (auto& callback = static_cast<SingleInstance*>(self)->activate_)
                             callback();
                     }),
                     this);
    GError* raw = nullptr;
    if (!g_application_register(app_.get(), nullptr, &raw)) {
        platform::GErrorPtr error(raw);
        // Before logging starts: stderr is the only place to say it.
        std::fprintf(stderr, "could not check for a running Velmora: %s\n", error->message);
        return;
    }
    if (!g_application_get_is_remote(app_.get()))
        return;
    role_ = Role::Secondary;
    g_application_activate(app_.get()); // a message to the running launcher
    if (GDBusConnection* bus = g_application_get_dbus_connection(app_.get()))
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
}

SingleInstance::~SingleInstance() = default;

} // namespace velmora::shell
