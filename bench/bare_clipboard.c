/* The reference the launcher's copy of a screenshot is measured against: a bare GTK 3 window with a WebKit2 4.1 web
 * view and a page (served by the benchmark) that does what the launcher's page does, without the launcher around it.
 *   - It asks its script message handler "bench" for a reply; this program answers with the text of the file given
 *     as the second argument, the way the launcher's shell answers a command (a JSC string from the UTF-8 text);
 *     for comparison it also hands the same text over as the argument of a function call, the way events travel.
 *   - It parses that text and turns the data address inside into a Blob, timing each step with performance.now().
 *   - On a press of the key "c" it writes the Blob as one clipboard item of its type.
 * The page sends its figures as one JSON text, printed as "figures <json>"; "copy <json>" reports each write's end.
 * Usage: bare_clipboard <url> <reply text file> */
#include <gtk/gtk.h>
#include <stdio.h>
#include <webkit2/webkit2.h>

static gchar* reply_text = NULL;
static WebKitWebView* web_view = NULL;

static gboolean on_bench(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                         gpointer data) {
    (void)manager;
    (void)data;
    gchar* what = jsc_value_to_string(value);
    if (g_strcmp0(what, "event") == 0) {
        /* The other way to the page: a function call with the text as its argument, as events travel. */
        GVariantDict arguments;
        g_variant_dict_init(&arguments, NULL);
        g_variant_dict_insert(&arguments, "payload", "s", reply_text);
        webkit_web_view_call_async_javascript_function(web_view, "window.benchDeliver(payload);", -1,
                                                       g_variant_dict_end(&arguments), NULL, NULL, NULL, NULL, NULL);
        JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
    } else if (g_strcmp0(what, "reply") == 0) {
        JSCValue* answer = jsc_value_new_string(jsc_value_get_context(value), reply_text);
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
    } else {
        printf("%s\n", what);
        fflush(stdout);
        JSCValue* answer = jsc_value_new_null(jsc_value_get_context(value));
        webkit_script_message_reply_return_value(reply, answer);
        g_object_unref(answer);
    }
    g_free(what);
    return TRUE;
}

static gboolean allow_clipboard(WebKitWebView* view, WebKitPermissionRequest* request, gpointer data) {
    (void)view;
    (void)data;
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    if (argc < 3) {
        g_printerr("usage: bare_clipboard <url> <reply text file>\n");
        return 2;
    }
    GError* error = NULL;
    if (!g_file_get_contents(argv[2], &reply_text, NULL, &error)) {
        g_printerr("bare_clipboard: %s\n", error->message);
        return 1;
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "bench", NULL);
    g_signal_connect(content, "script-message-with-reply-received::bench", G_CALLBACK(on_bench), NULL);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Velmora bare");
    gtk_window_set_default_size(GTK_WINDOW(window), 1180, 720);
    gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    GtkWidget* view = webkit_web_view_new_with_user_content_manager(content);
    webkit_settings_set_javascript_can_access_clipboard(webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)), TRUE);
    g_signal_connect(view, "permission-request", G_CALLBACK(allow_clipboard), NULL);
    web_view = WEBKIT_WEB_VIEW(view);
    gtk_container_add(GTK_CONTAINER(window), view);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
    gtk_widget_show_all(window);
    gtk_main();
    g_free(reply_text);
    return 0;
}
