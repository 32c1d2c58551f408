/* A bare WebKitGTK window showing the built interface: the reference the launcher's start-up is measured against.
 * The window is shown at once and the page is served from the dist folder through a custom scheme, like the launcher
 * serves its embedded copy.  Usage: bare_window <ui/dist folder> */
#include <gtk/gtk.h>
#include <string.h>
#include <webkit2/webkit2.h>

static const char* dist;

static const char* mime_type(const char* path) {
    const char* dot = strrchr(path, '.');
    if (!dot)
        return "application/octet-stream";
    if (!strcmp(dot, ".html"))
        return "text/html";
    if (!strcmp(dot, ".js"))
        return "text/javascript";
    if (!strcmp(dot, ".css"))
        return "text/css";
    if (!strcmp(dot, ".png"))
        return "image/png";
    if (!strcmp(dot, ".webp"))
        return "image/webp";
    if (!strcmp(dot, ".woff2"))
        return "font/woff2";
    return "application/octet-stream";
}

static void serve(WebKitURISchemeRequest* request, gpointer data) {
    (void)data;
    const char* path = webkit_uri_scheme_request_get_path(request);
    char* file = g_build_filename(dist, path, NULL);
    gchar* body = NULL;
    gsize size = 0;
    GError* error = NULL;
    if (strstr(path, "..") || !g_file_get_contents(file, &body, &size, &error)) {
        if (!error)
            error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
    } else {
        GInputStream* stream = g_memory_input_stream_new_from_data(body, (gssize)size, g_free);
        webkit_uri_scheme_request_finish(request, stream, (gint64)size, mime_type(path));
        g_object_unref(stream);
    }
    g_free(file);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) {
        g_printerr("usage: bare_window <dist folder>\n");
        return 2;
    }
    dist = argv[1];
    WebKitWebContext* context = webkit_web_context_get_default();
    webkit_web_context_register_uri_scheme(context, "bare", serve, NULL, NULL);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Velmora");
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 720);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "bare://localhost/index.html");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
