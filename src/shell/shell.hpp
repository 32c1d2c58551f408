#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/outbox.hpp"
#include "ipc/window_port.hpp"
#include "platform/glib_ptr.hpp"
#include "platform/opener.hpp"
#include "platform/taskbar.hpp"
#include "shell/acl.hpp"
#include "shell/app_config.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/policy.hpp"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkWindow GtkWindow;
typedef struct _WebKitWebView WebKitWebView;
typedef struct _WebKitWebContext WebKitWebContext;
typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _WebKitFileChooserRequest WebKitFileChooserRequest;
typedef struct _JSCContext JSCContext;
typedef struct _JSCValue JSCValue;
typedef struct _GdkEventButton GdkEventButton;
typedef struct _GdkEventMotion GdkEventMotion;

namespace velmora::shell {

struct ShellOptions {
    AppConfig config;
    // Persistent website data (local storage of the interface) and the web view's cache.
    std::filesystem::path data_dir;
    std::filesystem::path cache_dir;
    std::span<const EmbeddedAsset> assets = embedded_assets();
    // After the page finished loading, the window is shown anyway when the page has not asked for it by then, so a
    // page that fails to mount never leaves an invisible process. 0 turns this off.
    unsigned reveal_fallback_ms = 5000;
    // Whether the web view composites its layers through OpenGL (`choose_painting` answers it for this machine).
    bool composite_layers = true;
#ifdef VELMORA_DEV_EXTRAS
    bool dev_extras = true;
#else
    bool dev_extras = false;
#endif
    // Opens addresses outside (the browser, the mail program, the file manager). Called on the main thread, so it
    // does not wait for xdg-open's verdict (which can take as long as a browser it keeps in the foreground).
    std::shared_ptr<platform::Opener> opener = std::make_shared<platform::XdgOpener>(std::chrono::milliseconds(0));
    // How much of the game's output may wait for a page that does not keep up. The log panel keeps only its newest
    // 1,000 lines, so more than a thousand long lines' worth waiting is memory spent on lines it would drop, and time
    // the game's exit waits behind them.
    ipc::LineBound line_bound{.max_bytes = 4u << 20};
};

// The window "main" with its web view, the asset scheme, the page bridge and the shell's own services.
// Everything here runs on the main thread except Outbox::post, which any thread may call.
class Shell final : public ipc::WindowPort {
public:
    // GTK must be initialised. Creates the window hidden (mapped out of sight so the page runs and paints).
    static Result<std::unique_ptr<Shell>> create(ShellOptions options);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    // Where the back end's replies and events go; delivered to the page in post order on the main thread.
    ipc::Outbox& outbox() { return *outbox_; }
    // The application's commands; until set, the page's calls are refused.
    void set_dispatcher(ipc::Dispatcher* dispatcher) { dispatcher_ = dispatcher; }
    // Loads the entry document.
    void load_entry();
    // Runs the main loop until the application is asked to end; gives the exit code.
    int run();
    // Closes the window and its web view and gives the web processes a moment to store what the page saved (local
    // storage), before the process ends. Later replies and events are dropped; the outbox stays valid.
    void shut_down();

    // WindowPort
    Status show() override;
    Status set_focus() override;
    // Raises the window and gives it the focus (a later start on the same data folder asked for it); before the
    // window is shown, it comes forward when it is.
    void bring_to_front();
    Status minimize() override;
    Result<bool> is_maximized() override;
    Status maximize() override;
    Status unmaximize() override;
    void request_exit() override;
    Status set_progress(ipc::TaskbarProgressState state, std::uint64_t value) override;
    std::string material() const override { return "none"; }

    // For tests.
    GtkWindow* gtk_window() const;
    WebKitWebView* web_view() const { return view_; }
    bool revealed() const { return revealed_ && !reveal_pending_; }
    // Lets exactly one navigation to `uri` through the origin policy (tests load foreign pages with it).
    void allow_navigation_once(std::string uri) { allowed_once_ = std::move(uri); }
    // Calls of the page that still wait for their answer, for tests.
    std::size_t waiting_calls() const { return pending_.size(); }
    // Game lines the outbox has dropped so far because the page did not keep up, for tests.
    std::uint64_t dropped_lines() const { return outbox_->dropped_lines(); }
    // Last taskbar progress set, for tests: nullopt = none.
    std::optional<std::pair<ipc::TaskbarProgressState, std::uint64_t>> last_progress() const { return progress_; }

private:
    explicit Shell(ShellOptions options);
    Status build();
    // The steps of build(), in this order.
    void start_outbox();
    void build_window();
    void build_context();
    Status build_view();
    void connect_signals();
    void map_out_of_sight();
    void wait_for_frame_then_reveal();
    void stop_waiting_for_frame();
    bool page_reached_window() const;
    void finish_reveal();
    void reveal_at_final_place();
    void drop_first_frame();
    void close_view();
    void centre();
    void drain();
    void deliver_reply(const ipc::ReplyMessage& reply);
    // Events taken together, as the page's delivery function reads them (append_event).
    struct EventBatch {
        std::string text;
        std::size_t lines = 0; // game lines among them
        bool exit = false;     // the game's exit among them
    };
    void send_events(EventBatch& batch);
    // The page has returned from a batch sent with `lines` game lines (and the game's exit).
    void batch_handled(std::size_t lines, bool exit);
    void on_message(JSCValue* value, WebKitScriptMessageReply* reply);
    void reply_now(WebKitScriptMessageReply* reply, JSCContext* context, bool ok, const json::Value& value);
    void run_plugin(const PluginCommand& command, const json::Value& args, ipc::CallId call);
    void window_query(const std::string& command, ipc::CallId call);
    void open_save_dialog(const json::Value& args, ipc::CallId call);
    // The page's file inputs: a chooser of the launcher's own, not the web view's default one.
    void run_file_chooser(WebKitFileChooserRequest* request);
    // The interface's language (the page's root element), handed to `then` once the page has answered.
    void with_page_language(std::function<void(const std::string&)> then);
    Status restart();
    bool on_button_press(GdkEventButton* event);
    void on_button_release(GdkEventButton* event);
    bool on_motion(GdkEventMotion* event);
    Status start_dragging();
    void arm_reveal_fallback();
    void start_site_trust();

    struct ReplyUnref {
        void operator()(WebKitScriptMessageReply* reply) const;
    };
    // A call waiting for its answer; the reply is dropped before its context.
    struct Pending {
        platform::GObjectPtr<JSCContext> context;
        std::unique_ptr<WebKitScriptMessageReply, ReplyUnref> reply;
    };
    struct WakeTarget; // shared with queued main-loop callbacks, cut when the shell goes away
    struct BatchDone;  // a batch of game lines on its way through the page
    struct Signals;    // the window's, the bridge's and the web view's signal handlers

    ShellOptions options_;
    std::string token_;
    platform::GObjectPtr<GtkWidget> window_;
    WebKitWebView* view_ = nullptr; // the window's child
    platform::GObjectPtr<WebKitWebContext> context_;
    platform::GObjectPtr<WebKitUserContentManager> content_;
    platform::GOwned<GMainLoop, g_main_loop_unref> loop_;
    std::shared_ptr<WakeTarget> wake_target_;
    std::unique_ptr<ipc::QueueOutbox> outbox_;
    bool lines_in_flight_ = false;      // a batch of game lines the page has not returned from yet
    std::uint64_t lines_delivered_ = 0; // game lines handed to the page since the last game's exit
    std::uint64_t dropped_before_ = 0;  // the outbox's dropped lines at that exit
    ipc::Dispatcher* dispatcher_ = nullptr;
    std::unordered_map<ipc::CallId, Pending> pending_;
    ipc::CallId next_call_ = 1;
    bool revealed_ = false;
    // The X server keeps what is painted into the hidden window; at the reveal it becomes the window's background
    // until the window has been drawn on screen.
    bool keeping_contents_ = false;
    // Between window_show and the page's next frame: the reveal, the focus and the command's answer wait.
    bool reveal_pending_ = false;
    unsigned long frame_handler_ = 0;
    unsigned frame_cap_ = 0, frame_idle_ = 0;
    bool focus_after_reveal_ = false;
    std::optional<ipc::CallId> show_call_;
    std::optional<ipc::ReplyMessage> held_show_reply_;
    bool first_frame_ = false;
    unsigned first_frame_watch_ = 0;
    unsigned long first_draw_handler_ = 0;
    unsigned fallback_source_ = 0;
    // The entry document waits for the site's certificate check, so the page's first images already load.
    bool site_trust_pending_ = false;
    bool entry_waiting_ = false;
    int exit_code_ = 0;
    std::string allowed_once_;
    platform::TaskbarProgress taskbar_{"velmora.desktop"};
    std::optional<std::pair<ipc::TaskbarProgressState, std::uint64_t>> progress_;
    ResizeEdge cursor_edge_ = ResizeEdge::None;
    // The mouse button held on the page, for start_dragging (which arrives after the press, while it is held).
    struct Press {
        unsigned button = 0;
        double x_root = 0, y_root = 0;
        std::uint32_t time = 0;
    };
    std::optional<Press> held_;
};

} // namespace velmora::shell
