// The file dialogs the page opens (the save dialog and the chooser behind a file input) belong to the launcher
// window: transient for it, centred on it and no larger, dark, titled with their action in the interface's language,
// starting in the player's pictures, offering only the accepted kind of file; and answered with Enter in their entry
// without a GTK critical.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <optional>

#include "gtk_support.hpp"

#include <gdk/gdkx.h> // last: Xlib's macros clash with names above

namespace velmora::test {
namespace {

constexpr std::string_view kIndex = R"(<!doctype html><html lang="en"><head><meta charset="UTF-8">
<script type="module" src="/assets/app.js"></script></head>
<body><input id="skin" type="file" accept="image/png,.png"></body></html>)";
constexpr std::string_view kScript = R"(
const input = document.getElementById("skin");
input.addEventListener("change", () => {
  window.chosen = input.files.length ? input.files[0].name : "";
  input.value = "";
});
window.ready = true;)";
const auto kAssets = page_assets(kIndex, kScript);

// GTK's criticals (and warnings) while a test runs.
std::vector<std::string>& gtk_complaints() {
    static std::vector<std::string> complaints;
    return complaints;
}
void record_complaint(const gchar* domain, GLogLevelFlags, const gchar* message, gpointer) {
    gtk_complaints().push_back(std::string(domain ? domain : "") + ": " + message);
}

class Dialogs : public ::testing::Test {
protected:
    static inline std::filesystem::path dir, pictures;
    static inline PageWindow page;

    static void SetUpTestSuite() {
        // The player's pictures folder, named the way the desktop names it; read once, before GTK starts.
        dir = fresh_dir("dialogs");
        pictures = dir / "Bilder";
        std::filesystem::create_directories(pictures);
        std::filesystem::create_directories(dir / "config");
        std::ofstream(dir / "config" / "user-dirs.dirs") << "XDG_PICTURES_DIR=\"" << pictures.string() << "\"\n";
        ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
        if (!display_ready())
            return;
        for (const char* domain : {"Gtk", "Gdk", "GLib-GObject"})
            g_log_set_handler(domain, GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING), record_complaint,
                              nullptr);
        open_page_window(page, dir, kAssets);
        ASSERT_FALSE(HasFatalFailure());
        // On screen, where the player meets it.
        ASSERT_TRUE(page.shell->show());
        ASSERT_TRUE(pump_until([] { return page.shell->revealed(); }));
    }
    static void TearDownTestSuite() { page.close(); }
    void SetUp() override {
        VELMORA_REQUIRE_DISPLAY();
        gtk_complaints().clear();
    }
};

GtkFileChooserDialog* shown_dialog() {
    GtkFileChooserDialog* found = nullptr;
    pump_until([&] { return (found = mapped_file_chooser()) != nullptr; });
    return found;
}

bool dialog_gone() {
    return mapped_file_chooser() == nullptr;
}

// What the window manager reads: WM_TRANSIENT_FOR and the UTF-8 title.
std::optional<unsigned long> transient_for(GdkWindow* window) {
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(window, gdk_atom_intern_static_string("WM_TRANSIENT_FOR"),
                          gdk_atom_intern_static_string("WINDOW"), 0, 1, FALSE, &type, &format, &length, &data))
        return std::nullopt;
    std::optional<unsigned long> id;
    if (format == 32 && length >= static_cast<gint>(sizeof(long)))
        id = static_cast<unsigned long>(*reinterpret_cast<const long*>(data));
    g_free(data);
    return id;
}
std::string net_wm_name(GdkWindow* window) {
    GdkAtom type = GDK_NONE;
    gint format = 0, length = 0;
    guchar* data = nullptr;
    if (!gdk_property_get(window, gdk_atom_intern_static_string("_NET_WM_NAME"),
                          gdk_atom_intern_static_string("UTF8_STRING"), 0, 1024, FALSE, &type, &format, &length, &data))
        return {};
    std::string name(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
    g_free(data);
    return name;
}

// The mean brightness (0-255) of what the dialog has painted.
double brightness(GtkWidget* dialog) {
    GdkWindow* gdk = gtk_widget_get_window(dialog);
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(gdk, 0, 0, gdk_window_get_width(gdk), gdk_window_get_height(gdk));
    if (!shot)
        return 255;
    const guchar* pixels = gdk_pixbuf_read_pixels(shot);
    const int channels = gdk_pixbuf_get_n_channels(shot), stride = gdk_pixbuf_get_rowstride(shot);
    double sum = 0;
    long count = 0;
    for (int y = 0; y < gdk_pixbuf_get_height(shot); y += 4)
        for (int x = 0; x < gdk_pixbuf_get_width(shot); x += 4, ++count) {
            const guchar* p = pixels + y * stride + x * channels;
            sum += (p[0] + p[1] + p[2]) / 3.0;
        }
    g_object_unref(shot);
    return count ? sum / static_cast<double>(count) : 255;
}

// A key press and release as the display delivers them to a window (through GTK's own event dispatch, whatever
// window has the X focus).
void press_key(GtkWidget* toplevel, guint keyval, GdkModifierType state = GdkModifierType(0)) {
    GdkWindow* gdk = gtk_widget_get_window(toplevel);
    GdkDisplay* display = gdk_window_get_display(gdk);
    GdkKeymapKey* keys = nullptr;
    gint count = 0;
    gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), keyval, &keys, &count);
    for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
        GdkEvent* event = gdk_event_new(type);
        event->key.window = GDK_WINDOW(g_object_ref(gdk));
        event->key.keyval = keyval;
        event->key.state = state;
        event->key.time = GDK_CURRENT_TIME;
        event->key.hardware_keycode = count > 0 ? static_cast<guint16>(keys[0].keycode) : 0;
        gdk_event_set_device(event, gdk_seat_get_keyboard(gdk_display_get_default_seat(display)));
        gtk_main_do_event(event);
        gdk_event_free(event);
    }
    g_free(keys);
}

// Types into the dialog's focused entry (for the open dialog, the location entry Ctrl+L brings) and presses Enter
// there, as the player does.
void enter_in_entry(GtkWidget* dialog, const std::string& text, bool open_location) {
    if (open_location)
        press_key(dialog, GDK_KEY_l, GDK_CONTROL_MASK);
    GtkWidget* focus = nullptr;
    ASSERT_TRUE(pump_until([&] {
        focus = gtk_window_get_focus(GTK_WINDOW(dialog));
        return focus && GTK_IS_ENTRY(focus) && gtk_widget_get_mapped(focus);
    })) << "no entry has the focus";
    gtk_entry_set_text(GTK_ENTRY(focus), text.c_str());
    gtk_editable_set_position(GTK_EDITABLE(focus), -1);
    press_key(dialog, GDK_KEY_Return);
}

struct Case {
    const char* name;
    bool save;
    const char* language;
    const char* title;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class DialogCases : public Dialogs, public ::testing::WithParamInterface<Case> {};

TEST_P(DialogCases, BelongToTheLauncherWindowAndCloseCleanlyOnEnter) {
    const Case c = GetParam();
    ASSERT_TRUE(
        run_js(page.shell->web_view(), std::string("document.documentElement.lang = '") + c.language +
                                           "'; window.chosen = undefined; window.outcome = undefined; return null"));
    std::ofstream(pictures / "skin.png") << "\x89PNG\r\n\x1a\n";
    if (c.save)
        ASSERT_TRUE(run_js(page.shell->web_view(),
                           R"(window.__VELMORA_IPC__.invoke("plugin:dialog|save", {options: {defaultPath: "shot.png",
                              filters: [{name: "Image", extensions: ["png"]}]}}).then((v) => { window.outcome = v; });
                              return null)"));
    else
        ASSERT_TRUE(run_js(page.shell->web_view(), "document.getElementById('skin').click(); return null"));

    GtkFileChooserDialog* found = shown_dialog();
    ASSERT_NE(found, nullptr) << "no file dialog appeared";
    GtkWidget* dialog = GTK_WIDGET(found);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(found);

    // The launcher's own: transient for its window, as GTK and as the window manager see it.
    EXPECT_EQ(gtk_window_get_transient_for(GTK_WINDOW(dialog)), page.shell->gtk_window());
    EXPECT_TRUE(gtk_window_get_modal(GTK_WINDOW(dialog)));
    GdkWindow* main_gdk = gtk_widget_get_window(GTK_WIDGET(page.shell->gtk_window()));
    GdkWindow* dialog_gdk = gtk_widget_get_window(dialog);
    EXPECT_EQ(transient_for(dialog_gdk), std::optional<unsigned long>(gdk_x11_window_get_xid(main_gdk)));
    EXPECT_EQ(net_wm_name(dialog_gdk), c.title);

    // Within the launcher window and centred on it.
    int mx, my, mw, mh, dx, dy, dw, dh;
    gdk_window_get_origin(main_gdk, &mx, &my);
    mw = gdk_window_get_width(main_gdk), mh = gdk_window_get_height(main_gdk);
    ASSERT_TRUE(pump_until([&] {
        gdk_window_get_origin(dialog_gdk, &dx, &dy);
        dw = gdk_window_get_width(dialog_gdk), dh = gdk_window_get_height(dialog_gdk);
        return dw <= mw && dh <= mh && std::abs((dx + dw / 2) - (mx + mw / 2)) <= 2 &&
               std::abs((dy + dh / 2) - (my + mh / 2)) <= 2;
    })) << "dialog "
        << dw << "x" << dh << "+" << dx << "+" << dy << " in window " << mw << "x" << mh << "+" << mx << "+" << my;

    // Dark, like the launcher.
    double light = 255;
    EXPECT_TRUE(pump_until([&] { return (light = brightness(dialog)) < 90; })) << "mean brightness " << light;

    // Starts in the player's pictures.
    ASSERT_TRUE(pump_until([&] {
        platform::GCharPtr folder(gtk_file_chooser_get_current_folder(chooser));
        return folder && pictures == folder.get();
    })) << "the dialog never showed the pictures folder";

    // Offers the accepted kind of file only.
    GtkFileFilter* filter = gtk_file_chooser_get_filter(chooser);
    ASSERT_NE(filter, nullptr);
    auto passes = [&](const char* name, const char* type) {
        GtkFileFilterInfo info{};
        info.contains = GtkFileFilterFlags(GTK_FILE_FILTER_DISPLAY_NAME | GTK_FILE_FILTER_MIME_TYPE);
        info.display_name = name;
        info.mime_type = type;
        return static_cast<bool>(gtk_file_filter_filter(filter, &info));
    };
    EXPECT_TRUE(passes("skin.png", "image/png"));
    EXPECT_FALSE(passes("notes.txt", "text/plain"));
    EXPECT_FALSE(passes("photo.jpg", "image/jpeg"));

    // Enter in the entry answers the page; the dialog goes away without a GTK complaint.
    if (c.save) {
        enter_in_entry(dialog, "copy.png", false);
        ASSERT_TRUE(pump_until([] {
            auto outcome = run_js(page.shell->web_view(), "return window.outcome ?? null");
            return outcome && !outcome->is_null();
        }));
        EXPECT_EQ(*run_js(page.shell->web_view(), "return window.outcome"), (pictures / "copy.png").string());
    } else {
        enter_in_entry(dialog, (pictures / "skin.png").string(), true);
        ASSERT_TRUE(pump_until([] {
            auto chosen = run_js(page.shell->web_view(), "return window.chosen ?? null");
            return chosen && !chosen->is_null();
        }));
        EXPECT_EQ(*run_js(page.shell->web_view(), "return window.chosen"), "skin.png");
    }
    ASSERT_TRUE(pump_until(dialog_gone));
    EXPECT_TRUE(gtk_complaints().empty()) << gtk_complaints().front();
}

// Escape (like the window manager's close) ends a dialog through a delete event, after which GTK would destroy it at
// once: a chooser still loading its folder then has that work, and what its unmapping queued, run on destroyed
// widgets ("gtk_tree_view_get_selection" criticals, on a busy machine). The launcher keeps it hidden instead, as after
// any other answer, and destroys it when the next dialog closes.
TEST_F(Dialogs, DialogsClosedWithEscapeOneAfterAnotherLeaveNoComplaint) {
    ASSERT_TRUE(run_js(page.shell->web_view(), "document.documentElement.lang = 'en'; return null"));
    // Each round's dialog, as a weak pointer: null once destroyed.
    std::array<GtkWidget*, 3> dialogs{};
    for (std::size_t round = 0; round < dialogs.size(); ++round) {
        ASSERT_TRUE(run_js(page.shell->web_view(),
                           R"(window.outcome = "open"; window.__VELMORA_IPC__.invoke("plugin:dialog|save",
                              {options: {defaultPath: "shot.png"}}).then((v) => { window.outcome = v; }); return null)"));
        GtkFileChooserDialog* found = shown_dialog();
        ASSERT_NE(found, nullptr) << "no file dialog appeared in round " << round;
        dialogs[round] = GTK_WIDGET(found);
        g_object_add_weak_pointer(G_OBJECT(found), reinterpret_cast<gpointer*>(&dialogs[round]));
        press_key(GTK_WIDGET(found), GDK_KEY_Escape);
        // Cancelled: the page hears null.
        ASSERT_TRUE(pump_until([] {
            auto outcome = run_js(page.shell->web_view(), "return window.outcome");
            return outcome && outcome->is_null();
        })) << "round "
            << round;
        ASSERT_TRUE(pump_until(dialog_gone));
        EXPECT_NE(dialogs[round], nullptr) << "the dialog was destroyed as Escape closed it, round " << round;
        if (round > 0) {
            EXPECT_EQ(dialogs[round - 1], nullptr)
                << "the dialog closed before was kept past the next close, round " << round;
        }
    }
    for (auto*& dialog : dialogs)
        if (dialog)
            g_object_remove_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog));
    EXPECT_TRUE(gtk_complaints().empty()) << gtk_complaints().front();
}

INSTANTIATE_TEST_SUITE_P(Dialogs, DialogCases,
                         ::testing::Values(Case{"SaveEnglish", true, "en", "Save as…"},
                                           Case{"SaveRussian", true, "ru", "Сохранить как…"},
                                           Case{"OpenEnglish", false, "en", "Import skin"},
                                           Case{"OpenRussian", false, "ru", "Импортировать скин"}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

} // namespace
} // namespace velmora::test
