/*
 * Checks that platform::reveal_item asks a file manager on the session bus to show a file, and
 * falls back to opening its folder when none does. A FileManager object runs a GIO main loop on
 * its own thread. That loop registers the ShowItems method, owns the well-known name and hands the
 * URIs it receives back under a mutex. Its constructor blocks until the name is owned or the
 * attempt has failed. A RecordingOpener takes the place of the fallback and keeps each address it
 * is given, so each test can tell which path reveal_item took.
 */
#include <gtest/gtest.h>

#include <gio/gio.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/opener.hpp"

using namespace velmora;

namespace {

// Opener that records each address instead of opening it; open returns an empty Status every time,
// so a fallback through it cannot fail.
class RecordingOpener final : public platform::Opener {
public:
    // Addresses in call order; the test reads them only after reveal_item has returned.
    std::vector<std::string> opened;
    Status open(std::string_view address) override {
        opened.emplace_back(address);
        return {};
    }
};

// Introspection data for the one registered method: ShowItems takes an array of strings (the URIs)
// and one string, and returns nothing.
constexpr const char* kInterface = R"(<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)";

// A file manager on the test's private session bus: owns org.freedesktop.FileManager1 on a thread of its own and
// records the items it was asked to show (or refuses them with an error).
class FileManager {
public:
    // The thread must be started before the wait. The wait checks state_ under mutex_, so a settle
    // that happens before the wait begins is not lost, and owns_name() is meaningful as soon as
    // construction returns.
    explicit FileManager(bool refuse) : refuse_(refuse) {
        thread_ = std::thread([this] { run(); });
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return state_ != State::Starting; });
    }
    // run() sets loop_ before it can settle, so loop_ is set once the constructor has returned.
    // Quitting lets run() unown the name and unregister the object before the join; a loop that
    // was never run is simply joined.
    ~FileManager() {
        if (loop_)
            g_main_loop_quit(loop_);
        thread_.join();
    }
    // Owned only after the bus granted the name; Failed covers a missing bus, a failed
    // registration and a lost name alike.
    bool owns_name() const { return state_ == State::Owned; }
    // Returns a copy under the lock, because the method handler appends to shown_ from the bus
    // thread.
    std::vector<std::string> shown() {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    // Starting lasts until run() reports; the constructor waits for either of the other two
    // values.
    enum class State { Starting, Owned, Failed };

    void settle(State state) {
        std::lock_guard lock(mutex_);
        state_ = state;
        ready_.notify_all();
    }

    // Runs wholly on the bus thread with its own context pushed as thread default, so this loop
    // dispatches the name callbacks and method calls, not the test thread. Each step needs the one
    // before it: without a bus no object is registered, and without an object no name is
    // requested, which settles Failed at once. Teardown undoes setup in reverse order.
    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        // Static, so its address outlives the registration; the lambdas capture nothing and reach
        // the object through the user data, which is this.
        static const GDBusInterfaceVTable vtable = {
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
               GDBusMethodInvocation* invocation, gpointer data) {
                auto* self = static_cast<FileManager*>(data);
                // A refusing manager answers with a D-Bus error, which is what sends reveal_item
                // to the folder fallback in the second test.
                if (self->refuse_) {
                    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                                               "cannot show");
                    return;
                }
                GVariantIter* uris = nullptr;
                const gchar* startup = nullptr;
                // The 'as' iterator is allocated and must be freed below; the '&s' string is
                // borrowed from parameters and is valid only while the call lasts.
                g_variant_get(parameters, "(as&s)", &uris, &startup);
                const gchar* uri = nullptr;
                {
                    std::lock_guard lock(self->mutex_);
                    // Each '&s' URI points into parameters, so it is copied into shown_ before the
                    // reply is sent.
                    while (g_variant_iter_next(uris, "&s", &uri))
                        self->shown_.emplace_back(uri);
                }
                g_variant_iter_free(uris);
                // A null value replies with an empty tuple, matching a method with no out
                // arguments.
                g_dbus_method_invocation_return_value(invocation, nullptr);
            },
            nullptr,
            nullptr,
            {}};
        // 0 is the failure value for both the registration id and the owner id, so a missing bus
        // takes the Failed branch below.
        guint object = bus ? g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1",
                                                               node->interfaces[0], &vtable, this, nullptr, nullptr)
                           : 0;
        guint owner = 0;
        if (object) {
            owner = g_bus_own_name_on_connection(
                bus, "org.freedesktop.FileManager1", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer data) {
                    static_cast<FileManager*>(data)->settle(State::Owned);
                },
                [](GDBusConnection*, const gchar*, gpointer data) {
                    static_cast<FileManager*>(data)->settle(State::Failed);
                },
                this, nullptr);
            // Blocks until the destructor quits the loop; the acquired and lost callbacks run from
            // inside it.
            g_main_loop_run(loop_);
            g_bus_unown_name(owner);
            g_dbus_connection_unregister_object(bus, object);
        } else {
            settle(State::Failed);
        }
        g_dbus_node_info_unref(node);
        if (bus) {
            // Sends any queued replies before the connection is released.
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
        }
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    bool refuse_;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    // Guards state_ and shown_, which are written on the bus thread and read on the test thread.
    std::mutex mutex_;
    std::condition_variable ready_;
    State state_ = State::Starting;
    std::vector<std::string> shown_;
};

// The space in the folder name checks both encodings: the URI must carry it as %20, and the folder
// fallback must keep it as a plain path.
const std::filesystem::path kItem = "/tmp/velmora shots/2026-12-14_18.00.00.png";

TEST(RevealItem, AsksTheFileManagerToSelectTheFile) {
    FileManager manager(false);
    // Without a session bus the name cannot be owned, so the test stops here instead of reporting
    // a reveal failure.
    ASSERT_TRUE(manager.owns_name()) << "no session bus: run through with-keyring.sh";
    RecordingOpener opener;
    ASSERT_TRUE(platform::reveal_item(kItem, opener));
    EXPECT_EQ(manager.shown(), std::vector<std::string>{"file:///tmp/velmora%20shots/2026-12-14_18.00.00.png"});
    // A successful ShowItems reply must leave the opener unused.
    EXPECT_TRUE(opener.opened.empty());
}

TEST(RevealItem, OpensTheFolderWhenNoFileManagerShowsIt) {
    // A name nobody owns and an owner that answers with an error must both end in opening the
    // parent folder as a plain path.
    for (bool present : {false, true}) {
        SCOPED_TRACE(present ? "refusing" : "absent");
        // Optional, so the absent case builds no manager; in the present case the destructor runs
        // at the end of each pass and releases the name before the next one.
        std::optional<FileManager> manager;
        if (present) {
            manager.emplace(true);
            ASSERT_TRUE(manager->owns_name());
        }
        RecordingOpener opener;
        ASSERT_TRUE(platform::reveal_item(kItem, opener));
        EXPECT_EQ(opener.opened, std::vector<std::string>{"/tmp/velmora shots"}) << (present ? "refusing" : "absent");
    }
}

} // namespace
