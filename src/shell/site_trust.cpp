/*
 * Fetches the certificate an https site presents over TLS, checks it against a given CA bundle for
 * that host, and, if it passes, tells the WebKit context to accept exactly that certificate for
 * the host. trust_site_certificate parses the URL, fills a heap Check (context, bundle database,
 * host, port, done) and starts an asynchronous connect. During the handshake the client's "event"
 * signal makes the bundle the connection's TLS database. When the connect finishes, connected
 * takes the Check back, check_connection verifies and allows the peer certificate and closes the
 * stream, and done gets the outcome. done is called at once on an early exit, otherwise from the
 * connect callback.
 */
#include "shell/site_trust.hpp"

#include <gio/gio.h>
#include <memory>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "platform/glib_ptr.hpp"

namespace velmora::shell {

namespace {

// Connect timeout in seconds: a host that does not answer in time ends in a failed connect and a
// failure Status.
constexpr unsigned kTimeoutSeconds = 5;

// Created by trust_site_certificate and owned through a raw pointer by the pending connect until
// connected wraps it again. The port stays 443 unless the URL names one.
struct Check {
    platform::GObjectPtr<WebKitWebContext> context;
    platform::GObjectPtr<GTlsDatabase> database;
    std::string host;
    int port = 443;
    std::function<void(Status)> done;
};

std::string message_of(const platform::GErrorPtr& error, std::string_view fallback) {
    return error ? error->message : std::string(fallback);
}

// The handshake already checked the chain against the bundle alone; checked once more on its own, so the
// certificate allowed is exactly one the bundle vouches for, for this host.
Status verify(const Check& check, GTlsCertificate* certificate) {
    // The identity gives the host and port the chain is matched against, so a chain the bundle
    // accepts but issued for another host is rejected with G_TLS_CERTIFICATE_BAD_IDENTITY set in
    // the flags.
    platform::GObjectPtr<GSocketConnectable> identity(
        g_network_address_new(check.host.c_str(), static_cast<guint16>(check.port)));
    GError* raw = nullptr;
    GTlsCertificateFlags flags =
        g_tls_database_verify_chain(check.database.get(), certificate, G_TLS_DATABASE_PURPOSE_AUTHENTICATE_SERVER,
                                    identity.get(), nullptr, G_TLS_DATABASE_VERIFY_NONE, nullptr, &raw);
    platform::GErrorPtr error(raw);
    if (error)
        return fail(LauncherError::network(message_of(error, "")));
    // Any set bit rejects: for example, bad identity alone (0x2) produces the text "(flags 0x2)".
    if (flags != 0)
        return fail(LauncherError::network(fmt::format("the certificate of {} is not valid for it under the CA bundle "
                                                       "(flags {:#x})",
                                                       check.host, static_cast<unsigned>(flags))));
    return {};
}

// Checks the certificate of the connection made and allows it for the host; the connection is closed.
Status check_connection(const Check& check, GSocketClient* client, GAsyncResult* result) {
    GError* raw = nullptr;
    platform::GObjectPtr<GSocketConnection> connection(g_socket_client_connect_to_host_finish(client, result, &raw));
    platform::GErrorPtr error(raw);
    if (!connection)
        return fail(LauncherError::network(
            fmt::format("no trusted TLS connection to {}: {}", check.host, message_of(error, "unknown error"))));
    // With TLS on, the client may hand back a GTcpWrapperConnection around the TLS stream; the
    // certificate sits on the wrapped base stream.
    GIOStream* stream = G_IS_TCP_WRAPPER_CONNECTION(connection.get())
                            ? g_tcp_wrapper_connection_get_base_io_stream(G_TCP_WRAPPER_CONNECTION(connection.get()))
                            : G_IO_STREAM(connection.get());
    // Borrowed from the connection without a reference; it stays valid because the connection is
    // held until this function returns.
    GTlsCertificate* certificate =
        G_IS_TLS_CONNECTION(stream) ? g_tls_connection_get_peer_certificate(G_TLS_CONNECTION(stream)) : nullptr;
    Status outcome = certificate ? verify(check, certificate)
                                 : fail(LauncherError::network(fmt::format("{} presented no certificate", check.host)));
    if (outcome)
        webkit_web_context_allow_tls_certificate_for_host(check.context.get(), certificate, check.host.c_str());
    // Closed whether or not the check passed, because the connection only served to fetch the
    // certificate; errors from closing are ignored.
    g_io_stream_close(G_IO_STREAM(connection.get()), nullptr, nullptr);
    return outcome;
}

void connected(GObject* source, GAsyncResult* result, gpointer data) {
    // Takes back the Check released before the connect, so it is freed once done returns, on
    // success and on failure alike.
    std::unique_ptr<Check> check(static_cast<Check*>(data));
    Status outcome = check_connection(*check, G_SOCKET_CLIENT(source), result);
    check->done(std::move(outcome));
}

// Only the bundle decides: the system's authorities have no say in what is accepted here.
void use_only_bundle(GSocketClient*, GSocketClientEvent event, GSocketConnectable*, GIOStream* stream,
                     gpointer database) {
    if (event == G_SOCKET_CLIENT_TLS_HANDSHAKING && G_IS_TLS_CONNECTION(stream))
        g_tls_connection_set_database(G_TLS_CONNECTION(stream), G_TLS_DATABASE(database));
}

} // namespace

void trust_site_certificate(WebKitWebContext* context, const std::string& ca_file, const std::string& site_base_url,
                            std::function<void(Status)> done) {
    platform::GOwned<GUri, g_uri_unref> uri(g_uri_parse(site_base_url.c_str(), G_URI_FLAGS_NONE, nullptr));
    if (!uri || g_strcmp0(g_uri_get_scheme(uri.get()), "https") != 0 || !g_uri_get_host(uri.get()))
        return done({});
    auto check = std::make_unique<Check>();
    check->host = g_uri_get_host(uri.get());
    if (g_uri_get_port(uri.get()) > 0)
        check->port = g_uri_get_port(uri.get());
    // From here on, early exits must call check->done, because done has been moved into the Check.
    check->done = std::move(done);

    GError* raw = nullptr;
    check->database.reset(g_tls_file_database_new(ca_file.c_str(), &raw));
    platform::GErrorPtr error(raw);
    if (!check->database)
        return check->done(fail(LauncherError::network(
            fmt::format("the CA bundle {} could not be read: {}", ca_file, message_of(error, "unknown error")))));
    // A reference of its own keeps the context alive until the asynchronous check ends.
    check->context.reset(WEBKIT_WEB_CONTEXT(g_object_ref(context)));

    // The connection attempt holds the client until its callback has run.
    platform::GObjectPtr<GSocketClient> client(g_socket_client_new());
    g_socket_client_set_tls(client.get(), TRUE);
    g_socket_client_set_timeout(client.get(), kTimeoutSeconds);
    g_signal_connect(client.get(), "event", G_CALLBACK(use_only_bundle), check->database.get());
    // Released before the call: connected now owns the Check, so the host string passed here stays
    // valid until the callback runs.
    auto* raw_check = check.release();
    g_socket_client_connect_to_host_async(client.get(), raw_check->host.c_str(), static_cast<guint16>(raw_check->port),
                                          nullptr, connected, raw_check);
}

} // namespace velmora::shell
