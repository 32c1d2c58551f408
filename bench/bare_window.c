/* The reference the launcher's start-up is measured against: a bare GTK 3 window with a WebKit2 4.1 web view, shown
 * at once, loading the built interface (with its stand-in back end, "?mock") from a local HTTP server. A user script
 * at document end waits two animation frames and the program prints "frame <CLOCK_MONOTONIC microseconds>" on stdout
 * then. A second one waits for the interface's frame to be mounted and then two animation frames, the moment the
 * interface itself asks for its window: "mounted <microseconds>".  Usage: bare_window <url> */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static const char* frames_script =
    "requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.bench.postMessage(0)));";

static const char* mount_script =
    "new MutationObserver((changes, observer) => {"
    "  if (!document.querySelector('.app-frame')) return;"
    "  observer.disconnect();"
    "  requestAnimationFrame(() => requestAnimationFrame(() => window.webkit.messageHandlers.mounted.postMessage(0)));"
    "}).observe(document, {childList: true, subtree: true});";

static void tell(const char* what) {
    printf("%s %" G_GINT64_FORMAT "\n", what, g_get_monotonic_time());
    fflush(stdout);
}

static void on_frame(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    (void)manager;
    (void)result;
    (void)data;
    static gboolean told = FALSE;
    if (!told)
        tell("frame");
    told = TRUE;
}

static void on_mounted(WebKitUserContentManager* manager, WebKitJavascriptResult* result, gpointer data) {
    (void)manager;
    (void)result;
    (void)data;
    static gboolean told = FALSE;
    if (!told)
        tell("mounted");
    told = TRUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 2) {
        g_printerr("usage: bare_window <url>\n");
        return 2;
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_frame), NULL);
    WebKitUserScript* script = webkit_user_script_new(frames_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler(content, "mounted");
    g_signal_connect(content, "script-message-received::mounted", G_CALLBACK(on_mounted), NULL);
    script = webkit_user_script_new(mount_script, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_END, NULL, NULL);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Velmora");
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 720);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
