#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/file_events.hpp"
#include "common/log_capture.hpp"
#include "common/thread_limits.hpp"
#include "core/fs.hpp"
#include "java/discovery.hpp"
#include "java/install.hpp"
#include "java/leftovers.hpp"
#include "net/http_client.hpp"
#include "net/support.hpp"
#include "state/events.hpp"
#include "support.hpp"

using namespace velmora;
using namespace velmora::java;
using namespace velmora::java::testing;

namespace {

// Waits, on the file system's own notices, until `found` answers true for the tree below `root` (folders made inside
// it are watched as they appear); false when nothing changed within the test's safety bound.
bool wait_in_tree(const stdfs::path& root, const std::function<bool()>& found) {
    velmora::fs::UniqueFd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (!in)
        return false;
    std::map<int, stdfs::path> folders;
    std::function<void(const stdfs::path&)> watch = [&](const stdfs::path& folder) {
        const int wd = ::inotify_add_watch(in.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO);
        if (wd < 0)
            return;
        folders[wd] = folder;
        std::error_code ec;
        for (const auto& entry : stdfs::directory_iterator(folder, ec))
            if (entry.is_directory(ec) && !entry.is_symlink(ec))
                watch(entry.path());
    };
    watch(root);
    alignas(inotify_event) char buffer[16384];
    while (!found()) {
        pollfd p{in.get(), POLLIN, 0};
        if (::poll(&p, 1, 60'000) != 1)
            return false;
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if ((event->mask & IN_ISDIR) && event->len > 0 && folders.contains(event->wd))
                watch(folders[event->wd] / event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    return true;
}

// Only the progress events matter here.
class ProgressEvents final : public state::EventSink {
public:
    bool emit(std::string_view event, const json::Value& payload) override {
        std::lock_guard lock(mutex_);
        if (event == "launch://progress")
            payloads_.push_back(payload);
        return true;
    }
    std::vector<json::Value> payloads() const {
        std::lock_guard lock(mutex_);
        return payloads_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<json::Value> payloads_;
};

std::string azul_record(const std::string& name, const std::string& url, const std::string& sha) {
    return R"({"name":")" + name + R"(","download_url":")" + url + R"(","sha256_hash":")" + sha + R"("})";
}

std::string adoptium_asset(const std::string& name, const std::string& link, std::uint64_t size,
                           const std::string& checksum) {
    return R"({"binary":{"package":{"name":")" + name + R"(","link":")" + link + R"(","size":)" + std::to_string(size) +
           R"(,"checksum":")" + checksum + R"("}},"version":{"major":17}})";
}

// Both metadata services and the package files on one HTTPS server on loopback.
class Providers {
public:
    Providers() {
        server_.get("/azul/metadata/v1/zulu/packages", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            targets_.push_back(req.target);
            res.status = azul_status;
            res.set_content(azul_body, "application/json");
        });
        server_.get(R"(/adoptium/v3/assets/latest/(\d+)/hotspot)",
                    [this](const httplib::Request& req, httplib::Response& res) {
                        std::lock_guard lock(mutex_);
                        targets_.push_back(req.target);
                        res.status = adoptium_status;
                        res.set_content(adoptium_body, "application/json");
                    });
        server_.get(R"(/files/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
            std::lock_guard lock(mutex_);
            targets_.push_back(req.target);
            auto it = files_.find(req.matches[1]);
            if (it == files_.end()) {
                res.status = 404;
                return;
            }
            res.set_content(it->second, "application/octet-stream");
        });
        server_.start();
    }
    // The handlers read the members below the server: they end (and the server's threads join) before any goes.
    ~Providers() { server_.stop(); }

    // Serves the bytes at /files/<name>; answers the address.
    std::string serve(const std::string& name, std::string bytes) {
        std::lock_guard lock(mutex_);
        files_[name] = std::move(bytes);
        return server_.url("/files/" + name);
    }
    void set_azul(int status, std::string body) {
        std::lock_guard lock(mutex_);
        azul_status = status;
        azul_body = std::move(body);
    }
    void set_adoptium(int status, std::string body) {
        std::lock_guard lock(mutex_);
        adoptium_status = status;
        adoptium_body = std::move(body);
    }
    // Request targets (path and query) in arrival order that start with `prefix`.
    std::vector<std::string> requests(const std::string& prefix) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& t : targets_)
            if (t.starts_with(prefix))
                out.push_back(t);
        return out;
    }

    JavaInstallContext context(const stdfs::path& dir) {
        net::HttpClientOptions options;
        options.site_base_url = server_.origin();
        options.extra_ca_file = net::testing::TestPki::get().ca_pem.string();
        JavaInstallContext c;
        c.client = *net::build_http_client(options);
        c.downloads_dir = dir / "downloads";
        c.runtime_dir = dir / "runtime";
        c.azul_base_url = server_.url("/azul/metadata/v1");
        c.adoptium_base_url = server_.url("/adoptium/v3");
        c.events = events;
        stdfs::create_directories(c.runtime_dir);
        return c;
    }

    std::shared_ptr<ProgressEvents> events = std::make_shared<ProgressEvents>();
    net::testing::TestServer server_;

private:
    mutable std::mutex mutex_;
    int azul_status = 200;
    std::string azul_body = "[]";
    int adoptium_status = 200;
    std::string adoptium_body = "[]";
    std::map<std::string, std::string> files_;
    std::vector<std::string> targets_;
};

// A small runtime whose java is a script: <staging>/<top>/bin/java.
void fake_runtime(const stdfs::path& staging, const std::string& top, const std::string& version = "17.0.9") {
    fake_java_home(staging / top, version);
    write_text(staging / top / "release", "JAVA_VERSION=\"" + version + "\"\n");
}

std::string zip_of(const stdfs::path& staging, const std::string& entries, const stdfs::path& out) {
    run("cd " + shell_quote(staging.string()) + " && zip -q -r " + shell_quote(out.string()) + " " + entries);
    return read_text(out);
}

std::string tar_gz_of(const stdfs::path& staging, const std::string& entries, const stdfs::path& out,
                      const std::string& flags = "") {
    run("cd " + shell_quote(staging.string()) + " && tar czf " + shell_quote(out.string()) + " " + flags + " " +
        entries);
    return read_text(out);
}

std::vector<std::string> entries_of(const stdfs::path& dir) {
    std::vector<std::string> out;
    if (stdfs::exists(dir))
        for (const auto& e : stdfs::directory_iterator(dir))
            out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(JavaInstall, RealRuntimesInstallFromBothProvidersAndAreDiscoveredAsManaged) {
    auto dir = fresh_dir("real");
    const auto& runtime = TestRuntime::get();
    Providers providers;
    velmora::testing::LogCapture log;
    auto context = providers.context(dir);

    // Azul: the tar.gz.
    const std::string tar = read_text(runtime.tar_gz);
    providers.set_azul(200, "[" +
                                azul_record("zulu17.44-ca-jre17.0.9-linux_x64.tar.gz",
                                            providers.serve("zulu.tar.gz", tar), sha256_hex(tar)) +
                                "]");
    auto azul = install_managed_java(context, 17);
    ASSERT_TRUE(azul) << azul.error().display();
    EXPECT_EQ(azul->path, dir / "runtime/zulu17.44-ca-jre17.0.9-linux_x64/jdk-17-test-jre/bin/java");
    EXPECT_EQ(azul->major, 17u);
    EXPECT_EQ(azul->data_model_bits, 64);
    EXPECT_TRUE(azul->managed);
    EXPECT_EQ(read_text(dir / "downloads/java/zulu17.44-ca-jre17.0.9-linux_x64.tar.gz"), tar);
    // One archive type on Linux.
    EXPECT_EQ(providers.requests("/azul/"),
              std::vector<std::string>{
                  "/azul/metadata/v1/zulu/packages?arch=x86_64&java_version=17&os=linux&archive_type=tar.gz"
                  "&javafx_bundled=false&java_package_type=jre&release_status=ga&availability_types=ca&latest=true"
                  "&include_fields=sha256_hash&page_size=1"});
    EXPECT_TRUE(providers.requests("/adoptium/").empty());
    EXPECT_EQ(log.lines("installing managed java").size(), 1u);

    // Progress: preparingMinecraft; Azul gives no size, the reply's length serves as the total.
    auto progress = providers.events->payloads();
    ASSERT_FALSE(progress.empty());
    for (const auto& p : progress) {
        EXPECT_EQ(p["phase"], "preparingMinecraft");
        EXPECT_EQ(p["messageKey"], "ui.launch.feedback.preparing_minecraft");
        EXPECT_EQ(p["messageArgs"], json::Value::array());
    }
    EXPECT_EQ(progress.back()["fraction"], 1.0);

    // Adoptium after an Azul failure: the zip.
    providers.set_azul(503, R"({"message":"maintenance"})");
    const std::string zip = read_text(runtime.zip);
    providers.set_adoptium(200, "[" +
                                    adoptium_asset("OpenJDK17U-jre_x64_linux_hotspot_17.0.9_9.zip",
                                                   providers.serve("temurin.zip", zip), zip.size(), sha256_hex(zip)) +
                                    "]");
    auto adoptium = install_managed_java(context, 17);
    ASSERT_TRUE(adoptium) << adoptium.error().display();
    EXPECT_EQ(adoptium->path, dir / "runtime/OpenJDK17U-jre_x64_linux_hotspot_17.0.9_9/jdk-17-test-jre/bin/java");
    EXPECT_TRUE(adoptium->managed);
    auto last = providers.events->payloads().back();
    EXPECT_EQ(last["fraction"], 1.0);
    EXPECT_EQ(last["totalBytes"], nullptr);

    auto lookup = log.lines("java package lookup failed");
    ASSERT_EQ(lookup.size(), 1u);
    EXPECT_NE(lookup[0].find("archive_type=\"tar.gz\""), std::string::npos) << lookup[0];
    auto azul_failed = log.lines("Azul Java lookup failed");
    ASSERT_EQ(azul_failed.size(), 1u);
    EXPECT_NE(azul_failed[0].find("no matching package for linux/x86_64 (tar.gz: maintenance)"), std::string::npos)
        << azul_failed[0];

    // Discovery finds both, managed, and nothing of the installation work is left beside them.
    EXPECT_EQ(entries_of(dir / "runtime"), (std::vector<std::string>{"OpenJDK17U-jre_x64_linux_hotspot_17.0.9_9",
                                                                     "zulu17.44-ca-jre17.0.9-linux_x64"}));
    auto found = discover_java_candidates(dir / "runtime", JavaSearchPlaces{});
    ASSERT_EQ(found.size(), 2u);
    for (const auto& c : found) {
        EXPECT_TRUE(c.managed) << c.path;
        EXPECT_TRUE(c.path == azul->path || c.path == adoptium->path) << c.path;
    }
    EXPECT_EQ(providers.requests("/adoptium/"),
              std::vector<std::string>{
                  "/adoptium/v3/assets/latest/17/hotspot?architecture=x64&image_type=jre&os=linux&vendor=eclipse"});
}

TEST(JavaInstall, BothProvidersFailingGivesOneErrorEventAndManagedJava) {
    auto dir = fresh_dir("both");
    Providers providers;
    velmora::testing::LogCapture log;
    auto context = providers.context(dir);
    providers.set_azul(503, "busy");
    providers.set_adoptium(200, "[]");
    auto r = install_managed_java(context, 17);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::ManagedJava);
    EXPECT_EQ(r.error().display(), "Automatic Java 17 installation failed. See the launcher log for provider errors.");
    auto errors = log.lines("all managed Java installs failed");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("ERROR"), std::string::npos);
    EXPECT_NE(errors[0].find("velmora_lib::java::install"), std::string::npos);
    EXPECT_NE(errors[0].find(R"x(failures="Azul: Launch(\"no matching package for linux/x86_64 (tar.gz: busy)\"))x"
                             R"x( | Eclipse Adoptium: Launch(\"no verifiable matching package\")")x"),
              std::string::npos)
        << errors[0];
    EXPECT_EQ(log.lines("Adoptium Java lookup failed").size(), 1u);
    EXPECT_TRUE(entries_of(dir / "runtime").empty());
}

// Adoptium states the archive's size; a size past what any Java archive can be is refused before anything is fetched,
// so an endless body never fills the disk, whatever the reply says.
TEST(JavaInstall, AnArchiveStatedLargerThanTheBoundIsNeverFetched) {
    auto dir = fresh_dir("huge");
    Providers providers;
    velmora::testing::LogCapture log;
    auto context = providers.context(dir);
    const std::string link = providers.serve("huge.tar.gz", "endless in spirit");
    providers.set_adoptium(200, "[" + adoptium_asset("huge.tar.gz", link, 107374182400, sha256_hex("x")) + "]");
    auto r = install_managed_java(context, 17);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::ManagedJava);
    auto failed = log.lines("managed Java candidate failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_NE(failed[0].find("Java archive is larger than 1 GiB"), std::string::npos) << failed[0];
    EXPECT_TRUE(providers.requests("/files/").empty());
    EXPECT_TRUE(entries_of(dir / "downloads/java").empty());

    // At the bound the download goes ahead (and fails here only on the stated size).
    JavaPackage at{kJavaArchiveLimitBytes, "at.tar.gz", link, sha256_hex("x"), "tar.gz", "Eclipse Adoptium"};
    auto r2 = install_java_package(context, at);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().display().find("Java archive is larger"), std::string::npos) << r2.error().display();
    EXPECT_FALSE(providers.requests("/files/").empty());
}

TEST(JavaInstall, AzulAnswers) {
    auto dir = fresh_dir("azul");
    Providers providers;
    auto context = providers.context(dir);
    const std::string good = azul_record("zulu.tar.gz", "https://x/zulu.tar.gz", "ab");
    struct Case {
        std::string body;
        std::string outcome; // the package's address, or the error text
    };
    const Case cases[] = {
        {"[" + good + "]", "https://x/zulu.tar.gz"},
        {R"({"value":[)" + good + "]}", "https://x/zulu.tar.gz"},
        {"[" + azul_record("first", "https://x/first", "") + "," + azul_record("second", "https://x/second", "cd") +
             "]",
         "https://x/second"},
        {R"([{"download_url":"https://x/nameless","sha256_hash":"ef","extra":1}])", "https://x/nameless"},
        {R"({"items":[]})", "Azul returned malformed package metadata: "},
        {R"("text")", "Azul returned malformed package metadata: "},
        {R"([{"name":5}])", "Azul returned malformed package metadata: "},
        {R"([{"name":"a","name":"b"}])", "no matching package for linux/x86_64 (tar.gz: json: duplicate field `name`)"},
        {"[]", "no matching package for linux/x86_64 (tar.gz: no verifiable matching package)"},
        {"", "Azul returned malformed package metadata: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.body));
        providers.set_azul(200, c.body);
        auto r = lookup_azul_package(context, 17);
        if (c.outcome.starts_with("https://")) {
            ASSERT_TRUE(r) << c.body << ": " << r.error().display();
            EXPECT_EQ(r->download_url, c.outcome);
            EXPECT_EQ(r->archive_type, "tar.gz");
            EXPECT_EQ(r->provider, "Azul");
            EXPECT_EQ(r->size, std::nullopt);
        } else {
            ASSERT_FALSE(r) << c.body;
            EXPECT_TRUE(r.error().display().starts_with(c.outcome)) << c.body << ": " << r.error().display();
        }
    }
}

TEST(JavaInstall, AdoptiumAssets) {
    struct Case {
        std::string assets;
        std::string outcome; // "<archive type> <name>" or the error text
    };
    const Case cases[] = {
        {"[" + adoptium_asset("jre.tar.gz", "https://x/a", 10, "ab") + "]", "tar.gz jre.tar.gz"},
        {"[" + adoptium_asset("skip.zip", "", 10, "ab") + "," + adoptium_asset("nosum.zip", "https://x/n", 10, "") +
             "," + adoptium_asset("jre.zip", "https://x/b", 10, "cd") + "]",
         "zip jre.zip"},
        {"[" + adoptium_asset("jre.msi", "https://x/m", 10, "ab") + "," +
             adoptium_asset("jre.zip", "https://x/z", 10, "cd") + "]",
         "Unsupported Java archive name: jre.msi"},
        {"[" + adoptium_asset("JRE.ZIP", "https://x/m", 10, "ab") + "]", "Unsupported Java archive name: JRE.ZIP"},
        {"[]", "no verifiable matching package"},
        {"[" + adoptium_asset("skip.zip", "", 10, "ab") + "]", "no verifiable matching package"},
        {R"([{"binary":{"package":{"name":"a.zip","link":"l","checksum":"c"}}}])", "json: "},
        {R"({"binary":1})", "json: "},
        {"null", "json: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.assets);
        auto r = pick_adoptium_package(*json::parse_strict(c.assets));
        if (!r) {
            EXPECT_TRUE(r.error().display().starts_with(c.outcome)) << c.assets << ": " << r.error().display();
            continue;
        }
        EXPECT_EQ(r->archive_type + " " + r->name, c.outcome) << c.assets;
        EXPECT_EQ(r->provider, "Eclipse Adoptium");
        EXPECT_EQ(r->size, 10u);
    }
}

TEST(JavaInstall, PackageNamesAndInstallFolders) {
    EXPECT_EQ(sanitize_package_name("jdk-21.0.2+13 jre/x\\y:é.zip"), "jdk-21.0.2_13_jre_x_y__.zip");
    EXPECT_EQ(sanitize_package_name("\xff\xfe"), "__");
    struct Case {
        std::string name;
        std::string type;
        std::string folder; // empty: refused
    };
    const Case cases[] = {
        {"zulu17-linux_x64.tar.gz", "tar.gz", "zulu17-linux_x64"},
        {"OpenJDK17U-jre.zip", "zip", "OpenJDK17U-jre"},
        {"named.zip", "tar.gz", "named.zip"},
        {"../../x.zip", "zip", ""}, // "..__..__x" starts with '.'
        {"...zip", "zip", ""},      // ".."
        {"..zip", "zip", ""},       // "."
        {".zip", "zip", ""},        // ""
        {"", "zip", ""},
        {".hidden.tar.gz", "tar.gz", ""},
        {"/etc.zip", "zip", "_etc"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.name));
        JavaPackage package;
        package.name = c.name;
        package.archive_type = c.type;
        auto r = install_folder_name(package);
        if (c.folder.empty()) {
            ASSERT_FALSE(r) << c.name;
            EXPECT_EQ(r.error().kind(), LauncherError::Kind::Launch);
        } else {
            ASSERT_TRUE(r) << c.name;
            EXPECT_EQ(*r, c.folder);
        }
    }
}

// A name that would make the install folder the runtime folder itself (or its parent) is refused before anything
// is downloaded or deleted.
TEST(JavaInstall, UnsafePackageNameDeletesNothing) {
    auto dir = fresh_dir("unsafe-name");
    Providers providers;
    auto context = providers.context(dir);
    write_text(dir / "runtime/keep/bin/java", "x");
    JavaPackage package{std::nullopt, "...zip", providers.serve("a.zip", "zip"), sha256_hex("zip"), "zip", "Azul"};
    auto r = install_java_package(context, package);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Unsafe Java package name: ...zip");
    EXPECT_TRUE(stdfs::exists(dir / "runtime/keep/bin/java"));
    EXPECT_TRUE(providers.requests("/files/").empty());
}

TEST(JavaInstall, PackageFailures) {
    auto dir = fresh_dir("failures");
    Providers providers;
    auto context = providers.context(dir);
    auto staging = dir / "staging";
    fake_runtime(staging, "jdk-good");
    write_script(staging / "jdk-broken/bin/java", "exit 2\n");
    write_text(staging / "evil", "evil");
    write_text(staging / "one/readme", "no java here");

    stdfs::create_directories(staging / "inner");
    const std::string escaping = zip_of(staging / "inner", "../evil ../jdk-good", dir / "escaping.zip");
    // java inside one of two top folders is not looked for.
    const std::string two_tops = zip_of(staging, "jdk-good one", dir / "two-tops.zip");
    const std::string broken = zip_of(staging, "jdk-broken", dir / "broken.zip");
    const std::string good = zip_of(staging, "jdk-good", dir / "good.zip");

    struct Case {
        std::string name;
        std::string bytes;
        std::string sha256;
        std::string error;
    };
    const Case cases[] = {
        {"escaping.zip", escaping, sha256_hex(escaping), "Java archive entry escapes its directory: ../evil"},
        {"two-tops.zip", two_tops, sha256_hex(two_tops),
         "Java executable is missing in extracted archive: " + (dir / "runtime/two-tops").string()},
        {"broken.zip", broken, sha256_hex(broken),
         "Java inspection exited with exit code: 2 at " + (dir / "runtime").string() +
             "/.broken."}, // inspected in the hidden folder
        {"bad-digest.zip", good, sha256_hex("something else"), "Downloaded file failed integrity verification: "},
        {"garbage.zip", "not a zip at all", sha256_hex("not a zip at all"), "Java archive could not be opened: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JavaPackage package{c.bytes.size(), c.name, providers.serve(c.name, c.bytes),
                            c.sha256,       "zip",  "Eclipse Adoptium"};
        auto r = install_java_package(context, package);
        ASSERT_FALSE(r) << c.name;
        EXPECT_TRUE(r.error().display().starts_with(c.error)) << c.name << ": " << r.error().display();
        // Nothing half-done stays in the runtime folder, nothing escaped beside it.
        EXPECT_TRUE(entries_of(dir / "runtime").empty()) << c.name;
        EXPECT_FALSE(stdfs::exists(dir / "evil"));
        EXPECT_FALSE(stdfs::exists(dir / "jdk-good"));
    }
    EXPECT_TRUE(java_executables(dir / "runtime", JavaSearchPlaces{}).empty());
}

TEST(JavaInstall, ReinstallReusesTheArchiveAndReplacesTheFolder) {
    auto dir = fresh_dir("again");
    Providers providers;
    auto context = providers.context(dir);
    fake_runtime(dir / "staging", "jdk-21.0.2+13-jre", "21.0.2");
    const std::string tar = tar_gz_of(dir / "staging", "jdk-21.0.2+13-jre", dir / "p.tar.gz");
    JavaPackage package{tar.size(), "jdk-21.0.2+13-jre.tar.gz", providers.serve("p.tar.gz", tar), sha256_hex(tar),
                        "tar.gz",   "Eclipse Adoptium"};
    auto first = install_java_package(context, package);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->path, dir / "runtime/jdk-21.0.2_13-jre/jdk-21.0.2+13-jre/bin/java");
    EXPECT_EQ(first->major, 21u);
    write_text(dir / "runtime/jdk-21.0.2_13-jre/stale-file", "from before");
    // Without its mark (an earlier version's runtime) it is installed again; one with the mark would be kept.
    stdfs::remove(dir / "runtime/jdk-21.0.2_13-jre" / std::string(kInstalledMark));
    // A folder left by an installation of the same package that was killed is cleared too.
    write_text(dir / "runtime/.jdk-21.0.2_13-jre.0000.partial/x", "killed");

    const auto events_before = providers.events->payloads().size();
    auto second = install_java_package(context, package);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->path, first->path);
    EXPECT_EQ(providers.requests("/files/").size(), 1u);
    EXPECT_FALSE(stdfs::exists(dir / "runtime/jdk-21.0.2_13-jre/stale-file"));
    EXPECT_EQ(entries_of(dir / "runtime"), std::vector<std::string>{"jdk-21.0.2_13-jre"});
    // The skipped download reports size of size once.
    auto events = providers.events->payloads();
    ASSERT_EQ(events.size(), events_before + 1);
    EXPECT_EQ(events.back()["fraction"], 1.0);
}

namespace {

// The unpack as the installation runs it: into the descriptor of its folder, made for it.
Status extract_into(const stdfs::path& archive, const stdfs::path& folder, std::string_view archive_type,
                    const StopSource* cancel = nullptr, std::uint64_t max_bytes = kJavaUnpackedLimitBytes) {
    stdfs::create_directories(folder);
    VELMORA_TRY(velmora::fs::UniqueFd opened, velmora::fs::open_folder_without_links(folder));
    return extract_java_archive_into(archive, opened.get(), archive_type, Stop(cancel), max_bytes);
}

} // namespace

TEST(JavaInstall, ArchiveEntries) {
    auto dir = fresh_dir("entries");
    auto staging = dir / "staging";
    write_text(staging / "pkg/bin/tool", "#!/bin/sh\n");
    write_text(staging / "pkg/lib/setuid", "s");
    write_text(staging / "pkg/lib/shared", "w");
    ::chmod((staging / "pkg/bin/tool").c_str(), 0755);
    ::chmod((staging / "pkg/lib/setuid").c_str(), 04755);
    ::chmod((staging / "pkg/lib/shared").c_str(), 0666);
    stdfs::create_symlink("/etc/passwd", staging / "pkg/lib/link");
    write_text(staging / "outside", "outside");

    auto mode_of = [](const stdfs::path& p) {
        struct stat st {};
        ::stat(p.c_str(), &st);
        return st.st_mode & 07777;
    };
    // tar.gz: the permission bits arrive (minus set-uid and group/other write), links and ".." entries are skipped.
    tar_gz_of(staging / "pkg", ". ../outside", dir / "p.tar.gz", "-P");
    ASSERT_TRUE(extract_into(dir / "p.tar.gz", dir / "tar", "tar.gz"));
    EXPECT_EQ(mode_of(dir / "tar/bin/tool"), 0755u);
    EXPECT_EQ(mode_of(dir / "tar/lib/setuid"), 0755u);
    EXPECT_EQ(mode_of(dir / "tar/lib/shared"), 0644u);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "tar/lib/link")));
    EXPECT_FALSE(stdfs::exists(dir / "outside"));
    EXPECT_FALSE(stdfs::exists(dir / "tar/outside"));

    // zip: the same bits; a link entry (zip -y) is skipped.
    run("cd " + shell_quote((staging / "pkg").string()) + " && zip -q -r -y " + shell_quote((dir / "p.zip").string()) +
        " .");
    ASSERT_TRUE(extract_into(dir / "p.zip", dir / "zip", "zip"));
    EXPECT_EQ(mode_of(dir / "zip/bin/tool"), 0755u);
    EXPECT_EQ(mode_of(dir / "zip/lib/setuid"), 0755u);
    EXPECT_EQ(mode_of(dir / "zip/lib/shared"), 0644u);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "zip/lib/link")));

    auto garbage = dir / "garbage.tar.gz";
    write_text(garbage, "not gzip");
    auto r = extract_into(garbage, dir / "g", "tar.gz");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::Io);
    auto unsupported = extract_into(dir / "p.zip", dir / "u", "7z");
    ASSERT_FALSE(unsupported);
    EXPECT_EQ(unsupported.error().display(), "Unsupported Java archive type: 7z");
}

// Archive entries follow the archive rules, not the modpack's Windows name rules: names such as "conf/a:b" unpack;
// tar drops a leading drive or root; zip refuses a drive, a root or a ".." that climbs out.
TEST(JavaInstall, ArchiveNamesFollowTheArchiveRules) {
    auto dir = fresh_dir("names");
    auto staging = dir / "staging";
    write_text(staging / "jdk/conf/a:b", "colon");
    write_text(staging / "jdk/conf/aux.txt", "device name elsewhere");
    write_text(staging / "jdk/conf/what?.cfg", "question");
    write_text(staging / "jdk/conf/trailing.", "dot");
    write_text(staging / "C:\\win.txt", "drive");
    write_text(dir / "abs/root.txt", "root");

    // Real tar: the names as they are, and an absolute one kept whole with -P.
    tar_gz_of(staging, "jdk C:\\\\win.txt " + shell_quote((dir / "abs/root.txt").string()), dir / "names.tar.gz", "-P");
    auto unpacked = extract_into(dir / "names.tar.gz", dir / "tar", "tar.gz");
    ASSERT_TRUE(unpacked) << unpacked.error().display();
    EXPECT_EQ(read_text(dir / "tar/jdk/conf/a:b"), "colon");
    EXPECT_EQ(read_text(dir / "tar/jdk/conf/aux.txt"), "device name elsewhere");
    EXPECT_EQ(read_text(dir / "tar/jdk/conf/what?.cfg"), "question");
    EXPECT_EQ(read_text(dir / "tar/jdk/conf/trailing."), "dot");
    EXPECT_EQ(read_text(dir / "tar/win.txt"), "drive");
    EXPECT_EQ(read_text(dir / "tar" / dir.relative_path() / "abs/root.txt"), "root");

    // Real zip: the same plain names unpack.
    zip_of(staging, "jdk", dir / "names.zip");
    unpacked = extract_into(dir / "names.zip", dir / "zip", "zip");
    ASSERT_TRUE(unpacked) << unpacked.error().display();
    EXPECT_EQ(read_text(dir / "zip/jdk/conf/a:b"), "colon");
    EXPECT_EQ(read_text(dir / "zip/jdk/conf/trailing."), "dot");

    // Hostile ZIP names (written with Python's zipfile, which stores names as given) fail the whole extraction.
    for (const std::string name : {"/root.txt", "C:/drive.txt", "C:\\drive.txt", "\\root.txt", "a/../../up.txt"}) {
        SCOPED_TRACE(name);
        const auto zip = dir / "hostile.zip";
        run("python3 -c " +
            shell_quote("import sys, zipfile\n"
                        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                        "    z.writestr('jdk/ok.txt', 'ok')\n"
                        "    z.writestr(sys.argv[2], 'x')\n") +
            " " + shell_quote(zip.string()) + " " + shell_quote(name));
        auto refused = extract_into(zip, dir / "hostile", "zip");
        ASSERT_FALSE(refused) << name;
        // The ZIP reader reads "\" in a name as "/".
        std::string shown = name;
        std::replace(shown.begin(), shown.end(), '\\', '/');
        EXPECT_EQ(refused.error().display(), "Java archive entry escapes its directory: " + shown);
        EXPECT_FALSE(stdfs::exists(dir / "hostile/jdk/ok.txt")) << name;
        stdfs::remove_all(dir / "hostile");
    }
}

TEST(JavaInstall, UnpackingStopsPastItsSizeBound) {
    auto dir = fresh_dir("bomb");
    // Two files of 600 KiB and one of 2 MiB, packed small as a bomb is.
    write_text(dir / "two/pkg/a", std::string(600 << 10, '\0'));
    write_text(dir / "two/pkg/b", std::string(600 << 10, '\0'));
    write_text(dir / "one/pkg/big", std::string(2 << 20, '\0'));
    for (const char* set : {"two", "one"}) {
        tar_gz_of(dir / set / "pkg", ".", dir / (std::string(set) + ".tar.gz"));
        run("cd " + shell_quote((dir / set / "pkg").string()) + " && zip -q -r " +
            shell_quote((dir / (std::string(set) + ".zip")).string()) + " .");
    }
    constexpr std::uint64_t kLimit = 1 << 20;
    for (const char* set : {"two", "one"}) {
        for (const char* type : {"tar.gz", "zip"}) {
            const std::string what = std::string(set) + "." + type;
            const auto out = dir / ("out-" + what);
            auto r = extract_into(dir / what, out, type, nullptr, kLimit);
            ASSERT_FALSE(r) << what;
            EXPECT_EQ(r.error().display(), "Java archive unpacks to more than 1 MiB") << what;
            std::uint64_t written = 0;
            for (const auto& e : stdfs::recursive_directory_iterator(out))
                if (e.is_regular_file())
                    written += e.file_size();
            EXPECT_LE(written, kLimit) << what << ": the file that crossed the bound is not left behind";
        }
    }
    // Exactly the bound fits.
    ASSERT_TRUE(extract_into(dir / "two.zip", dir / "fits", "zip", nullptr, 1200 << 10));
    EXPECT_EQ(stdfs::file_size(dir / "fits/b"), 600u << 10);
}

// An entry that is skipped ("../big": it climbs out) is decompressed all the same: its 16 GiB of zeros count against
// the bound, and a cancel stops the skip. The archive is made small: real tar writes the headers (of a sparse file),
// real gzip compresses 64 MiB of zeros once, and the stream repeats that member, as gzip readers allow.
TEST(JavaInstall, SkippedEntriesCountAgainstTheBoundAndACancelStopsThem) {
    auto dir = fresh_dir("skipped");
    write_text(dir / "stage/pkg/a", "first");
    const std::string q = shell_quote(dir.string());
    run("truncate -s 16G " + q + "/stage/big");
    run("cd " + q + "/stage/pkg && { tar --format=gnu -cf - -P a ../big 2>/dev/null; true; } | head -c 1536 > " + q +
        "/head.tar");
    run("cd " + q + " && gzip -c head.tar > bomb.tar.gz && head -c 67108864 /dev/zero | gzip -9 > zeros.gz && " +
        "for i in $(seq 256); do cat zeros.gz; done >> bomb.tar.gz && head -c 1024 /dev/zero | gzip >> bomb.tar.gz");
    stdfs::remove(dir / "stage/big");
    ASSERT_LT(stdfs::file_size(dir / "bomb.tar.gz"), 32u << 20);

    auto bounded = extract_into(dir / "bomb.tar.gz", dir / "bounded", "tar.gz", nullptr, 1 << 20);
    ASSERT_FALSE(bounded);
    EXPECT_EQ(bounded.error().display(), "Java archive unpacks to more than 1 MiB");
    EXPECT_EQ(read_text(dir / "bounded/a"), "first");

    // Cancelled once the first entry is out, while the skip runs: at the default bound of 4 GiB the skip would go on
    // for seconds and end on the bound instead.
    stdfs::create_directories(dir / "cancelled");
    StopSource cancel(LauncherError::cancelled());
    auto work = std::async(std::launch::async,
                           [&] { return extract_into(dir / "bomb.tar.gz", dir / "cancelled", "tar.gz", &cancel); });
    const bool first_out = wait_in_tree(dir / "cancelled", [&] { return stdfs::exists(dir / "cancelled/a"); });
    cancel.raise();
    auto cancelled = work.get();
    ASSERT_TRUE(first_out);
    ASSERT_FALSE(cancelled);
    EXPECT_TRUE(cancelled.error().is_cancelled()) << cancelled.error().display();
}

// An installation of the test runtime's zip in a child process of its own, with its folders under `dir`.
struct ForkedUnpack {
    JavaInstallContext context;
    JavaPackage package;
    pid_t pid = -1;
    stdfs::path partial; // its unpack folder once the java executable is out of the archive; empty when never
};

// Forks the installation, the archive already downloaded (it makes no request), and waits on the file system's
// notices until the java executable is out of the archive: bin/java comes first, well before the rest of the runtime.
ForkedUnpack fork_unpack_until_java(const stdfs::path& dir) {
    const std::string bytes = read_text(TestRuntime::get().zip);
    ForkedUnpack run;
    run.context.downloads_dir = dir / "downloads";
    run.context.runtime_dir = dir / "runtime";
    stdfs::create_directories(run.context.runtime_dir);
    write_text(run.context.downloads_dir / "java/jre17.zip", bytes);
    run.package = {bytes.size(), "jre17.zip", "https://127.0.0.1:9/never", sha256_hex(bytes), "zip", "Azul"};
    run.pid = ::fork();
    if (run.pid == 0) {
        auto r = install_java_package(run.context, run.package);
        ::_exit(r ? 0 : 1);
    }
    if (run.pid < 0)
        return run;
    wait_in_tree(run.context.runtime_dir, [&] {
        for (const auto& folder : list_subdirectories(run.context.runtime_dir))
            if (folder.filename().string().starts_with(".jre17.") &&
                stdfs::exists(folder / "jdk-17-test-jre/bin/java")) {
                run.partial = folder;
                return true;
            }
        return false;
    });
    return run;
}

// kill -9 while the archive is being unpacked leaves nothing that discovery lists; the next installation clears
// what was left and succeeds.
TEST(JavaInstall, KilledDuringExtractionLeavesNoRuntime) {
    auto dir = fresh_dir("killed");
    auto [context, package, pid, partial] = fork_unpack_until_java(dir);
    ASSERT_GE(pid, 0);
    // Killed as soon as the java executable is out of the archive, on the notice of its making.
    const bool killed = !partial.empty();
    if (killed)
        ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(killed);
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_FALSE(stdfs::exists(dir / "runtime/jre17")) << "the installation finished before it was killed";

    EXPECT_TRUE(java_executables(context.runtime_dir, JavaSearchPlaces{}).empty());
    EXPECT_TRUE(discover_java_candidates(context.runtime_dir, JavaSearchPlaces{}).empty());
    // What the next start clears: the half-unpacked folder goes, the finished archive stays for reuse.
    EXPECT_EQ(remove_java_install_leftovers(context.downloads_dir, context.runtime_dir), 1u);
    EXPECT_TRUE(entries_of(context.runtime_dir).empty());
    EXPECT_EQ(entries_of(context.downloads_dir / "java"), std::vector<std::string>{"jre17.zip"});

    auto again = install_java_package(context, package);
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(entries_of(context.runtime_dir), std::vector<std::string>{"jre17"});
    EXPECT_EQ(java_executables(context.runtime_dir, JavaSearchPlaces{}),
              std::vector<stdfs::path>{dir / "runtime/jre17/jdk-17-test-jre/bin/java"});
}

namespace {

// Waits until the child has stopped itself, every thread of it (or is gone: then false), so that nothing it does
// moves under the test's feet.
bool child_stopped(pid_t pid) {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WEXITED | WNOWAIT) == 0 &&
           info.si_code == CLD_STOPPED;
}

// The forked installation is ended and reaped on every way out of the test: stopped, it would outlive it.
struct ReapedChild {
    pid_t pid = -1;
    bool reaped = false;
    ~ReapedChild() {
        if (pid > 0 && !reaped) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// The names made in one folder (created or moved in) from the moment it is made, on the file system's own notices.
class NamesMade {
public:
    explicit NamesMade(const stdfs::path& folder) : in_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        watching_ = in_ && ::inotify_add_watch(in_.get(), folder.c_str(), IN_CREATE | IN_MOVED_TO) >= 0;
    }
    bool watching() const { return watching_; }
    // Every notice of a change is queued as it is made: read once the maker has ended, this is all it made.
    std::vector<std::string> names() {
        std::vector<std::string> out;
        alignas(inotify_event) char buffer[16384];
        for (ssize_t n; (n = ::read(in_.get(), buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n;) {
                const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
                if (event->len > 0)
                    out.emplace_back(event->name);
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        return out;
    }

private:
    velmora::fs::UniqueFd in_;
    bool watching_ = false;
};

// Every entry beneath `root` by its relative name, with its bytes (files) or "/" (folders); nothing when it is gone.
std::map<std::string, std::string> tree_of(const stdfs::path& root) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (stdfs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        out[it->path().lexically_relative(root).string()] = it->is_directory() ? "/" : read_text(it->path());
    return out;
}

// How many regular files there are beneath `root`.
std::size_t files_beneath(const stdfs::path& root) {
    std::size_t count = 0;
    for (const auto& entry : stdfs::recursive_directory_iterator(root))
        count += entry.is_regular_file() ? 1 : 0;
    return count;
}

} // namespace

// Another launcher sharing the local folder starts while this one unpacks (held still with SIGSTOP at the notice of
// the java executable, the archive's first file): its clean-up leaves the unpack folder alone and the installation
// finishes with every file of the archive. An unpack whose folder is removed all the same (by a launcher that does
// not ask) fails: nothing at the final name, nothing made again at any moment; so does one whose folder is moved
// away from its name, and one whose folder is moved away with another (holding a java of its own) put at its name:
// the unpack goes on in its own folder, wherever that is, and never by the name, so nothing is written into the
// other folder, and that folder is neither moved into place nor removed.
TEST(JavaInstall, AnUnpackInProgressIsLeftAloneAndOneWhoseFolderIsRemovedFails) {
    const auto& runtime = TestRuntime::get();
    enum class Meanwhile { LeftAlone, Removed, MovedAway, Replaced };
    const std::pair<Meanwhile, const char*> cases[] = {{Meanwhile::LeftAlone, "unpack-held"},
                                                       {Meanwhile::Removed, "unpack-removed"},
                                                       {Meanwhile::MovedAway, "unpack-moved-away"},
                                                       {Meanwhile::Replaced, "unpack-replaced"}};
    for (const auto& [meanwhile, name] : cases) {
        SCOPED_TRACE(name);
        auto dir = fresh_dir(name);
        // The child stops itself right after the java executable's entry, before the next entry begins (stopped
        // inside an entry's write, an unpack that reopened its folder by name would fail cleanly all the same).
        after_unpacked_entry = [](std::string_view relative) {
            if (relative == "jdk-17-test-jre/bin/java")
                ::raise(SIGSTOP);
        };
        const auto [context, package, pid, partial] = fork_unpack_until_java(dir);
        after_unpacked_entry = nullptr;
        ASSERT_GE(pid, 0);
        ReapedChild child{pid};
        const bool seen = !partial.empty();
        // Stopped before anything is looked at: a child still running renames its temporary files meanwhile.
        const bool stopped = seen && child_stopped(pid);
        // Held at a known point: the java executable is out, and more than the file being written is still to come
        // (an entry after it goes where the unpack's own folder is, or by the name).
        const bool midway = stopped && stdfs::exists(partial) && !stdfs::exists(dir / "runtime/jre17") &&
                            files_beneath(partial) + 2 < files_beneath(runtime.folder);
        std::optional<NamesMade> made;
        std::map<std::string, std::string> put;
        if (midway && meanwhile == Meanwhile::LeftAlone) {
            EXPECT_EQ(remove_java_install_leftovers(context.downloads_dir, context.runtime_dir), 0u);
            EXPECT_TRUE(stdfs::exists(partial / "jdk-17-test-jre/bin/java"));
        }
        if (midway && meanwhile == Meanwhile::Removed)
            stdfs::remove_all(partial);
        if (midway && (meanwhile == Meanwhile::MovedAway || meanwhile == Meanwhile::Replaced))
            stdfs::rename(partial, dir / "moved-away");
        if (midway && meanwhile == Meanwhile::Replaced) {
            fake_runtime(partial, ".");
            put = tree_of(partial);
        }
        if (midway)
            made.emplace(context.runtime_dir);
        ::kill(pid, SIGCONT);
        int status = 0;
        child.reaped = ::waitpid(pid, &status, 0) == pid;
        ASSERT_TRUE(seen);
        ASSERT_TRUE(stopped) << "the installation ended before it was stopped";
        ASSERT_TRUE(midway) << "the installation was past its unpack when it was stopped";
        ASSERT_TRUE(made->watching());
        ASSERT_TRUE(WIFEXITED(status));
        if (meanwhile == Meanwhile::Removed || meanwhile == Meanwhile::MovedAway) {
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_TRUE(entries_of(context.runtime_dir).empty()) << "a partial tree was installed or made again";
            EXPECT_EQ(made->names(), std::vector<std::string>{}) << "made again after it was gone";
            continue;
        }
        if (meanwhile == Meanwhile::Replaced) {
            EXPECT_EQ(WEXITSTATUS(status), 1);
            EXPECT_EQ(entries_of(context.runtime_dir), std::vector<std::string>{partial.filename().string()})
                << "the folder put at the unpack folder's name was moved into place or removed";
            EXPECT_TRUE(tree_of(partial) == put) << "the unpack wrote into the folder put at its name";
            EXPECT_EQ(made->names(), std::vector<std::string>{});
            continue;
        }
        EXPECT_EQ(WEXITSTATUS(status), 0);
        std::size_t files = 0;
        for (const auto& entry : stdfs::recursive_directory_iterator(runtime.folder)) {
            if (!entry.is_regular_file())
                continue;
            const auto installed =
                dir / "runtime/jre17/jdk-17-test-jre" / entry.path().lexically_relative(runtime.folder);
            EXPECT_TRUE(read_text(installed) == read_text(entry.path())) << installed;
            ++files;
        }
        EXPECT_GT(files, 10u);
        EXPECT_EQ(entries_of(context.runtime_dir), std::vector<std::string>{"jre17"});
    }
}

// The folder an unpack opened is removed before anything is written into it: the unpack fails and makes nothing at
// its name again (a write by name would make the folders again and carry on).
TEST(JavaInstall, AnUnpackWhoseFolderIsGoneFailsAndMakesNothingAgain) {
    const auto& runtime = TestRuntime::get();
    for (const auto& [archive, type] : {std::pair{runtime.zip, "zip"}, std::pair{runtime.tar_gz, "tar.gz"}}) {
        SCOPED_TRACE(type);
        auto dir = fresh_dir("unpack-gone");
        stdfs::create_directories(dir / "unpack");
        velmora::fs::UniqueFd folder(::open((dir / "unpack").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(folder);
        stdfs::remove(dir / "unpack");
        auto unpacked = extract_java_archive_into(archive, folder.get(), type);
        EXPECT_FALSE(unpacked);
        EXPECT_FALSE(stdfs::exists(dir / "unpack"));
    }
}

// Every file of the test runtime is at `home` with its bytes; how many differ or are missing.
std::size_t files_missing(const stdfs::path& home) {
    std::size_t missing = 0;
    const auto& runtime = TestRuntime::get();
    for (const auto& entry : stdfs::recursive_directory_iterator(runtime.folder)) {
        if (!entry.is_regular_file())
            continue;
        const auto installed = home / entry.path().lexically_relative(runtime.folder);
        std::error_code ec;
        if (!stdfs::is_regular_file(installed, ec) || read_text(installed) != read_text(entry.path()))
            ++missing;
    }
    return missing;
}

// A reinstall over a runtime that is there already, killed while the old runtime is being removed (on the notice of
// its first removed file; the old one is large, so the kill lands well inside the removal): the package's name holds
// a whole runtime, which discovery offers, and what was left under the leftover name goes at the next start.
TEST(JavaInstall, AReinstallKilledWhileTheOldRuntimeIsRemovedLeavesAWholeRuntimeAtItsName) {
    auto dir = fresh_dir("reinstall-killed");
    const std::string bytes = read_text(TestRuntime::get().zip);
    JavaInstallContext context;
    context.downloads_dir = dir / "downloads";
    context.runtime_dir = dir / "runtime";
    stdfs::create_directories(context.runtime_dir);
    write_text(context.downloads_dir / "java/jre17.zip", bytes);
    const JavaPackage package{bytes.size(), "jre17.zip", "https://127.0.0.1:9/never", sha256_hex(bytes), "zip", "Azul"};
    auto first = install_java_package(context, package);
    ASSERT_TRUE(first) << first.error().display();
    const auto home = dir / "runtime/jre17/jdk-17-test-jre";
    ASSERT_EQ(files_missing(home), 0u);
    // An earlier version's runtime (without the mark), so that it is replaced.
    stdfs::remove(dir / "runtime/jre17" / std::string(kInstalledMark));
    // The old runtime is large: thousands of files in a folder of its own.
    const auto bulk = dir / "runtime/jre17/jdk-17-test-jre/lib/bulk";
    stdfs::create_directories(bulk);
    for (int i = 0; i < 20000; ++i)
        velmora::fs::UniqueFd(::open((bulk / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));

    velmora::fs::UniqueFd in(::inotify_init1(IN_CLOEXEC));
    ASSERT_TRUE(in);
    ASSERT_GE(::inotify_add_watch(in.get(), bulk.c_str(), IN_DELETE), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        auto r = install_java_package(context, package);
        ::_exit(r ? 0 : 1);
    }
    pollfd p{in.get(), POLLIN, 0};
    const bool removing = ::poll(&p, 1, 60'000) == 1;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(removing) << "the old runtime was never removed";

    // The name holds the new runtime, whole, with its mark; the old one (without the bulk) is nowhere at a name.
    EXPECT_EQ(files_missing(home), 0u);
    EXPECT_TRUE(is_whole_managed_package(dir / "runtime/jre17"));
    EXPECT_FALSE(stdfs::exists(bulk));
    EXPECT_EQ(java_executables(context.runtime_dir, JavaSearchPlaces{}), std::vector<stdfs::path>{home / "bin/java"});
    // The old runtime, killed half-removed under a leftover name, goes at the next start.
    remove_java_install_leftovers(context.downloads_dir, context.runtime_dir);
    EXPECT_EQ(entries_of(context.runtime_dir), std::vector<std::string>{"jre17"});
}

// A package folder without the installation's mark (a runtime an earlier version's reinstall cut short, or one an
// earlier version installed whole) is never offered; the next installation of its package replaces it with a whole
// one that is.
TEST(JavaInstall, ARuntimeWithoutTheInstallationsMarkIsNotOfferedAndIsInstalledAgain) {
    auto dir = fresh_dir("unmarked");
    Providers providers;
    auto context = providers.context(dir);
    const std::string tar = read_text(TestRuntime::get().tar_gz);
    providers.set_azul(
        200, "[" + azul_record("zulu17-linux_x64.tar.gz", providers.serve("zulu.tar.gz", tar), sha256_hex(tar)) + "]");
    // What an earlier version left: the runtime at the package's name, here with most of its files gone.
    const auto cut = dir / "runtime/zulu17-linux_x64/jdk-17-test-jre";
    stdfs::create_directories(cut);
    stdfs::copy(TestRuntime::get().folder / "bin", cut / "bin", stdfs::copy_options::recursive);
    ASSERT_TRUE(stdfs::exists(cut / "bin/java"));
    EXPECT_TRUE(java_executables(context.runtime_dir, JavaSearchPlaces{}).empty());
    EXPECT_TRUE(discover_java_candidates(context.runtime_dir, JavaSearchPlaces{}).empty());
    EXPECT_TRUE(is_in_cut_managed_package(context.runtime_dir, cut / "bin/java"));

    auto installed = install_managed_java(context, 17);
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(installed->path, cut / "bin/java");
    EXPECT_EQ(files_missing(cut), 0u);
    EXPECT_FALSE(is_in_cut_managed_package(context.runtime_dir, cut / "bin/java"));
    EXPECT_EQ(entries_of(context.runtime_dir), std::vector<std::string>{"zulu17-linux_x64"});
    auto found = discover_java_candidates(context.runtime_dir, JavaSearchPlaces{});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, cut / "bin/java");
    EXPECT_TRUE(found[0].managed);
}

// A body that sends its first half, then waits until the test lets it go (on every way out of the test).
class HeldBody {
public:
    explicit HeldBody(std::string bytes) : bytes_(std::move(bytes)) {
        server.get("/slow.tar.gz", [this](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(bytes_.size(), "application/gzip",
                                     [this](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         const std::size_t half = bytes_.size() / 2;
                                         if (offset < half)
                                             return sink.write(bytes_.data(), half);
                                         std::unique_lock lock(mutex_);
                                         cv_.wait(lock, [&] { return let_go_; });
                                         return sink.write(bytes_.data() + offset, bytes_.size() - offset);
                                     });
        });
        server.start();
    }
    ~HeldBody() {
        let_go();
        server.stop();
    }
    void let_go() {
        {
            std::lock_guard lock(mutex_);
            let_go_ = true;
        }
        cv_.notify_all();
    }
    net::testing::TestServer server;

private:
    std::string bytes_;
    std::mutex mutex_;
    std::condition_variable cv_;
    bool let_go_ = false;
};

// Two launchers sharing the local folder install one package at once; the second one's server ignores Range (it
// always sends the whole file). The second waits while the first writes the partial archive instead of writing into
// it, and then finds the archive whole: both end with a whole runtime from the one verified archive.
TEST(JavaInstall, TwoInstallationsOfOnePackageAtOnceShareNoPartialArchive) {
    auto dir = fresh_dir("two-at-once");
    const std::string tar = read_text(TestRuntime::get().tar_gz);
    HeldBody slow(tar);
    Providers providers; // its file route ignores Range
    auto first_context = providers.context(dir);
    auto second_context = providers.context(dir); // a client of its own, as another launcher's
    const JavaPackage first_package{tar.size(),      "jre17.tar.gz", slow.server.url("/slow.tar.gz"),
                                    sha256_hex(tar), "tar.gz",       "Eclipse Adoptium"};
    JavaPackage second_package = first_package;
    second_package.download_url = providers.serve("whole.tar.gz", tar);
    const auto part = dir / "downloads/java/jre17.tar.gz.part";

    velmora::testing::LogCapture log;
    auto first = std::async(std::launch::async, [&] { return install_java_package(first_context, first_package); });
    auto half_written = [&] {
        std::error_code ec;
        auto size = stdfs::file_size(part, ec);
        return !ec && size >= tar.size() / 2;
    };
    const bool half = velmora::testing::wait_for_file_change(part, half_written, std::chrono::seconds(60)) ==
                      velmora::testing::WaitEnd::ready;
    if (!half)
        slow.let_go();
    ASSERT_TRUE(half) << "the first download never wrote its first half";

    auto second = std::async(std::launch::async, [&] { return install_java_package(second_context, second_package); });
    // The second waits for the first (or, were it a second writer, ends first on its own).
    auto waited = [&] { return !log.lines("waiting for another download of the same file").empty(); };
    velmora::testing::wait_for_file_change(
        log.folder() / "velmora.log",
        [&] { return waited() || second.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
        std::chrono::seconds(60));
    const bool second_waited = waited();
    slow.let_go();
    auto first_result = first.get();
    auto second_result = second.get();
    EXPECT_TRUE(second_waited) << "the second download did not wait for the first";
    ASSERT_TRUE(first_result) << first_result.error().display();
    ASSERT_TRUE(second_result) << second_result.error().display();
    EXPECT_TRUE(read_text(dir / "downloads/java/jre17.tar.gz") == tar) << "the archive at its name is not the package";
    EXPECT_FALSE(stdfs::exists(part));
    EXPECT_TRUE(providers.requests("/files/").empty()) << "the second fetched what the first had finished";
    EXPECT_EQ(files_missing(dir / "runtime/jre17/jdk-17-test-jre"), 0u);
    EXPECT_EQ(entries_of(dir / "runtime"), std::vector<std::string>{"jre17"});
}

// Another process holds the archives' folder exclusively (a clean-up that hangs, a launcher stopped in one): an
// installation waiting for it answers a cancel, and the launcher's exit, without waiting for the holder.
TEST(JavaInstall, ACancelAndTheExitReachTheWaitForTheArchivesFolder) {
    for (const bool exit : {false, true}) {
        SCOPED_TRACE(exit ? "exit" : "cancel");
        auto dir = fresh_dir(exit ? "held-exit" : "held-cancel");
        Providers providers;
        auto context = providers.context(dir);
        StopSource cancel(LauncherError::cancelled());
        context.cancel = &cancel;
        const std::string tar = read_text(TestRuntime::get().tar_gz);
        const JavaPackage package{tar.size(),      "jre17.tar.gz", providers.serve("jre17.tar.gz", tar),
                                  sha256_hex(tar), "tar.gz",       "Eclipse Adoptium"};
        stdfs::create_directories(context.downloads_dir / "java");
        velmora::fs::UniqueFd holder(::open((context.downloads_dir / "java").c_str(), O_RDONLY | O_DIRECTORY));
        ASSERT_TRUE(holder);
        ASSERT_EQ(::flock(holder.get(), LOCK_EX | LOCK_NB), 0);

        velmora::testing::LogCapture log;
        auto work = std::async(std::launch::async, [&] { return install_java_package(context, package); });
        // Let go on every way out, so that the installation ends (and the test with it) even when it never answers.
        struct LetGo {
            velmora::fs::UniqueFd& fd;
            ~LetGo() { fd.reset(); }
        } let_go{holder};
        const bool waiting =
            velmora::testing::wait_for_file_change(
                log.folder() / "velmora.log", [&] { return !log.lines("waiting for another launcher").empty(); },
                std::chrono::seconds(60)) == velmora::testing::WaitEnd::ready;
        ASSERT_TRUE(waiting) << "the installation never waited for the folder";
        if (exit)
            context.client->close_all();
        else
            cancel.raise();
        // The bound only ends a hang: the answer comes within a tick of the stop.
        ASSERT_EQ(work.wait_for(std::chrono::seconds(30)), std::future_status::ready)
            << "the wait did not answer the stop";
        auto result = work.get();
        ASSERT_FALSE(result);
        if (exit)
            EXPECT_FALSE(result.error().is_cancelled()) << result.error().display();
        else
            EXPECT_EQ(result.error().display(), "ui.launch.feedback.cancelled");
        EXPECT_TRUE(providers.requests("/files/").empty());
        EXPECT_TRUE(entries_of(context.runtime_dir).empty());
    }
}

// kill -9 while the archive downloads leaves its partial file; the next start's clean-up removes it.
TEST(JavaInstall, KilledDuringDownloadLeavesAPartialFileTheCleanUpRemoves) {
    auto dir = fresh_dir("killed-download");
    // The body stops after its first 64 KiB until the test ends.
    std::mutex mutex;
    std::condition_variable cv;
    bool finished = false;
    net::testing::TestServer server;
    server.get("/archive.zip", [&](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(1 << 20, "application/zip",
                                 [&](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                     if (offset == 0)
                                         return sink.write(std::string(64 << 10, 'z').data(), 64 << 10);
                                     std::unique_lock lock(mutex);
                                     cv.wait(lock, [&] { return finished; });
                                     return false;
                                 });
    });
    // Forked before the server's threads start: a child forked while other threads run may inherit a lock one of
    // them held (the allocator's, under the sanitizers) and never reach its download. It learns the port by a pipe.
    int port_pipe[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    const auto downloads_dir = dir / "downloads";
    const auto runtime_dir = dir / "runtime";
    stdfs::create_directories(runtime_dir);
    const auto part = downloads_dir / "java/jre17.zip.part";
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(port_pipe[1]);
        int port = 0;
        if (::read(port_pipe[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port))
            ::_exit(2);
        const std::string origin = "https://127.0.0.1:" + std::to_string(port);
        net::HttpClientOptions options;
        options.site_base_url = origin;
        options.extra_ca_file = net::testing::TestPki::get().ca_pem.string();
        JavaInstallContext context;
        context.client = *net::build_http_client(options);
        context.downloads_dir = downloads_dir;
        context.runtime_dir = runtime_dir;
        JavaPackage package{1 << 20, "jre17.zip", origin + "/archive.zip", sha256_hex("x"), "zip", "Eclipse Adoptium"};
        auto r = install_java_package(context, package);
        ::_exit(r ? 0 : 1);
    }
    ::close(port_pipe[0]);
    server.start();
    // Declared after the server: the held reply is let go (on every way out of the test) before the server stops.
    auto let_go = [&] {
        {
            std::lock_guard lock(mutex);
            finished = true;
        }
        cv.notify_all();
    };
    struct LetGo {
        decltype(let_go)& f;
        ~LetGo() { f(); }
    } let_go_at_exit{let_go};
    const int port = server.port();
    const bool told = ::write(port_pipe[1], &port, sizeof port) == static_cast<ssize_t>(sizeof port);
    ::close(port_pipe[1]);
    ASSERT_TRUE(told);
    auto part_size = [&] {
        std::error_code ec;
        auto size = stdfs::file_size(part, ec);
        return ec ? 0 : size;
    };
    // The kill comes once the first 64 KiB are in the partial file, however long the child takes to get there; a
    // child that ended before is a failure of its own.
    // Woken by the writes into the archives' folder and by the child's end; the bound only ends a hang.
    velmora::fs::UniqueFd child(velmora::testing::open_pidfd(pid));
    ASSERT_TRUE(child);
    const auto arrived = velmora::testing::wait_for_file_change(
        part, [&] { return part_size() >= (64u << 10); }, std::chrono::minutes(2), child.get());
    ASSERT_NE(arrived, velmora::testing::WaitEnd::other)
        << "the download ended before its partial file held the first bytes";
    ASSERT_EQ(arrived, velmora::testing::WaitEnd::ready) << "the partial file never held the first bytes";
    int status = 0;
    // While the download runs, another launcher's start-up clean-up leaves its partial file alone.
    EXPECT_EQ(remove_java_install_leftovers(downloads_dir, runtime_dir), 0u);
    EXPECT_EQ(part_size(), 64u << 10);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    let_go();
    ASSERT_TRUE(WIFSIGNALED(status));
    ASSERT_EQ(stdfs::file_size(part), 64u << 10);

    EXPECT_EQ(remove_java_install_leftovers(downloads_dir, runtime_dir), 1u);
    EXPECT_TRUE(entries_of(downloads_dir / "java").empty());
    EXPECT_TRUE(entries_of(runtime_dir).empty());
}

TEST(JavaInstall, CancelStopsBeforeTheNextStep) {
    auto dir = fresh_dir("cancel");
    Providers providers;
    auto context = providers.context(dir);
    auto flag = std::make_shared<StopSource>(LauncherError::cancelled());
    flag->raise();
    context.cancel = flag.get();
    auto r = install_managed_java(context, 17);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "ui.launch.feedback.cancelled");
    EXPECT_TRUE(providers.requests("/").empty());
}

// Names an installation gives its partial archive and its half-unpacked folder, and names it never gives.
TEST(JavaInstall, LeftoverNamesAreExactlyTheInstallationsOwn) {
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::pair<std::string, bool> downloads[] = {
        {"zulu17.44.53-ca-jre17.0.8.1-linux_x64.tar.gz.part", true},
        {"OpenJDK17U-jre_x64_linux_hotspot_17.0.9_9.tar.gz.part", true},
        {"OpenJDK17U-jre_x64_linux_hotspot_17.0.9_9.tar.gz", false}, // a finished archive is reused
        {".part", false},
        {".hidden.zip.part", false},
        {"with space.zip.part", false},
        {"x.zip.part.tmp", false},
    };
    for (const auto& [name, leftover] : downloads)
        EXPECT_EQ(is_java_download_leftover(name), leftover) << name;
    const std::pair<std::string, bool> runtime[] = {
        {".jdk-21.0.2_13-jre." + uuid + ".partial", true},
        {".zulu17." + uuid + ".partial", true},
        {"jdk-21.0.2_13-jre", false},
        {".jdk." + uuid, false},
        {"jdk." + uuid + ".partial", false},
        {".jdk.0000.partial", false},
        {".." + uuid + ".partial", false},
        {"." + uuid + ".partial", false},
        {".jdk.0F8FAD5B-D9CB-469F-A165-70867728950E.partial", false},
        {".jdk.0f8fad5b-d9cb-169f-a165-70867728950e.partial", false}, // not a version 4 UUID
        {".jdk.0f8fad5bd9cb469fa16570867728950e.partial", false},
    };
    for (const auto& [name, leftover] : runtime)
        EXPECT_EQ(is_java_unpack_leftover(name), leftover) << name;
}

// kill -9 during the download and during the unpacking; what they left is removed by those names (files and folders
// of the right kind only, nothing through a link), everything else stays.
TEST(JavaInstall, LeftoversOfKilledInstallationsAreRemovedAndNothingElse) {
    auto dir = fresh_dir("leftovers");
    const auto downloads = dir / "downloads";
    const auto runtime = dir / "runtime";
    const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
    write_text(dir / "outside/keep", "not ours");
    const auto part = downloads / "java/jre17.zip.part";
    const auto partial = runtime / (".jre17." + uuid + ".partial");
    write_text(part, "cut");
    write_text(partial / "jdk-17/bin/java", "cut");
    stdfs::create_directory_symlink(dir / "outside", partial / "jdk-17/link");
    const std::vector<stdfs::path> kept = {
        downloads / "java/jre17.zip",
        runtime / "jre17/jdk-17/bin/java",
        runtime / ".jre17.0000.partial/x",
        downloads / ("runtime-packages/p.zip.part"),
        runtime / (".file." + uuid + ".partial"), // a file, where the installation makes folders
    };
    for (const auto& path : kept)
        write_text(path, "kept");
    // A folder named like a partial archive, and a link named like a partial folder: neither is of the right kind.
    stdfs::create_directories(downloads / "java/folder.zip.part/inside");
    stdfs::create_directory_symlink(dir / "outside", runtime / (".linked." + uuid + ".partial"));

    EXPECT_EQ(remove_java_install_leftovers(downloads, runtime), 2u);
    EXPECT_FALSE(stdfs::exists(part));
    EXPECT_FALSE(stdfs::exists(partial));
    for (const auto& path : kept)
        EXPECT_TRUE(stdfs::exists(path)) << path;
    EXPECT_TRUE(stdfs::exists(downloads / "java/folder.zip.part/inside"));
    EXPECT_TRUE(stdfs::is_symlink(runtime / (".linked." + uuid + ".partial")));
    EXPECT_EQ(read_text(dir / "outside/keep"), "not ours");

    // A link in place of the archives folder is not listed.
    auto other = fresh_dir("leftovers-link");
    write_text(other / "elsewhere/x.zip.part", "not ours");
    stdfs::create_directories(other / "downloads");
    stdfs::create_directory_symlink(other / "elsewhere", other / "downloads/java");
    EXPECT_EQ(remove_java_install_leftovers(other / "downloads", other / "runtime"), 0u);
    EXPECT_TRUE(stdfs::exists(other / "elsewhere/x.zip.part"));
}

// A link put on the way inside the folder being unpacked into (by someone else: the archive's own links are never
// made) is not followed: the unpack fails and nothing is written where the link leads.
TEST(JavaInstall, AnUnpackNeverFollowsALinkPutOnItsWay) {
    const auto& runtime = TestRuntime::get();
    for (const auto& [archive, type] : {std::pair{runtime.zip, "zip"}, std::pair{runtime.tar_gz, "tar.gz"}})
        for (const std::string at : {"jdk-17-test-jre", "jdk-17-test-jre/lib"}) {
            SCOPED_TRACE(std::string(type) + ", a link at " + at);
            auto dir = fresh_dir("unpack-link");
            stdfs::create_directories((dir / "unpack" / at).parent_path());
            stdfs::create_directories(dir / "outside");
            stdfs::create_directory_symlink(dir / "outside", dir / "unpack" / at);
            velmora::fs::UniqueFd folder(::open((dir / "unpack").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            ASSERT_TRUE(folder);
            auto unpacked = extract_java_archive_into(archive, folder.get(), type);
            EXPECT_FALSE(unpacked) << "the unpack went through the link";
            if (!unpacked) {
                EXPECT_EQ(unpacked.error().kind(), LauncherError::Kind::Security) << unpacked.error().display();
            }
            EXPECT_TRUE(stdfs::is_empty(dir / "outside")) << "written where the link leads";
            EXPECT_TRUE(stdfs::is_symlink(dir / "unpack" / at));
        }
}

namespace {

// A runtime whose java is the stand-in that finds its home through /proc/self/exe: <staging>/jre/bin/java and the
// file it reads, <staging>/jre/lib/modules; packed as tar.gz.
std::string stand_in_runtime(const stdfs::path& dir) {
    const auto home = dir / "stand-in/jre";
    stdfs::create_directories(home / "bin");
    stdfs::copy_file(VELMORA_STAND_IN_JAVA, home / "bin/java", stdfs::copy_options::overwrite_existing);
    write_text(home / "lib/modules", std::string(256 << 10, 'm'));
    return tar_gz_of(dir / "stand-in", "jre", dir / "stand-in.tar.gz");
}

// The stand-in started as a game from `java`: it has found its home and read once when this returns.
struct StartedGame {
    pid_t pid = -1;
    velmora::fs::UniqueFd in;  // closing it lets the game end
    velmora::fs::UniqueFd out; // "ready"
};

StartedGame start_game(const stdfs::path& java) {
    int in[2], out[2];
    StartedGame game;
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
        return game;
    game.pid = ::fork();
    if (game.pid == 0) {
        ::dup2(in[0], 0);
        ::dup2(out[1], 1);
        ::execl(java.c_str(), java.c_str(), "-jar", "game.jar", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    game.in = velmora::fs::UniqueFd(in[1]);
    game.out = velmora::fs::UniqueFd(out[0]);
    char ready[6] = {};
    if (::read(game.out.get(), ready, 5) != 5 || std::string(ready) != "ready") {
        ::kill(game.pid, SIGKILL);
        ::waitpid(game.pid, nullptr, 0);
        game.pid = -1;
    }
    return game;
}

// Lets the game end and answers its exit status (-1 when it did not exit on its own).
int end_game(StartedGame& game) {
    game.in.reset();
    int status = 0;
    if (::waitpid(game.pid, &status, 0) != game.pid || !WIFEXITED(status))
        return -1;
    return WEXITSTATUS(status);
}

struct Identity {
    dev_t dev = 0;
    ino_t ino = 0;
    friend bool operator==(const Identity&, const Identity&) = default;
};

Identity identity_of(const stdfs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
        return {};
    return {st.st_dev, st.st_ino};
}

} // namespace

// Two launchers sharing the runtime folder install one package at once: the second is still downloading when the
// first puts its runtime in place, and a game starts from that runtime's java. The second then finds the whole
// runtime at the name and keeps it (the same folder, not a copy) instead of swapping it away: the game, which finds
// its home through its own executable's path, reads its files throughout and after.
TEST(JavaInstall, AWholeRuntimeAGameStartedFromIsNeverSwappedAway) {
    auto dir = fresh_dir("never-swapped");
    const std::string tar = stand_in_runtime(dir);
    Providers providers; // builds the second launcher's client
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const auto root = dir / std::to_string(round);
        HeldBody slow(tar);
        // The first launcher finds its archive kept from before; the second downloads its own.
        JavaInstallContext first_context;
        first_context.downloads_dir = root / "first-downloads";
        first_context.runtime_dir = root / "runtime";
        write_text(first_context.downloads_dir / "java/sim17.tar.gz", tar);
        auto second_context = providers.context(root);
        second_context.runtime_dir = first_context.runtime_dir;
        JavaPackage package{tar.size(),      "sim17.tar.gz", slow.server.url("/slow.tar.gz"),
                            sha256_hex(tar), "tar.gz",       "Eclipse Adoptium"};

        auto second = std::async(std::launch::async, [&] { return install_java_package(second_context, package); });
        const auto part = second_context.downloads_dir / "java/sim17.tar.gz.part";
        const bool half = velmora::testing::wait_for_file_change(
                              part,
                              [&] {
                                  std::error_code ec;
                                  return stdfs::file_size(part, ec) >= tar.size() / 2 && !ec;
                              },
                              std::chrono::seconds(60)) == velmora::testing::WaitEnd::ready;
        if (!half)
            slow.let_go();
        ASSERT_TRUE(half) << "the second download never wrote its first half";

        auto first = install_java_package(first_context, package);
        if (!first)
            slow.let_go();
        ASSERT_TRUE(first) << first.error().display();
        const auto package_folder = first_context.runtime_dir / "sim17";
        const Identity placed = identity_of(package_folder);
        StartedGame game = start_game(first->path);
        if (game.pid < 0)
            slow.let_go();
        ASSERT_GE(game.pid, 0) << "the game did not start";

        slow.let_go();
        auto second_result = second.get();
        const int status = end_game(game);
        ASSERT_TRUE(second_result) << second_result.error().display();
        EXPECT_EQ(second_result->path, first->path);
        EXPECT_TRUE(second_result->managed);
        EXPECT_EQ(status, 0) << "the game lost its runtime's files";
        EXPECT_TRUE(identity_of(package_folder) == placed) << "the runtime at the name was replaced";
        EXPECT_EQ(entries_of(first_context.runtime_dir), std::vector<std::string>{"sim17"});
    }
}

// An installation that starts while a whole runtime of its package stands at the name uses it: no archive is
// fetched and nothing is unpacked or made in the runtime folder.
TEST(JavaInstall, AnInstallationStartedBesideAWholeRuntimeFetchesAndUnpacksNothing) {
    auto dir = fresh_dir("beside-whole");
    const std::string tar = stand_in_runtime(dir);
    Providers providers;
    auto context = providers.context(dir);
    const JavaPackage package{tar.size(),      "sim17.tar.gz", providers.serve("sim17.tar.gz", tar),
                              sha256_hex(tar), "tar.gz",       "Eclipse Adoptium"};
    auto first = install_java_package(context, package);
    ASSERT_TRUE(first) << first.error().display();
    ASSERT_EQ(providers.requests("/files/").size(), 1u);
    // Another launcher's: its own archives' folder, the shared runtime folder.
    auto other = providers.context(dir / "other");
    other.runtime_dir = context.runtime_dir;
    const Identity placed = identity_of(context.runtime_dir / "sim17");

    velmora::fs::UniqueFd in(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    ASSERT_TRUE(in);
    ASSERT_GE(::inotify_add_watch(in.get(), context.runtime_dir.c_str(), IN_CREATE | IN_MOVED_TO | IN_MOVED_FROM), 0);
    auto second = install_java_package(other, package);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->path, first->path);
    EXPECT_TRUE(second->managed);
    EXPECT_EQ(second->major, 17u);
    EXPECT_EQ(providers.requests("/files/").size(), 1u) << "the archive was fetched again";
    EXPECT_FALSE(stdfs::exists(other.downloads_dir / "java/sim17.tar.gz"));
    alignas(inotify_event) char buffer[4096];
    EXPECT_LT(::read(in.get(), buffer, sizeof buffer), 0) << "something was made in the runtime folder";
    EXPECT_TRUE(identity_of(context.runtime_dir / "sim17") == placed);
}

// Where renameat2's flags are refused, the old runtime (an earlier version's, without the mark) is renamed aside
// first; when the new one then cannot take the name (EIO, as a network file system may answer), the old one is back
// at its name and nothing is left under another name.
TEST(JavaInstall, TheFallbackPutsTheOldRuntimeBackWhenTheNewOneCannotGoIn) {
    auto dir = fresh_dir("fallback-back");
    const std::string tar = stand_in_runtime(dir);
    JavaInstallContext context;
    context.downloads_dir = dir / "downloads";
    context.runtime_dir = dir / "runtime";
    write_text(context.downloads_dir / "java/sim17.tar.gz", tar);
    const JavaPackage package{tar.size(),      "sim17.tar.gz", "https://127.0.0.1:9/never",
                              sha256_hex(tar), "tar.gz",       "Azul"};
    ASSERT_TRUE(install_java_package(context, package));
    const auto old = context.runtime_dir / "sim17";
    stdfs::remove(old / std::string(kInstalledMark));
    write_text(old / "jre/old-file", "the old runtime");

    std::optional<Result<JavaCandidate>> result;
    int refused_swaps = 0;
    const bool supervised = velmora::testing::with_syscalls_supervised(
        {SYS_renameat, SYS_renameat2},
        [&](const velmora::testing::SupervisedCall& call) -> std::optional<int> {
            if (call.number == SYS_renameat2)
                return EINVAL;
            // The new runtime taking the name fails; the old one's way back does not.
            if (call.string_arg(1).starts_with(".sim17.") && call.string_arg(3) == "sim17" && refused_swaps++ == 0)
                return EIO;
            return std::nullopt;
        },
        [&] { result.emplace(install_java_package(context, package)); });
    if (!supervised)
        GTEST_SKIP() << "a seccomp filter cannot be installed here";
    ASSERT_TRUE(result);
    ASSERT_FALSE(*result);
    EXPECT_GE(refused_swaps, 1);
    EXPECT_EQ(read_text(old / "jre/old-file"), "the old runtime");
    EXPECT_EQ(entries_of(context.runtime_dir), std::vector<std::string>{"sim17"});
}

// The launcher's exit (the shared client's close) ends an unpack under way, while a large entry is being
// decompressed: the installation answers with the exit's reason, not at the size bound seconds later.
TEST(JavaInstall, TheExitEndsAnUnpackUnderWay) {
    auto dir = fresh_dir("exit-unpack");
    write_text(dir / "stage/pkg/a", "first");
    const std::string q = shell_quote(dir.string());
    run("truncate -s 16G " + q + "/stage/big");
    run("cd " + q + "/stage/pkg && { tar --format=gnu -cf - -P a ../big 2>/dev/null; true; } | head -c 1536 > " + q +
        "/head.tar");
    run("cd " + q + " && gzip -c head.tar > bomb.tar.gz && head -c 67108864 /dev/zero | gzip -9 > zeros.gz && " +
        "for i in $(seq 256); do cat zeros.gz; done >> bomb.tar.gz && head -c 1024 /dev/zero | gzip >> bomb.tar.gz");
    stdfs::remove(dir / "stage/big");
    const std::string bytes = read_text(dir / "bomb.tar.gz");
    Providers providers;
    auto context = providers.context(dir);
    StopSource cancel(LauncherError::cancelled());
    context.cancel = &cancel;
    write_text(context.downloads_dir / "java/bomb.tar.gz", bytes);
    const JavaPackage package{bytes.size(),      "bomb.tar.gz", "https://127.0.0.1:9/never",
                              sha256_hex(bytes), "tar.gz",      "Azul"};
    auto work = std::async(std::launch::async, [&] { return install_java_package(context, package); });
    const bool first_out = wait_in_tree(context.runtime_dir, [&] {
        for (const auto& folder : list_subdirectories(context.runtime_dir))
            if (stdfs::exists(folder / "a"))
                return true;
        return false;
    });
    context.client->close_all();
    // The bound only ends a hang.
    ASSERT_EQ(work.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    auto result = work.get();
    ASSERT_TRUE(first_out) << "the unpack never began";
    ASSERT_FALSE(result);
    ASSERT_TRUE(context.client->stopped());
    EXPECT_EQ(result.error().display(), context.client->stopped()->display());
    EXPECT_TRUE(entries_of(context.runtime_dir).empty());
}

// The exit also ends the wait for the file system's sync before the mark (a sync held as a slow disk holds it): the
// installation answers with the exit's reason while the sync still runs, and marks and places nothing.
TEST(JavaInstall, TheExitEndsTheWaitForTheSyncBeforeTheMark) {
    auto dir = fresh_dir("exit-sync");
    const std::string tar = stand_in_runtime(dir);
    Providers providers;
    auto context = providers.context(dir);
    write_text(context.downloads_dir / "java/sim17.tar.gz", tar);
    const JavaPackage package{tar.size(),      "sim17.tar.gz", "https://127.0.0.1:9/never",
                              sha256_hex(tar), "tar.gz",       "Azul"};
    std::promise<Result<JavaCandidate>> answered;
    auto answer = answered.get_future();
    bool syncing = false;
    bool answered_while_syncing = false;
    const bool supervised = velmora::testing::with_syscalls_supervised(
        {SYS_syncfs},
        [&](const velmora::testing::SupervisedCall&) -> std::optional<int> {
            syncing = true;
            context.client->close_all();
            // The bound only ends a hang; the sync is let go either way.
            answered_while_syncing = answer.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
            return std::nullopt;
        },
        [&] { answered.set_value(install_java_package(context, package)); });
    if (!supervised)
        GTEST_SKIP() << "a seccomp filter cannot be installed here";
    ASSERT_TRUE(syncing) << "no sync was made";
    EXPECT_TRUE(answered_while_syncing) << "the installation waited for the sync";
    auto result = answer.get();
    ASSERT_FALSE(result);
    ASSERT_TRUE(context.client->stopped());
    EXPECT_EQ(result.error().display(), context.client->stopped()->display());
    EXPECT_TRUE(entries_of(context.runtime_dir).empty());
}

// Two installations of one package reach the name at once: the one that looked at the name first (held here at its
// swap) keeps the runtime folder's lock until it has put its runtime in place, so the other waits, then finds that
// whole runtime and keeps it; neither ever finds the name free once the other has looked.
TEST(JavaInstall, TheLookAtTheNameAndTheSwapAreOneStepForOtherInstallations) {
    auto dir = fresh_dir("one-step");
    const std::string tar = stand_in_runtime(dir);
    JavaInstallContext first;
    first.downloads_dir = dir / "first-downloads";
    first.runtime_dir = dir / "runtime";
    write_text(first.downloads_dir / "java/sim17.tar.gz", tar);
    JavaInstallContext second = first;
    second.downloads_dir = dir / "second-downloads";
    write_text(second.downloads_dir / "java/sim17.tar.gz", tar);
    const JavaPackage package{tar.size(),      "sim17.tar.gz", "https://127.0.0.1:9/never",
                              sha256_hex(tar), "tar.gz",       "Azul"};

    velmora::testing::LogCapture log;
    std::optional<Result<JavaCandidate>> first_result;
    std::future<Result<JavaCandidate>> second_result;
    bool second_ended_meanwhile = true;
    const bool supervised = velmora::testing::with_syscalls_supervised(
        {SYS_renameat2},
        [&](const velmora::testing::SupervisedCall& call) -> std::optional<int> {
            if (second_result.valid() || call.string_arg(3) != "sim17")
                return std::nullopt;
            // The first is at its swap: the second runs its whole installation meanwhile, up to the wait.
            second_result = std::async(std::launch::async, [&] { return install_java_package(second, package); });
            velmora::testing::wait_for_file_change(
                log.folder() / "velmora.log",
                [&] {
                    return !log.lines("waiting for another launcher to put its runtime in place").empty() ||
                           second_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
                },
                std::chrono::seconds(60));
            second_ended_meanwhile = second_result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
            return std::nullopt;
        },
        [&] { first_result.emplace(install_java_package(first, package)); });
    if (!supervised)
        GTEST_SKIP() << "a seccomp filter cannot be installed here";
    ASSERT_TRUE(second_result.valid()) << "the first never reached its swap";
    auto second_answer = second_result.get();
    ASSERT_TRUE(first_result && *first_result) << first_result->error().display();
    ASSERT_TRUE(second_answer) << second_answer.error().display();
    EXPECT_FALSE(second_ended_meanwhile) << "the second put its runtime in place while the first was at its swap";
    EXPECT_EQ(second_answer->path, (*first_result)->path);
    EXPECT_EQ(entries_of(first.runtime_dir), std::vector<std::string>{"sim17"});
}
