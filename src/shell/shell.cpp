#include "shell/shell.hpp"

#include <algorithm>
#include <gtk/gtk.h>
#include <mutex>
#include <random>
#include <span>
#include <utility>
#include <webkit2/webkit2.h>

#include <fmt/format.h>

#include "config/log.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/opener.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_script.hpp"
#include "shell/frame_colour.hpp"
#include "shell/site_trust.hpp"
#include "shell/x11_window.hpp"

namespace velmora::shell {

namespace {

constexpr std::string_view kTarget = "velmora_lib::shell";
constexpr int kOutOfSight = -20000;
// Game lines reach the page in batches of about this much text, the next one once the page has handled the last.
constexpr std::size_t kLineBatchBytes = 256 << 10;

std::string random_token() {
    std::random_device device;
    std::string token;
    for (int i = 0; i < 4; ++i)
        token += fmt::format("{:08x}", device());
    return token;
}

// The system's languages in the web's form ("ru-RU", "ru"), without the C locale and encodings.
std::vector<std::string> preferred_languages() {
    std::vector<std::string> out;
    for (const gchar* const* name = g_get_language_names(); *name; ++name) {
        std::string value(*name);
        if (value == "C" || value == "POSIX" || value.find_first_of(".@") != std::string::npos)
            continue;
        for (auto& c : value)
            if (c == '_')
                c = '-';
        out.push_back(value);
    }
    return out;
}

void serve_asset(WebKitURISchemeRequest* request, gpointer user_data) {
    auto* options = static_cast<ShellOptions*>(user_data);
    AssetResponse answer;
    // Only the app's own host is served; anything else under the scheme is not found.
    if (is_app_origin(webkit_uri_scheme_request_get_uri(request)))
        answer = resolve_asset(options->assets, webkit_uri_scheme_request_get_path(request));
    else
        answer = resolve_asset({}, "/");
    platform::GObjectPtr<GInputStream> stream(
        g_memory_input_stream_new_from_data(answer.body.data(), static_cast<gssize>(answer.body.size()), nullptr));
    platform::GObjectPtr<WebKitURISchemeResponse> response(
        webkit_uri_scheme_response_new(stream.get(), static_cast<gint64>(answer.body.size())));
    webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(answer.status),
                                          answer.status == 200 ? "OK" : "Not Found");
    std::string mime(answer.mime_type);
    webkit_uri_scheme_response_set_content_type(response.get(), mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    std::string policy(options->config.security_policy);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
    soup_message_headers_append(headers, "Content-Type", mime.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void disable_feature(WebKitSettings* settings, std::string_view identifier) {
    platform::GOwned<WebKitFeatureList, webkit_feature_list_unref> features(webkit_settings_get_all_features());
    for (gsize i = 0; i < webkit_feature_list_get_length(features.get()); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(features.get(), i);
        if (identifier == webkit_feature_get_identifier(feature))
            webkit_settings_set_feature_enabled(settings, feature, FALSE);
    }
}

// The primary monitor's work area (the first monitor when none is marked primary), in the window's own units.
std::optional<GdkRectangle> work_area(GtkWidget* window) {
    GdkDisplay* display = gtk_widget_get_display(window);
    GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
    if (!monitor)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return std::nullopt;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    if (area.width <= 0 || area.height <= 0)
        return std::nullopt;
    return area;
}

void set_window_icon(GtkWindow* window, std::span<const EmbeddedAsset> assets) {
    auto icon = resolve_asset(assets, "/assets/textures/thornvale_icon.png");
    if (icon.status != 200)
        return;
    platform::GObjectPtr<GdkPixbufLoader> loader(gdk_pixbuf_loader_new());
    if (gdk_pixbuf_loader_write(loader.get(), icon.body.data(), icon.body.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader.get(), nullptr))
        gtk_window_set_icon(window, gdk_pixbuf_loader_get_pixbuf(loader.get()));
    else
        gdk_pixbuf_loader_close(loader.get(), nullptr);
}

void set_preferred_languages(WebKitWebContext* context) {
    auto languages = preferred_languages();
    std::vector<const gchar*> language_ptrs;
    for (const auto& l : languages)
        language_ptrs.push_back(l.c_str());
    language_ptrs.push_back(nullptr);
    if (!languages.empty())
        webkit_web_context_set_preferred_languages(context, language_ptrs.data());
}

GtkWidget* refuse_new_window(WebKitWebView*, WebKitNavigationAction*, gpointer) {
    return nullptr;
}

// Only the app's own page gets the clipboard (the interface copies images and text); nothing else is granted.
gboolean decide_permission(WebKitWebView* view, WebKitPermissionRequest* request, gpointer) {
    const gchar* page = webkit_web_view_get_uri(view);
    if (WEBKIT_IS_CLIPBOARD_PERMISSION_REQUEST(request) && page && is_app_origin(page))
        webkit_permission_request_allow(request);
    else
        webkit_permission_request_deny(request);
    return TRUE;
}

gboolean log_load_failure(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
    // A navigation the policy refused ends this way too; it was logged there.
    if (g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE))
        return FALSE;
    log::error(kTarget, "page failed to load",
               {{"uri", std::string_view(uri)}, {"error", std::string_view(error->message)}});
    return FALSE;
}

void log_web_process_end(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer) {
    log::error(kTarget, "web process ended", {{"reason", static_cast<int>(reason)}});
}

} // namespace

struct Shell::WakeTarget {
    std::recursive_mutex mutex;
    Shell* shell = nullptr;

    // Replies and events are drained on the main thread by an idle source attached to the main context (what
    // g_main_context_invoke does from another thread, but also deferred when the main thread itself posts): a drain
    // never runs inside post(), and the queue keeps the send order of replies and events alike.
    static void schedule_drain(const std::shared_ptr<WakeTarget>& target) {
        platform::GOwned<GSource, g_source_unref> source(g_idle_source_new());
        g_source_set_priority(source.get(), G_PRIORITY_DEFAULT);
        g_source_set_callback(source.get(), run_drain, new std::shared_ptr<WakeTarget>(target), forget);
        g_source_attach(source.get(), g_main_context_default());
    }
    static gboolean run_drain(gpointer data) {
        auto& target = *static_cast<std::shared_ptr<WakeTarget>*>(data);
        std::lock_guard lock(target->mutex);
        if (target->shell)
            target->shell->drain();
        return G_SOURCE_REMOVE;
    }
    static void forget(gpointer data) { delete static_cast<std::shared_ptr<WakeTarget>*>(data); }
};

// A batch of events that carries game lines or the game's exit, until the page's call has returned.
struct Shell::BatchDone {
    std::shared_ptr<WakeTarget> target;
    std::size_t lines = 0;
    bool exit = false;

    static void finished(GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<BatchDone> self(static_cast<BatchDone*>(data));
        // Whatever the outcome (a page that went away, a web process that ended), the batch is over.
        GError* error = nullptr;
        if (JSCValue* value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error))
            g_object_unref(value);
        if (error)
            g_error_free(error);
        std::lock_guard lock(self->target->mutex);
        if (Shell* shell = self->target->shell)
            shell->batch_handled(self->lines, self->exit);
    }
};

// `data` is the shell.
struct Shell::Signals {
    static gboolean delete_event(GtkWidget*, GdkEvent*, gpointer data) {
        static_cast<Shell*>(data)->request_exit();
        return TRUE;
    }

    static gboolean script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                   gpointer data) {
        static_cast<Shell*>(data)->on_message(value, reply);
        return TRUE;
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer data) {
        auto* self = static_cast<Shell*>(data);
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        auto* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        std::string uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && !self->allowed_once_.empty() &&
            uri == self->allowed_once_) {
            self->allowed_once_.clear();
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        auto verdict = decide_navigation(uri, webkit_navigation_action_is_user_gesture(action));
        // New windows are never opened; an address the user clicked goes to the browser instead.
        if (verdict == NavigationDecision::Allow && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        if (verdict == NavigationDecision::OpenOutside) {
            if (auto opened = self->options_.opener->open(uri); !opened)
                log::warn(kTarget, "could not open address", {{"error", opened.error().display()}});
        } else if (verdict == NavigationDecision::Refuse) {
            log::warn(kTarget, "navigation refused", {{"uri", uri}});
        }
        return TRUE;
    }

    static void load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
        // The interface writes the clipboard after an answer of the back end, when the click that asked for it no
        // longer counts as a user gesture: the app's own page may write it anyway.
        if (event == WEBKIT_LOAD_COMMITTED) {
            const gchar* page = webkit_web_view_get_uri(view);
            webkit_settings_set_javascript_can_access_clipboard(webkit_web_view_get_settings(view),
                                                                page && is_app_origin(page));
        }
        if (event == WEBKIT_LOAD_FINISHED)
            static_cast<Shell*>(data)->arm_reveal_fallback();
    }

    static gboolean run_file_chooser(WebKitWebView*, WebKitFileChooserRequest* request, gpointer data) {
        static_cast<Shell*>(data)->run_file_chooser(request);
        return TRUE;
    }

    static gboolean button_press(GtkWidget*, GdkEventButton* event, gpointer data) {
        return static_cast<gboolean>(static_cast<Shell*>(data)->on_button_press(event));
    }

    static gboolean button_release(GtkWidget*, GdkEventButton* event, gpointer data) {
        static_cast<Shell*>(data)->on_button_release(event);
        return FALSE;
    }

    static gboolean motion(GtkWidget*, GdkEventMotion* event, gpointer data) {
        return static_cast<gboolean>(static_cast<Shell*>(data)->on_motion(event));
    }
};

void Shell::ReplyUnref::operator()(WebKitScriptMessageReply* reply) const {
    webkit_script_message_reply_unref(reply);
}

Shell::Shell(ShellOptions options) : options_(std::move(options)), token_(random_token()) {}

Result<std::unique_ptr<Shell>> Shell::create(ShellOptions options) {
    std::unique_ptr<Shell> shell(new Shell(std::move(options)));
    VELMORA_TRY_VOID(shell->build());
    return shell;
}

Status Shell::build() {
    loop_.reset(g_main_loop_new(nullptr, FALSE));
    start_outbox();
    build_window();
    build_context();
    VELMORA_TRY_VOID(build_view());
    connect_signals();
    start_site_trust();
    map_out_of_sight();
    return {};
}

void Shell::start_outbox() {
    wake_target_ = std::make_shared<WakeTarget>();
    wake_target_->shell = this;
    outbox_ = std::make_unique<ipc::QueueOutbox>([target = wake_target_] { WakeTarget::schedule_drain(target); },
                                                 options_.line_bound);
}

void Shell::build_window() {
    const auto& win = options_.config.window;
    // The launcher's own GTK windows (its file dialogs) follow the page's dark look.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    // GTK owns a toplevel; the shell keeps its own reference until the window is destroyed.
    window_.reset(GTK_WIDGET(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL))));
    GtkWindow* window = GTK_WINDOW(window_.get());
    gtk_window_set_title(window, std::string(win.title).c_str());
    gtk_window_set_decorated(window, win.decorations);
    gtk_window_set_resizable(window, win.resizable);
    // The first size never exceeds the monitor's work area (a scaled or small screen); the minimum gives way with it.
    int width = win.width, height = win.height, min_width = win.min_width, min_height = win.min_height;
    if (auto area = work_area(window_.get())) {
        width = std::min(width, area->width);
        height = std::min(height, area->height);
        min_width = std::min(min_width, width);
        min_height = std::min(min_height, height);
    }
    gtk_window_set_default_size(window, width, height);
    GdkGeometry hints{};
    hints.min_width = min_width;
    hints.min_height = min_height;
    // The position is the application's own (centred): window managers keep it instead of placing the window.
    gtk_window_set_geometry_hints(window, nullptr, &hints,
                                  static_cast<GdkWindowHints>(GDK_HINT_MIN_SIZE | GDK_HINT_USER_POS));
    platform::GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
    gtk_css_provider_load_from_data(css.get(), kFrameColourCss, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window_.get()), GTK_STYLE_PROVIDER(css.get()),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    if (win.transparent) {
        GdkScreen* screen = gtk_widget_get_screen(window_.get());
        if (GdkVisual* visual = gdk_screen_get_rgba_visual(screen); visual && gdk_screen_is_composited(screen)) {
            gtk_widget_set_visual(window_.get(), visual);
            gtk_widget_set_app_paintable(window_.get(), TRUE);
        }
    }
    set_window_icon(window, options_.assets);
}

void Shell::build_context() {
    // A persistent data store under the local folder keeps the interface's stored language across restarts.
    platform::GObjectPtr<WebKitWebsiteDataManager> data(webkit_website_data_manager_new(
        "base-data-directory", options_.data_dir.c_str(), "base-cache-directory", options_.cache_dir.c_str(), nullptr));
    context_.reset(webkit_web_context_new_with_website_data_manager(data.get()));
    webkit_web_context_set_cache_model(context_.get(), WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    std::string scheme(kAppScheme);
    webkit_web_context_register_uri_scheme(context_.get(), scheme.c_str(), serve_asset, &options_, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_.get());
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
    set_preferred_languages(context_.get());
}

// The bridge (its message handler and the script injected into the top frame), the settings and the web view in
// the window.
Status Shell::build_view() {
    content_.reset(webkit_user_content_manager_new());
    std::string handler(kMessageHandlerName);
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(content_.get(), handler.c_str(),
                                                                                nullptr))
        return fail(LauncherError::other("the page bridge could not be registered"));
    std::string source = bridge_script(token_, options_.config.page_config);
    platform::GOwned<WebKitUserScript, webkit_user_script_unref> script(
        webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr));
    webkit_user_content_manager_add_script(content_.get(), script.get());

    platform::GObjectPtr<WebKitSettings> settings(webkit_settings_new());
    webkit_settings_set_enable_developer_extras(settings.get(), options_.dev_extras);
    webkit_settings_set_javascript_can_open_windows_automatically(settings.get(), FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings.get(), FALSE);
    if (options_.dev_extras)
        webkit_settings_set_enable_write_console_messages_to_stdout(settings.get(), TRUE);
    // WebKitGTK 2.50 ends the whole process with SIGSEGV when a view transition asks for compositing in a web view
    // that runs without it (WEBKIT_DISABLE_COMPOSITING_MODE, WEBKIT_DISABLE_DMABUF_RENDERER, drivers without DMA-BUF),
    // and the shell cannot tell beforehand which one it got: without the feature the page switches with its CSS motion.
    disable_feature(settings.get(), "ViewTransitions");
    if (!options_.composite_layers)
        webkit_settings_set_hardware_acceleration_policy(settings.get(), WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    // A floating reference: the window sinks it and owns the view from here on.
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_.get(), "user-content-manager",
                                         content_.get(), "settings", settings.get(), nullptr));
    webkit_web_view_set_background_color(view_, &kFrameColour);
    gtk_widget_add_events(GTK_WIDGET(view_), GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
    gtk_container_add(GTK_CONTAINER(window_.get()), GTK_WIDGET(view_));
    return {};
}

void Shell::connect_signals() {
    g_signal_connect(window_.get(), "delete-event", G_CALLBACK(Signals::delete_event), this);
    std::string message = "script-message-with-reply-received::" + std::string(kMessageHandlerName);
    g_signal_connect(content_.get(), message.c_str(), G_CALLBACK(Signals::script_message), this);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(Signals::decide_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(refuse_new_window), nullptr);
    g_signal_connect(view_, "run-file-chooser", G_CALLBACK(Signals::run_file_chooser), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(decide_permission), nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(Signals::load_changed), this);
    g_signal_connect(view_, "load-failed", G_CALLBACK(log_load_failure), nullptr);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(log_web_process_end), nullptr);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(Signals::button_press), this);
    g_signal_connect(view_, "button-release-event", G_CALLBACK(Signals::button_release), this);
    g_signal_connect(view_, "motion-notify-event", G_CALLBACK(Signals::motion), this);
    // The page paints its own tooltips from the title texts. GTK's tooltip windows came up as empty black boxes
    // before their first paint (and could outlive the pointer), so the view never asks for one.
    g_signal_connect(view_, "query-tooltip",
                     G_CALLBACK(+[](GtkWidget* widget, gint, gint, gboolean, GtkTooltip*, gpointer) -> gboolean {
                         g_signal_stop_emission_by_name(widget, "query-tooltip");
                         return FALSE;
                     }),
                     nullptr);
}

void Shell::start_site_trust() {
    const auto& config = options_.config;
    if (!config.ca_file)
        return;
    site_trust_pending_ = true;
    auto done = [target = wake_target_](Status outcome) {
        std::lock_guard lock(target->mutex);
        Shell* self = target->shell;
        if (!self)
            return;
        if (outcome)
            log::info(kTarget, "the web view trusts the site's certificate", {});
        else
            log::warn(kTarget, "the site's certificate is not trusted by the web view",
                      {{"error", outcome.error().display()}});
        self->site_trust_pending_ = false;
        if (std::exchange(self->entry_waiting_, false))
            self->load_entry();
    };
    trust_site_certificate(context_.get(), *config.ca_file, config.site_base_url, std::move(done));
}

Shell::~Shell() {
    {
        std::lock_guard lock(wake_target_->mutex);
        wake_target_->shell = nullptr;
    }
    close_view();
}

void Shell::close_view() {
    if (fallback_source_) {
        g_source_remove(fallback_source_);
        fallback_source_ = 0;
    }
    if (first_frame_watch_) {
        g_source_remove(first_frame_watch_);
        first_frame_watch_ = 0;
    }
    stop_waiting_for_frame();
    drop_first_frame();
    pending_.clear();
    if (window_) {
        gtk_widget_destroy(window_.get());
        window_.reset();
        view_ = nullptr;
    }
    content_.reset();
    context_.reset();
}

void Shell::shut_down() {
    close_view();
    gint64 until = g_get_monotonic_time() + 300 * G_TIME_SPAN_MILLISECOND;
    while (g_get_monotonic_time() < until)
        if (!g_main_context_iteration(nullptr, FALSE))
            g_usleep(5000);
}

GtkWindow* Shell::gtk_window() const {
    return GTK_WINDOW(window_.get());
}

void Shell::load_entry() {
    if (site_trust_pending_) {
        entry_waiting_ = true;
        return;
    }
    std::string entry(kEntryUrl);
    webkit_web_view_load_uri(view_, entry.c_str());
}

int Shell::run() {
    g_main_loop_run(loop_.get());
    return exit_code_;
}

// A page in a window that was never mapped gets no animation frames and paints nothing, and the interface shows the
// window only after two painted frames. So the window is mapped at once, but far off-screen and as an override-redirect
// window: no window manager sees it (one would pull it back on screen), no compositor shows it, and WebKit treats the
// page as visible, so it runs and paints at full rate until the page asks for the window.
void Shell::map_out_of_sight() {
    gtk_widget_realize(window_.get());
    GdkWindow* gdk = gtk_widget_get_window(window_.get());
    gdk_window_set_override_redirect(gdk, TRUE);
    keeping_contents_ = x11_keep_contents(gdk);
    gtk_window_move(GTK_WINDOW(window_.get()), kOutOfSight, kOutOfSight);
    gtk_widget_show_all(window_.get());
}

void Shell::centre() {
    auto area = work_area(window_.get());
    if (!area)
        return;
    int width = 0, height = 0;
    gtk_window_get_size(GTK_WINDOW(window_.get()), &width, &height);
    // The top-left corner stays on the work area, where the page's title bar and window buttons are.
    int x = area->x + std::max(0, (area->width - width) / 2), y = area->y + std::max(0, (area->height - height) / 2);
    gtk_window_move(GTK_WINDOW(window_.get()), x, y);
    if (GdkWindow* gdk = gtk_widget_get_window(window_.get()))
        gdk_window_move(gdk, x, y);
}

void Shell::arm_reveal_fallback() {
    if (revealed_ || fallback_source_ || options_.reveal_fallback_ms == 0)
        return;
    fallback_source_ = g_timeout_add(
        options_.reveal_fallback_ms,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<Shell*>(data);
            self->fallback_source_ = 0;
            if (!self->revealed_) {
                log::warn(kTarget, "the page did not show the window; showing it now",
                          {{"after_ms", self->options_.reveal_fallback_ms}});
                (void)self->show();
            }
            return G_SOURCE_REMOVE;
        },
        this);
}

// ---- the bridge ----

void Shell::reply_now(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const json::Value& value) {
    std::string text = reply_text(ok, value);
    platform::GObjectPtr<JSCValue> js(jsc_value_new_string(context, text.c_str()));
    webkit_script_message_reply_return_value(reply, js.get());
}

void Shell::on_message(JSCValue* value, WebKitScriptMessageReply* reply) {
    JSCContext* context = jsc_value_get_context(value);
    auto refuse = [&](std::string_view text) { reply_now(reply, context, false, json::Value(std::string(text))); };
    // Only the app's own page may call: the current main-frame document must be on the app's origin, and the message
    // must carry the token that only the bridge injected into the top frame knows.
    const gchar* page = webkit_web_view_get_uri(view_);
    if (!page || !is_app_origin(page)) {
        log::warn(kTarget, "call from a foreign page refused", {{"uri", page ? page : ""}});
        return refuse("calls are accepted only from the application's own page");
    }
    if (!jsc_value_is_string(value))
        return refuse("malformed call");
    auto parsed = json::parse_strict(platform::GCharPtr(jsc_value_to_string(value)).get());
    if (!parsed || !parsed->is_object())
        return refuse("malformed call");
    const auto* token = json::find(*parsed, "token");
    const auto* command = json::find(*parsed, "command");
    if (!token || !token->is_string() || token->get<std::string>() != token_)
        return refuse("calls are accepted only from the application's own page");
    if (!command || !command->is_string())
        return refuse("malformed call");
    json::Value args = json::Value::object();
    if (const auto* given = json::find(*parsed, "args"))
        args = *given;
    std::string name = command->get<std::string>();

    ipc::CallId call = next_call_++;
    // The page starts its brand reveal on this answer: it leaves only once the window is on screen.
    if (name == "window_show" && !revealed())
        show_call_ = call;
    pending_.emplace(call, Pending{.context = platform::GObjectPtr<JSCContext>(JSC_CONTEXT(g_object_ref(context))),
                                   .reply = decltype(Pending::reply)(webkit_script_message_reply_ref(reply))});

    if (auto plugin = parse_plugin_command(name)) {
        if (auto allowed = check_access(options_.config.window.label, *plugin); !allowed) {
            log::warn(kTarget, "shell command refused", {{"command", name}});
            outbox_->post_reply(call, false, json::Value(allowed.error().display()));
            return;
        }
        run_plugin(*plugin, args, call);
        return;
    }
    if (!dispatcher_) {
        outbox_->post_reply(call, false, json::Value("the launcher is still starting"));
        return;
    }
    if (!dispatcher_->invoke(name, args, call))
        outbox_->post_reply(call, false, json::Value(ipc::unknown_command_text(name)));
}

void Shell::drain() {
    const gchar* page = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    if (!page || !is_app_origin(page)) {
        // Nobody listens (the window is gone, or a foreign page is shown): events are dropped, answers still go.
        for (auto& message : outbox_->take_all())
            if (auto* reply = std::get_if<ipc::ReplyMessage>(&message); reply && view_)
                deliver_reply(*reply);
        return;
    }
    // While the page is busy with a batch of game lines, the next lines wait in the outbox (bounded there); answers
    // and other events go on.
    auto messages = lines_in_flight_ ? outbox_->take_urgent() : outbox_->take(kLineBatchBytes);
    EventBatch batch;
    for (auto& message : messages) {
        if (auto* reply = std::get_if<ipc::ReplyMessage>(&message)) {
            send_events(batch); // the events posted before the answer reach the page before it
            deliver_reply(*reply);
            continue;
        }
        const auto& event = std::get<ipc::EventMessage>(message);
        append_event(batch.text, event.name, event.payload);
        batch.lines += event.name == options_.line_bound.event;
        batch.exit = batch.exit || event.name == options_.line_bound.after_lines;
    }
    send_events(batch);
}

void Shell::deliver_reply(const ipc::ReplyMessage& reply) {
    if (reveal_pending_ && show_call_ == reply.call) {
        held_show_reply_ = reply;
        return;
    }
    auto it = pending_.find(reply.call);
    if (it == pending_.end())
        return;
    Pending pending = std::move(it->second);
    pending_.erase(it);
    reply_now(pending.reply.get(), pending.context.get(), reply.ok, reply.value);
}

void Shell::send_events(EventBatch& batch) {
    if (batch.text.empty())
        return;
    batch.text.push_back(']');
    // The batch travels as the call's argument, never as part of the script's source.
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert(&arguments, "events", "s", batch.text.c_str());
    static const std::string body = event_delivery_body();
    GAsyncReadyCallback done = nullptr;
    BatchDone* data = nullptr;
    if (batch.lines > 0 || batch.exit) {
        // The page has handled the batch when the call returns.
        lines_in_flight_ = lines_in_flight_ || batch.lines > 0;
        data = new BatchDone{wake_target_, batch.lines, batch.exit};
        done = BatchDone::finished;
    }
    // WebKit reads the floating argument without sinking it, so the batch (and its serialised copy) would never be
    // freed: we own it and let it go once the call has taken what it needs.
    platform::GOwned<GVariant, g_variant_unref> events(g_variant_ref_sink(g_variant_dict_end(&arguments)));
    webkit_web_view_call_async_javascript_function(view_, body.c_str(), -1, events.get(), nullptr, nullptr, nullptr,
                                                   done, data);
    batch = {};
}

void Shell::batch_handled(std::size_t lines, bool exit) {
    lines_delivered_ += lines;
    if (exit) {
        const std::uint64_t dropped = outbox_->dropped_lines();
        log::debug(kTarget, "the game's output reached the page",
                   {{"lines", lines_delivered_}, {"dropped", dropped - dropped_before_}});
        lines_delivered_ = 0;
        dropped_before_ = dropped;
    }
    if (lines > 0) {
        lines_in_flight_ = false;
        // From the main loop, never inside this callback (which may come while the view is being destroyed).
        WakeTarget::schedule_drain(wake_target_);
    }
}

} // namespace velmora::shell
