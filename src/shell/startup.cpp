/*
 * Opens a display for GTK, trying X11 first, and reports fatal start-up errors both on stderr and
 * in a modal dialog that blocks until closed.
 */
#include "shell/startup.hpp"

#include <cstdio>
#include <gtk/gtk.h>

namespace velmora::shell {

bool open_display(int& argc, char**& argv) {
    // "x11,*" tries X11 first and falls back to any other backend GDK has; it must be set before
    // GTK is initialised.
    gdk_set_allowed_backends("x11,*");
    return gtk_init_check(&argc, &argv);
}

int report_startup_failure(const std::string& text) {
    std::fprintf(stderr, "error while setting up Velmora: %s\n", text.c_str());
    // Flushed so the text reaches stderr before the dialog blocks.
    std::fflush(stderr);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_CLOSE, "%s",
                                               "Velmora could not start");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), "Velmora could not start");
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return 1;
}

} // namespace velmora::shell
