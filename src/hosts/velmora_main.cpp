// velmora: the launcher window. Start-up order: the web view's way of painting (it changes the environment), the
// application context on a start-up thread with an 8 MiB stack, the data folder's lock, the shell and its window "main"
// (hidden), the page's load, the setup hook (folders, logging, application state), the command dispatcher, then the
// main loop.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <string>
#include <string_view>
#include <vector>

#include "app/startup.hpp"
#include "config/deployment.hpp"
#include "config/log.hpp"
#include "ipc/app_state.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/outbox.hpp"
#include "platform/relaunch.hpp"
#include "shell/app_config.hpp"
#include "shell/embedded_assets.hpp"
#include "shell/monitor.hpp"
#include "shell/painting.hpp"
#include "shell/shell.hpp"
#include "shell/single_instance.hpp"
#include "shell/startup.hpp"
#include "state/paths.hpp"

namespace {

using namespace velmora;

// Everything the shell is built from, fixed before it runs.
struct AppContext {
    shell::AppConfig config;
    std::span<const shell::EmbeddedAsset> assets;
};

[[noreturn]] void internal_failure(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::abort();
}

AppContext build_app_context() {
    AppContext context;
    context.config = shell::build_app_config(config::Deployment::from_environment());
    context.assets = shell::embedded_assets();
    if (context.assets.empty())
        internal_failure("the embedded interface is empty");
    return context;
}

// Builds the context on its own thread with an 8 MiB stack and waits for it.
AppContext build_app_context_on_startup_thread() {
    struct Job {
        std::unique_ptr<AppContext> result;
    } job;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 8u * 1024u * 1024u);
    pthread_t thread;
    int rc = pthread_create(
        &thread, &attr,
        [](void* data) -> void* {
            static_cast<Job*>(data)->result = std::make_unique<AppContext>(build_app_context());
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attr);
    if (rc != 0)
        internal_failure("failed to spawn the start-up thread: " + velmora::LauncherError::io(rc).display());
    pthread_join(thread, nullptr);
    if (!job.result)
        internal_failure("the application context could not be built");
    return std::move(*job.result);
}

} // namespace

int main(int argc, char** argv) {
    // Answered before any window or data-folder work: the updater starts a new executable this way to see that it runs.
    if (argc == 2 && std::string_view(argv[1]) == "--version") {
        std::printf("Velmora %s\n", config::Deployment::defaults().version.c_str());
        return 0;
    }
    // Before the start-up thread: it changes the environment the web process inherits.
    const bool composite_layers = shell::choose_painting();
    AppContext context = build_app_context_on_startup_thread();

    // One launcher per data folder: it holds the folder's lock (as velmora-headless does). A second start hands over
    // to a running window on the session bus, which brings it forward; where the bus cannot tell (another session, no
    // bus at all, a back end without a window), it ends here naming the folder, before it opens a window or touches
    // the folders.
    auto folder_lock = app::lock_data_folder();
    if (folder_lock && !*folder_lock) {
        ::unsetenv(platform::kRelaunchVariable); // a held folder is never taken over
        shell::SingleInstance running(context.config.identifier, state::resolve_launcher_paths().root);
        if (running.role() == shell::SingleInstance::Role::Secondary) {
            std::printf("Velmora is already running on this data folder: its window was brought forward\n");
            std::fflush(stdout);
            return 0;
        }
        std::fprintf(stderr, "failed to start Velmora: %s\n", app::data_folder_taken().display().c_str());
        return 1;
    }
    // A copy the launcher restarted takes the bus name over from the process that is ending.
    shell::SingleInstance instance(context.config.identifier, state::resolve_launcher_paths().root);
    if (instance.role() == shell::SingleInstance::Role::Secondary) {
        std::printf("Velmora is already running on this data folder: its window was brought forward\n");
        std::fflush(stdout);
        return 0;
    }

    if (!shell::open_display(argc, argv)) {
        std::fprintf(stderr, "failed to start Velmora: cannot open the display\n");
        return 1;
    }

    // The web view's data lives under the local folder; the folders themselves are created by the setup hook.
    auto paths = state::resolve_launcher_paths();
    shell::ShellOptions options;
    options.config = std::move(context.config);
    options.assets = context.assets;
    options.data_dir = paths.local / "webview";
    options.cache_dir = paths.local / "cache" / "webview";
    options.composite_layers = composite_layers;
    auto created = shell::Shell::create(std::move(options));
    if (!created) {
        std::fprintf(stderr, "failed to start Velmora: %s\n", created.error().display().c_str());
        return 1;
    }
    auto& window = **created;
    instance.on_activate([&window] { window.bring_to_front(); });
    // The web process starts with the load and brings the page up while the setup hook runs here; the page's calls
    // wait in the main loop, which runs only once the dispatcher is in place.
    window.load_entry();

    // The setup hook: folders, logging ("velmora starting" first), application state.
    // A folder that could not be locked (unwritable) is reported by the setup hook, in a dialog.
    app::StartupOptions setup;
    setup.lock_data_folder = true;
    auto app = folder_lock ? app::app_setup(setup, std::move(*folder_lock)) : app::app_setup(setup);
    if (!app) {
        window.shut_down();
        return shell::report_startup_failure(app.error().display());
    }
    log::info("velmora_lib", "window material", {{"material", log::DebugForm{"None"}}});

    (*app)->events = std::make_shared<ipc::OutboxEventSink>(window.outbox());
    (*app)->primary_monitor = [] { return shell::primary_monitor_size(); };
    // Tasks still running at exit (a download, a status ping) are not waited for: the process ends at once, like
    // an exit from the window's close button should.
    auto* dispatcher = new ipc::Dispatcher(**app, &window, window.outbox());
    window.set_dispatcher(dispatcher);
    int code = window.run();
    app::app_shutdown(**app);
    window.shut_down();
    std::fflush(nullptr);
    std::_Exit(code);
}
