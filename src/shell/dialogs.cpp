// The file dialogs the page opens: the save dialog of "plugin:dialog|save" and the chooser behind the page's file
// inputs. Both belong to the launcher window: transient for it, centred on it, no larger than it, in its dark look,
// titled in the interface's language.
#include <algorithm>
#include <filesystem>
#include <gtk/gtk.h>
#include <memory>
#include <webkit2/webkit2.h>

#include "core/text.hpp"
#include "platform/glib_ptr.hpp"
#include "shell/shell.hpp"

namespace velmora::shell {

namespace {

struct Title {
    const char* english;
    const char* russian;
};
constexpr Title kSaveTitle{"Save as…", "Сохранить как…"};
// The page's one file input is the wardrobe's skin import.
constexpr Title kOpenTitle{"Import skin", "Импортировать скин"};

// Russian when the interface speaks Russian, else English, like the interface's own inline texts.
const char* title_in(const Title& title, const std::string& language) {
    return language == "ru" || language.starts_with("ru-") ? title.russian : title.english;
}

std::string string_arg(const json::Value& args, std::string_view key) {
    const auto* value = json::find(args, key);
    return value && value->is_string() ? value->get<std::string>() : std::string();
}

// Where a dialog starts when the page names no folder: the player's pictures, else home (never the folder the
// launcher happened to be started from).
std::filesystem::path default_folder() {
    if (const gchar* pictures = g_get_user_special_dir(G_USER_DIRECTORY_PICTURES)) {
        std::error_code error;
        if (std::filesystem::is_directory(pictures, error))
            return pictures;
    }
    return g_get_home_dir();
}

// A file dialog of the launcher window. GTK's own button texts keep their translations.
GtkWidget* new_file_dialog(GtkWindow* parent, const char* title, GtkFileChooserAction action) {
    const char* accept = action == GTK_FILE_CHOOSER_ACTION_SAVE ? "_Save" : "_Open";
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title, parent, action, g_dgettext("gtk30", "_Cancel"), GTK_RESPONSE_CANCEL,
                                    g_dgettext("gtk30", accept), GTK_RESPONSE_ACCEPT, nullptr);
    GtkWindow* window = GTK_WINDOW(dialog);
    gtk_window_set_modal(window, TRUE);
    gtk_window_set_destroy_with_parent(window, TRUE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER_ON_PARENT);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    // A delete event (Escape, the window manager's close) answers the dialog with a delete response first; stopping it
    // here keeps GTK from destroying the dialog at once, so that it closes as every other answer does.
    g_signal_connect(dialog, "delete-event", G_CALLBACK(gtk_true), nullptr);
    return dialog;
}

// Within the launcher window, with a margin, and centred on it, whatever size the file chooser picks for itself when
// it is shown.
void show_within(GtkWidget* dialog, GtkWindow* parent) {
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(parent, &x, &y);
    gtk_window_get_size(parent, &width, &height);
    const int inner_width = std::clamp(width - 120, 480, 900), inner_height = std::clamp(height - 100, 360, 600);
    gtk_widget_show(dialog);
    gtk_window_resize(GTK_WINDOW(dialog), inner_width, inner_height);
    gtk_window_move(GTK_WINDOW(dialog), x + (width - inner_width) / 2, y + (height - inner_height) / 2);
}

// The response arrives from inside the dialog's own event handling (a click, Enter in its entry, Escape or the window
// manager's close), and the chooser may still be completing what was typed or loading its folder. Destroying it then
// hands the rest of that work, and what its unmapping queues, to unrealized widgets (GTK criticals), so the dialog is
// only hidden; it is destroyed when the next one closes, or with the window. GTK may destroy a hidden one first (the
// window going away): the weak pointer then forgets it.
struct ClosedDialog {
    GtkWidget* dialog;
};

void close_later(GtkWidget* dialog) {
    gtk_widget_hide(dialog);
    GtkWindow* parent = gtk_window_get_transient_for(GTK_WINDOW(dialog));
    if (!parent)
        return;
    auto* closed = new ClosedDialog{dialog};
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&closed->dialog));
    g_object_set_data_full(G_OBJECT(parent), "velmora-closed-dialog", closed, [](gpointer data) {
        std::unique_ptr<ClosedDialog> closed(static_cast<ClosedDialog*>(data));
        if (!closed->dialog)
            return;
        g_object_remove_weak_pointer(G_OBJECT(closed->dialog), reinterpret_cast<gpointer*>(&closed->dialog));
        gtk_widget_destroy(closed->dialog);
    });
}

} // namespace

void Shell::with_page_language(std::function<void(const std::string&)> then) {
    using Then = std::function<void(const std::string&)>;
    webkit_web_view_evaluate_javascript(
        view_, "document.documentElement.lang", -1, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* result, gpointer data) {
            std::unique_ptr<Then> then(static_cast<Then*>(data));
            std::string language;
            platform::GObjectPtr<JSCValue> value(
                webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
            if (value && jsc_value_is_string(value.get()))
                language = platform::GCharPtr(jsc_value_to_string(value.get())).get();
            // The window holds the view while the shell lives: a view without it means the shell has closed.
            if (gtk_widget_get_parent(GTK_WIDGET(view)))
                (*then)(text::ascii_lowercase(language));
        },
        new Then(std::move(then)));
}

void Shell::open_save_dialog(const json::Value& options, ipc::CallId call) {
    with_page_language([this, options, call](const std::string& language) {
        std::string title = string_arg(options, "title");
        GtkWidget* dialog =
            new_file_dialog(GTK_WINDOW(window_.get()), title.empty() ? title_in(kSaveTitle, language) : title.c_str(),
                            GTK_FILE_CHOOSER_ACTION_SAVE);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
        std::filesystem::path given(string_arg(options, "defaultPath"));
        std::filesystem::path folder =
            given.is_absolute() && given.has_parent_path() ? given.parent_path() : default_folder();
        gtk_file_chooser_set_current_folder(chooser, folder.c_str());
        if (given.has_filename())
            gtk_file_chooser_set_current_name(chooser, given.filename().c_str());
        if (const auto* filters = json::find(options, "filters"); filters && filters->is_array()) {
            for (const auto& entry : *filters) {
                const auto* extensions = json::find(entry, "extensions");
                if (!extensions || !extensions->is_array())
                    continue;
                GtkFileFilter* filter = gtk_file_filter_new();
                gtk_file_filter_set_name(filter, string_arg(entry, "name").c_str());
                for (const auto& ext : *extensions) {
                    if (!ext.is_string())
                        continue;
                    // Patterns are case-sensitive; offer both cases of the extension.
                    auto e = ext.get<std::string>();
                    gtk_file_filter_add_pattern(filter, ("*." + text::ascii_lowercase(e)).c_str());
                    gtk_file_filter_add_pattern(filter, ("*." + text::ascii_uppercase(e)).c_str());
                }
                gtk_file_chooser_add_filter(chooser, filter);
            }
        }
        struct Context {
            Shell* shell;
            ipc::CallId call;
        };
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                auto* context = static_cast<Context*>(data);
                json::Value answer = nullptr;
                if (response == GTK_RESPONSE_ACCEPT)
                    if (platform::GCharPtr file{gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))})
                        answer = std::string(file.get());
                context->shell->outbox_->post_reply(context->call, true, std::move(answer));
                g_signal_handlers_disconnect_by_data(dialog, data);
                close_later(GTK_WIDGET(dialog));
            }),
            new Context{this, call}, [](gpointer data, GClosure*) { delete static_cast<Context*>(data); },
            GConnectFlags(0));
        show_within(dialog, GTK_WINDOW(window_.get()));
    });
}

void Shell::run_file_chooser(WebKitFileChooserRequest* request) {
    platform::GObjectPtr<WebKitFileChooserRequest> held(WEBKIT_FILE_CHOOSER_REQUEST(g_object_ref(request)));
    with_page_language([this, held = std::make_shared<decltype(held)>(std::move(held))](const std::string& language) {
        WebKitFileChooserRequest* request = held->get();
        GtkWidget* dialog =
            new_file_dialog(GTK_WINDOW(window_.get()), title_in(kOpenTitle, language), GTK_FILE_CHOOSER_ACTION_OPEN);
        GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
        gtk_file_chooser_set_select_multiple(chooser, webkit_file_chooser_request_get_select_multiple(request));
        gtk_file_chooser_set_current_folder(chooser, default_folder().c_str());
        // Only the kinds of file the input accepts, under the system's name for them ("PNG image").
        if (const gchar* const* types = webkit_file_chooser_request_get_mime_types(request); types && *types) {
            GtkFileFilter* filter = gtk_file_filter_new();
            std::string name;
            for (const gchar* const* type = types; *type; ++type) {
                gtk_file_filter_add_mime_type(filter, *type);
                platform::GCharPtr description(g_content_type_get_description(*type));
                name += (name.empty() ? "" : ", ") + std::string(description ? description.get() : *type);
            }
            gtk_file_filter_set_name(filter, name.c_str());
            gtk_file_chooser_add_filter(chooser, filter);
        }
        // The request is answered exactly once: with the chosen files, or cancelled when the dialog goes any other
        // way (closed, or destroyed with the window).
        struct Context {
            platform::GObjectPtr<WebKitFileChooserRequest> request;
            ~Context() {
                if (request)
                    webkit_file_chooser_request_cancel(request.get());
            }
        };
        g_signal_connect_data(
            dialog, "response", G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
                auto* context = static_cast<Context*>(data);
                if (response == GTK_RESPONSE_ACCEPT) {
                    std::vector<platform::GCharPtr> files;
                    GSList* chosen = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(dialog));
                    for (GSList* file = chosen; file; file = file->next)
                        files.emplace_back(static_cast<gchar*>(file->data));
                    g_slist_free(chosen);
                    std::vector<const gchar*> names;
                    for (const auto& file : files)
                        names.push_back(file.get());
                    names.push_back(nullptr);
                    if (!files.empty()) {
                        webkit_file_chooser_request_select_files(context->request.get(), names.data());
                        context->request.reset();
                    }
                }
                g_signal_handlers_disconnect_by_data(dialog, data);
                close_later(GTK_WIDGET(dialog));
            }),
            new Context{platform::GObjectPtr<WebKitFileChooserRequest>(held->release())},
            [](gpointer data, GClosure*) { delete static_cast<Context*>(data); }, GConnectFlags(0));
        show_within(dialog, GTK_WINDOW(window_.get()));
    });
}

} // namespace velmora::shell
