#include "shell/site_trust.hpp"

#include <gio/gio.h>
#include <memory>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

namespace velmora::shell {

namespace {

constexpr unsigned kTimeoutSeconds = 5;

struct Check {
    WebKitWebContext* context = nullptr;
    GTlsDatabase* database = nullptr;
    std::string host;
    int port = 443;
    std::function<void(Status)> done;
    ~Check() {
        if (database)
            g_object_unref(database);
        if (context)
            g_object_unref(context);
    }
};

std::string take_message(GError* error, std::string_view fallback) {
    std::string text = error ? error->message : std::string(fallback);
    if (error)
        g_error_free(error);
    return text;
}

// The handshake already checked the chain against the bundle alone; checked once more on its own, so the
// certificate allowed is exactly one the bundle vouches for, for this host.
Status verify(const Check& check, GTlsCertificate* certificate) {
    GSocketConnectable* identity = g_network_address_new(check.host.c_str(), static_cast<guint16>(check.port));
    GError* error = nullptr;
    GTlsCertificateFlags flags =
        g_tls_database_verify_chain(check.database, certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER, identity,
                                    nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &error);
    g_object_unref(identity);
    if (error)
        return fail(LauncherError::network(take_message(error, "")));
    if (flags != 0)
        return fail(LauncherError::network(fmt::format("the certificate of {} is not valid for it under the CA bundle "
                                                       "(flags {:#x})",
                                                       check.host, static_cast<unsigned>(flags))));
    return {};
}

void connected(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Check> check(static_cast<Check*>(data));
    GError* error = nullptr;
    GSocketConnection* connection = g_socket_client_connect_to_host_finish(G_SOCKET_CLIENT(source), result, &error);
    g_object_unref(source);
    if (!connection)
        return check->done(fail(LauncherError::network(
            fmt::format("no trusted TLS connection to {}: {}", check->host, take_message(error, "unknown error")))));
    GIOStream* stream = G_IS_TCP_WRAPPER_CONNECTION(connection)
                            ? g_tcp_wrapper_connection_get_base_io_stream(G_TCP_WRAPPER_CONNECTION(connection))
                            : G_IO_STREAM(connection);
    GTlsCertificate* certificate =
        G_IS_TLS_CONNECTION(stream) ? g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(stream)) : nullptr;
    Status outcome = certificate
                         ? verify(*check, certificate)
                         : fail(LauncherError::network(fmt::format("{} presented no certificate", check->host)));
    if (outcome)
        webkit_web_context_allow_tls_certificate_for_host(check->context, certificate, check->host.c_str());
    g_io_stream_close(G_IO_STREAM(connection), nullptr, nullptr);
    g_object_unref(connection);
    check->done(std::move(outcome));
}

} // namespace

void trust_site_certificate(WebKitWebContext* context, const std::string& ca_file, const std::string& site_base_url,
                            std::function<void(Status)> done) {
    GUri* uri = g_uri_parse(site_base_url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri || g_strcmp0(g_uri_get_scheme(uri), "https") != 0 || !g_uri_get_host(uri)) {
        if (uri)
            g_uri_unref(uri);
        return done({});
    }
    auto check = std::make_unique<Check>();
    check->host = g_uri_get_host(uri);
    if (g_uri_get_port(uri) > 0)
        check->port = g_uri_get_port(uri);
    g_uri_unref(uri);
    check->done = std::move(done);

    GError* error = nullptr;
    check->database = g_tls_file_database_new(ca_file.c_str(), &error);
    if (!check->database)
        return check->done(fail(LauncherError::network(
            fmt::format("the CA bundle {} could not be read: {}", ca_file, take_message(error, "unknown error")))));
    check->context = WEBKIT_WEB_CONTEXT(g_object_ref(context));

    GSocketClient* client = g_socket_client_new();
    g_socket_client_set_tls(client, TRUE);
    g_socket_client_set_timeout(client, kTimeoutSeconds);
    // Only the bundle decides: the system's authorities have no say in what is accepted here.
    g_signal_connect(client, "event",
                     G_CALLBACK(+[](GSocketClient*, GSocketClientEvent event, GSocketConnectable*, GIOStream* stream,
                                    gpointer database) {
                         if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CONNECTION(stream))
                             g_tls_connection_set_database(G_TLS_CONNECTION(stream), G_TLS_DATABASE(database));
                     }),
                     check->database);
    auto* raw = check.release();
    g_socket_client_connect_to_host_async(client, raw->host.c_str(), static_cast<guint16>(raw->port), nullptr,
                                          connected, raw);
}

} // namespace velmora::shell
