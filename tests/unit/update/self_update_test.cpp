/*
 * Tests the launcher self-update end to end against a local HTTPS release site: the update check,
 * the download with its progress events, the signature and executable checks, the replacement of
 * the running file and the restart. Release bundles the site, an HTTP client, a fresh folder
 * holding the old executable, and knobs that the site's handlers read on each request, so a test
 * changes a member and then calls check or install. Refusal tests expect the old executable
 * untouched, no restart, the in-progress flag cleared and nothing staged left beside it. Stall and
 * retry tests replace the download clock and the pause through net::DownloadTiming. The last tests
 * drive StagedFile, replace_executable and leftover removal directly, including a flock hook that
 * runs an update in the middle of a cleanup.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <elf.h>
#include <fcntl.h>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/log_capture.hpp"
#include "core/base64.hpp"
#include "net/http_client.hpp"
#include "net/support.hpp"
#include "update/executable_check.hpp"
#include "update/self_update.hpp"
#include "update/support.hpp"

namespace velmora::update {
namespace {

using namespace testing;
using net::testing::TestPki;
using net::testing::TestServer;

// Only its bytes matter: tests compare the executable against it to show that a refused update
// left the old file in place.
const std::string kOld = "\x7f"
                         "ELF the running launcher";
// The released launcher: a real program of this machine that answers --version with 9.9.9.
const std::string& next_launcher() {
    // Built once per process on first use and shared by every test; the function-local static
    // makes concurrent first calls wait for a single construction.
    static const std::string bytes = stand_in_launcher("9.9.9");
    return bytes;
}

class RecordingSink final : public state::EventSink {
public:
    // Can run on whichever thread the install emits from, so the list is locked. Every event must
    // be the progress event, and returning true reports it delivered.
    bool emit(std::string_view event, const json::Value& payload) override {
        std::lock_guard lock(mutex_);
        EXPECT_EQ(event, kUpdateProgressEvent);
        events_.push_back(payload);
        return true;
    }
    std::vector<json::Value> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<json::Value> events_;
};

// A release site on 127.0.0.1 with the updater endpoint and one package, and the launcher's side of things.
struct Release {
    MinisignKey key{"update-key"};
    TestServer server;
    std::shared_ptr<net::HttpClient> client;
    // Each Release gets its own empty folder, so the staged and previous files of one case never
    // meet another's.
    stdfs::path dir = fresh_dir("update");
    stdfs::path executable = dir / "velmora";
    int restarts = 0;
    // Passed to the install as its one-at-a-time flag; tests check that it is false again after
    // every outcome.
    std::atomic<bool> in_progress{false};
    RecordingSink events;

    // What the site publishes; changed by the tests before they call in.
    std::string version = "9.9.9";
    // Resetting it publishes a release without notes, which the check reports as notes:null.
    std::optional<std::string> notes = "Faster start.";
    std::string package = next_launcher();
    // Base64 of the whole .minisig text, set by sign(); a test that changes package must sign
    // again.
    std::string signature;
    // Any status other than 200 ends the endpoint reply with no body.
    int endpoint_status = 200;
    int package_status = 200;
    // The package's address as the release names it; the site's own https address when unset.
    std::optional<std::string> package_url;
    bool chunked = false;
    // A chunked body that never ends.
    bool endless = false;
    // When set, the package reply waits until it is released.
    std::shared_future<void> hold;
    // When set, the package reply sends this many bytes of a longer body and then waits until it is released.
    std::optional<std::size_t> stall_after;
    // When set, the first package reply announces the whole package and breaks off after this many bytes.
    std::optional<std::size_t> cut_first_after;
    // Set by the package reply once it holds (after the bytes of `stall_after`, if any).
    std::atomic<bool> holding{false};
    // A held reply that the client never left (far beyond the moment a stall limit ends it).
    std::atomic<bool> outlasted{false};

    // The future is copied first, so a test resetting hold does not touch the object being waited
    // on. holding is set before the wait, so the test clock starts moving. A reply still not
    // released after 30 s marks outlasted.
    void hold_here() {
        auto released = hold;
        holding = true;
        if (released.wait_for(std::chrono::seconds(30)) != std::future_status::ready)
            outlasted = true;
    }

    Release() {
        // The three captures take target, arch and current version; the check test expects them
        // filled as linux, x86_64 and 1.0.7.
        server.get(R"(/launcher-releases/updater/([^/]+)/([^/]+)/([^/]+))", [this](const auto&, auto& res) {
            res.status = endpoint_status;
            if (endpoint_status != 200)
                return;
            json::Value body = {{"version", version}, {"pub_date", "2026-12-01T10:00:00Z"}};
            if (notes)
                body["notes"] = *notes;
            // Only the linux-x86_64 entry points at this site. package_url overrides it; otherwise
            // the package comes from the server's own /files/velmora.
            body["platforms"] = {
                {"windows-x86_64", {{"url", "https://example.invalid/x.exe"}, {"signature", "x"}}},
                {"linux-x86_64",
                 {{"url", package_url.value_or(server.url("/files/velmora"))}, {"signature", signature}}}};
            res.set_content(body.dump(), "application/json");
        });
        // Modes are tried in a fixed order: stall_after, then a cut first reply, then hold, then
        // the status, then whole or chunked content.
        server.get("/files/velmora", [this](const auto&, auto& res) {
            if (stall_after) {
                // Sends zeros in pieces of at most 64 KiB until exactly stall_after bytes are out,
                // e.g. 2 MiB in 32 pieces. It then holds and returns false, which ends the body.
                res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, auto& sink) {
                    if (offset < *stall_after) {
                        static const std::string zeros(1 << 16, '\0');
                        return sink.write(zeros.data(), std::min(zeros.size(), *stall_after - offset));
                    }
                    hold_here();
                    return false;
                });
                return;
            }
            // package_requests() already counts the request being served, so only the first
            // package request is cut and a retry gets the whole file.
            if (cut_first_after && package_requests() == 1) {
                // The provider announces package.size() as the length but stops at
                // cut_first_after, so the client receives a body shorter than announced.
                res.set_content_provider(package.size(), "application/octet-stream",
                                         [this](std::size_t offset, std::size_t, auto& sink) {
                                             if (offset >= *cut_first_after)
                                                 return false;
                                             return sink.write(package.data() + offset, *cut_first_after - offset);
                                         });
                return;
            }
            // A default or reset hold has no shared state, so valid() is false and the reply goes
            // straight on.
            if (hold.valid())
                hold_here();
            res.status = package_status;
            if (package_status != 200)
                return res.set_content("gone", "text/plain");
            if (!chunked)
                return res.set_content(package, "application/octet-stream");
            // No length is announced. Plain mode sends 64 KiB pieces and calls done at the end;
            // endless mode writes 1 MiB of zeros on every call and never finishes.
            res.set_chunked_content_provider("application/octet-stream", [this](std::size_t offset, auto& sink) {
                if (endless) {
                    static const std::string zeros(1 << 20, '\0');
                    return sink.write(zeros.data(), zeros.size());
                }
                if (offset >= package.size()) {
                    sink.done();
                    return true;
                }
                auto n = std::min<std::size_t>(65536, package.size() - offset);
                sink.write(package.data() + offset, n);
                return true;
            });
        });
        // The server must run before the client is built from its origin; the extra CA file makes
        // the client accept the test server's certificate.
        server.start();
        net::HttpClientOptions options;
        options.site_base_url = server.origin();
        options.extra_ca_file = TestPki::get().ca_pem.string();
        client = *net::build_http_client(options);
        // The old launcher starts as mode 0755, which the install tests expect the replacement to
        // keep.
        write_text(executable, kOld);
        ::chmod(executable.c_str(), 0755);
        sign(comment_for(version));
    }
    // The handlers read the members below the server: they end (and the server's threads join) before any goes.
    ~Release() { server.stop(); }

    void sign(const std::string& comment, bool legacy = false) {
        // Signs the current package bytes, so call it again after changing package; legacy selects
        // minisign's non-prehashed algorithm.
        signature = base64::encode(key.sign(package, comment, legacy));
    }

    UpdaterSettings settings() const {
        UpdaterSettings s;
        // The check fills the placeholders; with current_version 1.0.7, the published 9.9.9 counts
        // as newer.
        s.endpoint = server.origin() + "/launcher-releases/updater/{{target}}/{{arch}}/{{current_version}}";
        s.public_key = key.public_setting();
        s.current_version = "1.0.7";
        return s;
    }

    Status install(const net::DownloadTiming& timing = net::DownloadTiming::real()) {
        // The restart callback only counts calls and succeeds, so one successful install leaves
        // restarts at 1.
        InstallTarget target{executable, [this]() -> Status {
                                 ++restarts;
                                 return {};
                             }};
        return install_launcher_update(settings(), client, events, in_progress, target, timing);
    }

    std::size_t package_requests() const {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            n += r.path == "/files/velmora" ? 1 : 0;
        return n;
    }

    std::vector<std::string> phases() const {
        std::vector<std::string> out;
        for (const auto& e : events.events())
            out.push_back(e["phase"].get<std::string>());
        return out;
    }
};

// Content still kOld, no restart and the flag cleared together show that a refused update changed
// nothing.
void expect_untouched(const Release& release, const std::string& what) {
    EXPECT_EQ(read_text(release.executable), kOld) << what;
    EXPECT_EQ(release.restarts, 0) << what;
    EXPECT_FALSE(release.in_progress.load()) << what;
}

void expect_only_the_executable(const Release& release, const std::string& what) {
    // Any file other than the executable, such as a staged .new file or velmora.previous, fails
    // with its path.
    for (const auto& entry : stdfs::directory_iterator(release.dir))
        EXPECT_EQ(entry.path().filename(), "velmora") << what << ": left behind: " << entry.path();
}

TEST(LauncherUpdateCheck, OffersOnlyAGreaterVersionFromTheFilledEndpoint) {
    Release release;
    auto offered = check_launcher_update(release.settings(), release.client);
    ASSERT_TRUE(offered) << offered.error().display();
    ASSERT_TRUE(*offered);
    EXPECT_EQ(launcher_update_to_json(**offered).dump(),
              R"({"version":"9.9.9","notes":"Faster start.","mandatory":false})");
    // Exactly one request, sent to the endpoint with target, arch and current version filled in.
    auto requests = release.server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].path, "/launcher-releases/updater/linux/x86_64/1.0.7");

    release.notes.reset();
    EXPECT_EQ(launcher_update_to_json(**check_launcher_update(release.settings(), release.client)).dump(),
              R"({"version":"9.9.9","notes":null,"mandatory":false})");

    // Equal, lower, and a pre-release of the current version are all not greater than 1.0.7, so
    // each check succeeds with no offer.
    for (const char* version : {"1.0.7", "1.0.6", "1.0.7-rc.1", "0.9.0"}) {
        release.version = version;
        auto none = check_launcher_update(release.settings(), release.client);
        ASSERT_TRUE(none) << version;
        EXPECT_FALSE(*none) << version;
    }
    // A 204 from the endpoint is a successful check with an empty result, not an error.
    release.endpoint_status = 204;
    auto none = check_launcher_update(release.settings(), release.client);
    ASSERT_TRUE(none) << none.error().display();
    EXPECT_FALSE(none->has_value());
}

TEST(LauncherUpdateCheck, FailuresAreLauncherUpdateErrors) {
    Release release;
    release.endpoint_status = 500;
    auto failed = check_launcher_update(release.settings(), release.client);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), LauncherError::Kind::Other);
    EXPECT_EQ(failed.error().display(), "launcher update: the release endpoint answered with status 500");

    // Only the first check, the one answered with status 500, reached the site; with no public key
    // the second check fails before sending anything.
    auto settings = release.settings();
    settings.public_key = "";
    EXPECT_EQ(check_launcher_update(settings, release.client).error().display(),
              "launcher update: no updater public key is configured");
    EXPECT_EQ(release.server.request_count(), 1u) << "an unusable configuration asks nothing";
}

TEST(LauncherUpdateInstall, PrehashedAndLegacySignaturesBothInstallAndRestart) {
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        Release release;
        // Re-signing each iteration selects the algorithm, and a fresh Release each iteration
        // keeps folders and events apart.
        release.sign(comment_for("9.9.9"), legacy);
        auto installed = release.install();
        ASSERT_TRUE(installed) << installed.error().display();
        EXPECT_EQ(read_text(release.executable), next_launcher());
        struct stat st {};
        ASSERT_EQ(::stat(release.executable.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0755u);
        EXPECT_EQ(release.restarts, 1);
        EXPECT_FALSE(release.in_progress.load());
        for (const auto& entry : stdfs::directory_iterator(release.dir))
            EXPECT_EQ(entry.path().filename(), "velmora") << "left behind: " << entry.path();

        // Expected sequence: downloading at 0 with no total, then downloading with growing counts
        // and the announced total, then verifying at the full size, then restarting at 0.
        auto events = release.events.events();
        ASSERT_GE(events.size(), 4u);
        EXPECT_EQ(events.front().dump(),
                  R"({"phase":"downloading","transferredBytes":0,"totalBytes":null,"fraction":null})");
        std::uint64_t last = 0;
        for (std::size_t i = 1; i + 2 < events.size(); ++i) {
            const auto& e = events[i];
            EXPECT_EQ(e["phase"], "downloading");
            EXPECT_GT(e["transferredBytes"].get<std::uint64_t>(), last);
            last = e["transferredBytes"].get<std::uint64_t>();
            EXPECT_EQ(e["totalBytes"], next_launcher().size());
            // With a total, fraction is transferred divided by total, e.g. half the bytes gives
            // 0.5.
            EXPECT_DOUBLE_EQ(e["fraction"].get<double>(), double(last) / double(next_launcher().size()));
        }
        EXPECT_EQ(last, next_launcher().size());
        EXPECT_EQ(events[events.size() - 2].dump(), R"({"phase":"verifying","transferredBytes":)" +
                                                        std::to_string(next_launcher().size()) +
                                                        R"(,"totalBytes":null,"fraction":null})");
        EXPECT_EQ(events.back().dump(),
                  R"({"phase":"restarting","transferredBytes":0,"totalBytes":null,"fraction":null})");
    }
}

// Where the file system refuses every lock (a home folder on NFS without a lock daemon, played by the preloaded
// stand-in), the update installs all the same and the log says it went on without the staged file's lock. The test
// runs itself again in a child process under the stand-in.
TEST(LauncherUpdateInstall, InstallsWhereTheFileSystemHasNoLocks) {
    // The parent run finds the variable unset. It runs this test binary again, filtered to this
    // one test, with the variable set and the lock-refusing library preloaded. It then judges the
    // child by its exit status and output.
    if (std::getenv("VELMORA_TEST_UNDER_NO_LOCKS") == nullptr) {
        const auto dir = fresh_dir("update-no-locks");
        // Appended to any existing ASAN_OPTIONS, so sanitizer builds do not abort when another
        // library is preloaded ahead of the ASan runtime.
        std::string asan = "verify_asan_link_order=0";
        if (const char* options = std::getenv("ASAN_OPTIONS"); options && *options)
            asan = std::string(options) + ":" + asan;
        // Each piece is single-quoted for the shell; the output goes to a file so that a failure
        // can show it.
        const std::string command = "VELMORA_TEST_UNDER_NO_LOCKS=1 ASAN_OPTIONS=" + shell_quote(asan) +
                                    " LD_PRELOAD=" + shell_quote(VELMORA_NO_LOCKS_LIBRARY) + " " +
                                    shell_quote(stdfs::read_symlink("/proc/self/exe").string()) +
                                    " --gtest_filter=LauncherUpdateInstall.InstallsWhereTheFileSystemHasNoLocks > " +
                                    shell_quote((dir / "out").string()) + " 2>&1";
        const int status = std::system(command.c_str());
        const std::string out = read_text(dir / "out");
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
        // Requiring one passed test also catches a filter that matched nothing, which would still
        // exit 0.
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
        return;
    }
    // The stand-in is in place: every lock is refused.
    const auto probe = fresh_dir("update-no-locks-probe") / "probe";
    write_text(probe, "x");
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const int locked = ::flock(fd, LOCK_EX | LOCK_NB);
    const int error = errno;
    ::close(fd);
    ASSERT_TRUE(locked != 0 && error == ENOLCK) << "the process does not run under the stand-in";

    // Captures log lines from here on, so the message about going on without the lock can be
    // looked up after the install.
    velmora::testing::LogCapture log;
    Release release;
    auto installed = release.install();
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(read_text(release.executable), next_launcher());
    EXPECT_EQ(release.restarts, 1);
    expect_only_the_executable(release, "no locks");
    EXPECT_FALSE(log.lines("going on without the staged update's lock").empty());
}

TEST(LauncherUpdateInstall, APackageInATarGzInstallsTheExecutableItHolds) {
    Release release;
    // tar runs in the parent with -C and packs the folder, so the archive's entries are
    // bundle/velmora and bundle/README.
    auto staging = fresh_dir("update-tar") / "bundle";
    write_text(staging / "velmora", next_launcher());
    write_text(staging / "README", "notes");
    auto archive = staging.parent_path() / "velmora.tar.gz";
    run("tar -czf " + shell_quote(archive.string()) + " -C " + shell_quote(staging.parent_path().string()) + " bundle");
    release.package = read_text(archive);
    // The package changed, so it must be signed again or verification would refuse it.
    release.sign(comment_for("9.9.9"));
    auto installed = release.install();
    ASSERT_TRUE(installed) << installed.error().display();
    EXPECT_EQ(read_text(release.executable), next_launcher());
}

TEST(LauncherUpdateInstall, RefusedPackagesLeaveTheExecutableAlone) {
    struct Case {
        std::string what;
        // arrange changes the fresh Release before the install; error is matched as a prefix of
        // the message.
        std::function<void(Release&)> arrange;
        std::string error;
    } cases[] = {
        {"a flipped byte", [](Release& r) { r.package[50] ^= 0x20; },
         "launcher update: the update signature does not match the downloaded package"},
        {"a signature by another key",
         [](Release& r) {
             // A whole signature file from another key, base64-wrapped as sign() does it, so only
             // the key check can refuse it.
             r.signature = base64::encode(MinisignKey("update-other").sign(r.package, comment_for("9.9.9")));
         },
         "launcher update: the update was signed with another key"},
        {"a comment naming another version", [](Release& r) { r.sign(comment_for("9.9.8")); },
         "launcher update: the update signature was made for version 9.9.8, not for the offered version 9.9.9"},
        {"a comment naming no version", [](Release& r) { r.sign("timestamp:1700000000\tfile:velmora"); },
         "launcher update: The update signature does not specify the version it was signed for, which "
         "`requireSignedVersion` requires. Re-sign and re-publish this release, or disable `requireSignedVersion`."},
        {"a package that is no executable",
         [](Release& r) {
             r.package = "<html>not a launcher</html>";
             r.sign(comment_for("9.9.9"));
         },
         "launcher update: the package is neither an executable nor a tar.gz archive"},
        {"a package address that is not https while the endpoint is",
         [](Release& r) {
             r.package_url = "http://" + r.server.origin().substr(std::string("https://").size()) + "/files/velmora";
         },
         "launcher update: the update package address is not https: http://127.0.0.1:"},
        {"a body that never ends",
         [](Release& r) {
             // With chunked and endless set, zeros arrive without a length forever, so only the
             // 512 MiB limit can end the download.
             r.chunked = true;
             r.endless = true;
         },
         "launcher update: the package is larger than 512 MiB"},
        {"a download status error", [](Release& r) { r.package_status = 404; },
         "launcher update: Download request failed with status: 404"},
        {"no newer release", [](Release& r) { r.endpoint_status = 204; }, "Launcher is already up to date."},
        {"the same version", [](Release& r) { r.version = "1.0.7"; }, "Launcher is already up to date."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Release release;
        c.arrange(release);
        auto installed = release.install();
        ASSERT_FALSE(installed) << c.what;
        EXPECT_TRUE(installed.error().display().starts_with(c.error)) << c.what << ": " << installed.error().display();
        expect_untouched(release, c.what);
        expect_only_the_executable(release, c.what); // no staged package left beside it
        auto phases = release.phases();
        // Already-up-to-date refusals are Backend errors that come before any download, so no
        // event is sent. Every other refusal is Other, begins its events at 0 bytes and never
        // reaches restarting.
        if (c.error.starts_with("Launcher is already")) {
            EXPECT_EQ(installed.error().kind(), LauncherError::Kind::Backend);
            EXPECT_TRUE(phases.empty()) << c.what;
        } else {
            EXPECT_EQ(installed.error().kind(), LauncherError::Kind::Other);
            ASSERT_FALSE(phases.empty()) << c.what;
            EXPECT_EQ(release.events.events().front()["transferredBytes"], 0) << c.what;
            EXPECT_EQ(std::count(phases.begin(), phases.end(), "restarting"), 0) << c.what;
        }
    }
}

// A tar.gz holding one file named velmora with these bytes.
std::string tar_gz_holding(const std::string& bytes) {
    // tar runs in the parent with -C, so the file sits in the archive as bundle/velmora.
    auto staging = fresh_dir("update-tar") / "bundle";
    write_text(staging / "velmora", bytes);
    auto archive = staging.parent_path() / "velmora.tar.gz";
    run("tar -czf " + shell_quote(archive.string()) + " -C " + shell_quote(staging.parent_path().string()) + " bundle");
    return read_text(archive);
}

TEST(LauncherUpdateInstall, ABrokenExecutableIsRefusedBeforeItReplacesTheRunningOne) {
    const std::string& good = next_launcher();
    // The prefix shared by the structural refusals; the run-time refusals have their own whole
    // messages.
    const std::string refused = "launcher update: the new executable is not an ELF executable for this machine: ";
    struct Case {
        std::string what;
        std::string package;
        std::string error;
    } cases[] = {
        {"a tar.gz holding a script", tar_gz_holding("#!/bin/sh\necho Velmora 9.9.9\n"), refused + "no ELF signature"},
        {"a tar.gz holding an empty file", tar_gz_holding(""), refused + "no ELF signature"},
        {"a bare signature",
         "\x7f"
         "ELF",
         refused + "the file ends inside its header"},
        {"an executable cut in half", good.substr(0, good.size() / 2), refused + "the file ends inside a segment"},
        {"a tar.gz holding an executable cut in half", tar_gz_holding(good.substr(0, good.size() / 2)),
         refused + "the file ends inside a segment"},
        {"an object file", stand_in_object(), refused + "not a program"},
        {"an executable that exits 1 at once", stand_in_launcher("9.9.9", 1),
         "launcher update: the new executable failed to start: --version ended with exit code 1"},
        {"an executable of another version", stand_in_launcher("9.9.8"),
         "launcher update: the new executable reports version `9.9.8`, not the offered 9.9.9"},
    };
    for (const auto& c : cases) {
        Release release;
        release.package = c.package;
        // Re-signed over the broken bytes, so the signature checks pass and only the executable
        // checks can refuse the package; each message is compared whole.
        release.sign(comment_for("9.9.9"));
        auto installed = release.install();
        ASSERT_FALSE(installed) << c.what;
        EXPECT_EQ(installed.error().display(), c.error) << c.what;
        EXPECT_EQ(installed.error().kind(), LauncherError::Kind::Other) << c.what;
        expect_untouched(release, c.what);
        expect_only_the_executable(release, c.what);
        auto phases = release.phases();
        EXPECT_EQ(std::count(phases.begin(), phases.end(), "restarting"), 0) << c.what;
    }
}

TEST(LauncherUpdateInstall, AFailedRestartPutsThePreviousExecutableBack) {
    Release release;
    bool previous_kept = false;
    // A target of its own. During the restart, its callback records whether the new file is in
    // place and the old one sits at velmora.previous, then fails with ENOEXEC.
    InstallTarget target{release.executable, [&]() -> Status {
                             // The new one is in place and the old one still at hand while it starts.
                             previous_kept = read_text(release.executable) == next_launcher() &&
                                             read_text(release.dir / "velmora.previous") == kOld;
                             return fail(LauncherError::io(ENOEXEC));
                         }};
    auto installed =
        install_launcher_update(release.settings(), release.client, release.events, release.in_progress, target);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(previous_kept);
    EXPECT_EQ(installed.error().display(),
              "launcher update: the launcher could not restart: " + LauncherError::io(ENOEXEC).display() +
                  "; the previous version is back in place");
    // A failed restart restores the old bytes, clears the flag and leaves no previous file behind.
    EXPECT_EQ(read_text(release.executable), kOld);
    EXPECT_FALSE(release.in_progress.load());
    expect_only_the_executable(release, "after the failed restart");
}

TEST(ExecutableCheck, OnlyAWholeProgramOfThisMachinePasses) {
    const std::string& good = next_launcher();
    ASSERT_TRUE(check_elf_executable(good));
    // Returns a copy of the good executable with the given bytes written from offset onward, so
    // each case alters one header field.
    auto changed = [&](std::size_t offset, std::initializer_list<unsigned char> bytes) {
        std::string out = good;
        for (unsigned char b : bytes)
            out[offset++] = static_cast<char>(b);
        return out;
    };
    // The bytes 0x28 0x00 written to e_machine read little-endian as 40, the number the message
    // names. Byte 3 of e_phoff set to 0x7f pushes the offset to at least 0x7f000000, far past the
    // file. A copy of sizeof(Elf64_Ehdr) = 64 bytes holds only the header.
    const std::string prefix = "the new executable is not an ELF executable for this machine: ";
    struct Case {
        std::string what;
        std::string bytes;
        std::string error;
    } cases[] = {
        {"32-bit", changed(EI_CLASS, {ELFCLASS32}), "another word size"},
        {"big-endian", changed(EI_DATA, {ELFDATA2MSB}), "another byte order"},
        {"another machine", changed(offsetof(Elf64_Ehdr, e_machine), {0x28, 0x00}), "machine 40"},
        {"no program headers", changed(offsetof(Elf64_Ehdr, e_phnum), {0, 0}),
         "its program headers lie outside the file"},
        {"program headers past the end", changed(offsetof(Elf64_Ehdr, e_phoff) + 3, {0x7f}),
         "its program headers lie outside the file"},
        {"only the header", good.substr(0, sizeof(Elf64_Ehdr)), "its program headers lie outside the file"},
    };
    for (const auto& c : cases) {
        auto checked = check_elf_executable(c.bytes);
        ASSERT_FALSE(checked) << c.what;
        EXPECT_EQ(checked.error().display(), prefix + c.error) << c.what;
    }
}

TEST(ExecutableCheck, TheProgramMustAnswerItsVersionInTime) {
    auto dir = fresh_dir("version-check");
    // Writes the bytes as a 0755 file in the test folder and returns its path.
    auto program = [&](const std::string& name, const std::string& bytes) {
        write_text(dir / name, bytes);
        ::chmod((dir / name).c_str(), 0755);
        return dir / name;
    };
    auto good = program("good", next_launcher());
    EXPECT_TRUE(check_reports_version(good, "9.9.9", std::chrono::seconds(5)));
    // This program never answers. The 300 ms limit must end the check, and the 3 s bound shows the
    // check did not wait the program out.
    auto hangs = program("hangs", stand_in_launcher("9.9.9", 0, /*hang=*/true));
    auto started = std::chrono::steady_clock::now();
    auto hung = check_reports_version(hangs, "9.9.9", std::chrono::milliseconds(300));
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().display(), "the new executable did not answer --version within 300 ms");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3));

    // As these cases show, the version comes from the first line, with the leading name and the
    // surrounding blanks dropped; empty output gives an empty string.
    EXPECT_EQ(reported_version("Velmora 1.0.7\nmore\n"), "1.0.7");
    EXPECT_EQ(reported_version("  9.9.9  \n"), "9.9.9");
    EXPECT_EQ(reported_version(""), "");
}

TEST(LauncherUpdateInstall, ABodyWithoutLengthGivesNullTotalsAndGrowingCounts) {
    Release release;
    // Chunked replies announce no length, so every middle event has a null total and fraction
    // while its count still grows to the full size.
    release.chunked = true;
    ASSERT_TRUE(release.install());
    auto events = release.events.events();
    std::uint64_t last = 0;
    for (std::size_t i = 1; i + 2 < events.size(); ++i) {
        EXPECT_TRUE(events[i]["totalBytes"].is_null());
        EXPECT_TRUE(events[i]["fraction"].is_null());
        EXPECT_GT(events[i]["transferredBytes"].get<std::uint64_t>(), last);
        last = events[i]["transferredBytes"].get<std::uint64_t>();
    }
    EXPECT_EQ(last, next_launcher().size());
}

TEST(LauncherUpdateInstall, OneAtATimeAndTheFlagFallsAfterAFailure) {
    Release release;
    std::promise<void> gate;
    // With hold set and status 503, the first install's package reply waits for the gate and then
    // fails.
    release.hold = gate.get_future().share();
    release.package_status = 503;
    auto first = std::async(std::launch::async, [&] { return release.install(); });
    // Two requests, the endpoint and the package, mean the first install is inside its download
    // and has raised the flag.
    ASSERT_TRUE(release.server.wait_for_requests(2));
    EXPECT_TRUE(release.in_progress.load());

    // The second call is refused at once as a Backend error and must not lower the flag that the
    // first install still holds.
    auto second = release.install();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), LauncherError::Kind::Backend);
    EXPECT_EQ(second.error().display(), "Launcher update is already in progress.");
    EXPECT_TRUE(release.in_progress.load()) << "the refusal leaves the running install's flag";

    // Releasing the gate lets the held 503 reply go out, so the first install fails and lowers the
    // flag.
    gate.set_value();
    auto failed = first.get();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "launcher update: Download request failed with status: 503");
    EXPECT_FALSE(release.in_progress.load());

    // With hold cleared and status 200, a third install succeeds, which shows that the flag a
    // failure leaves behind blocks nothing.
    release.hold = {};
    release.package_status = 200;
    auto third = release.install();
    EXPECT_TRUE(third) << third.error().display();
    EXPECT_EQ(release.restarts, 1);
}

TEST(LauncherUpdateInstall, AStalledPackageEndsTheInstallAfterThreeAttemptsAndASecondInstallCanStart) {
    struct Case {
        const char* name;
        std::optional<std::size_t> stall_after;
    };
    // One case holds before any byte is sent; the other sends 2 << 20 = 2097152 bytes and then
    // holds.
    for (const Case c : {Case{"held reply", std::nullopt}, Case{"stopped after 2 MiB", std::size_t{2} << 20}}) {
        SCOPED_TRACE(c.name);
        std::promise<void> release_held;
        Release release;
        // Declared after the site, so the held replies are let go before it stops.
        struct Unblock {
            std::promise<void>& p;
            // Setting the promise in the destructor frees every reply still blocked in hold_here.
            ~Unblock() { p.set_value(); }
        } unblock{release_held};
        release.hold = release_held.get_future().share();
        release.stall_after = c.stall_after;

        // The download's clock stands still until the site holds the reply; from then on each reading is one stall
        // limit later, until the attempt has ended (the pause before the next one).
        net::DownloadTiming timing = net::DownloadTiming::real();
        const auto start = std::chrono::steady_clock::now();
        std::int64_t steps = 0; // read on the install's thread only
        std::vector<std::chrono::milliseconds> pauses;
        // Until the site holds, steps stays 0 and time stands still. After that, every reading
        // adds one stall_timeout, so the next check already sees a full stall.
        timing.now = [&] {
            if (release.holding.load())
                ++steps;
            return start + steps * timing.stall_timeout;
        };
        // Records each backoff and clears holding, so the next attempt's clock stands still again
        // until its own reply holds.
        timing.pause = [&](std::chrono::milliseconds d) {
            pauses.push_back(d);
            release.holding = false;
        };

        auto stalled = release.install(timing);
        // A held reply waits up to 30 s, so outlasted still being false means the install returned
        // before that.
        EXPECT_FALSE(release.outlasted.load()) << "the stall limit did not end a held attempt";
        ASSERT_FALSE(stalled);
        EXPECT_EQ(stalled.error().kind(), LauncherError::Kind::Other);
        EXPECT_TRUE(stalled.error().display().starts_with("launcher update: ")) << stalled.error().display();
        EXPECT_NE(stalled.error().display().find("no data arrived for 60 s"), std::string::npos)
            << stalled.error().display();
        // Three attempts in all, with a 200 ms pause and then a 400 ms pause between them; no
        // package completed, so verifying never appears.
        EXPECT_EQ(release.package_requests(), 3u);
        EXPECT_EQ(pauses, (std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200),
                                                                  std::chrono::milliseconds(400)}));
        expect_untouched(release, c.name);
        auto phases = release.phases();
        EXPECT_EQ(std::count(phases.begin(), phases.end(), "verifying"), 0);

        // The flag fell: a second install starts, and with the package served it goes through.
        release.stall_after.reset();
        release.hold = {};
        auto second = release.install(timing);
        ASSERT_TRUE(second) << second.error().display();
        EXPECT_EQ(release.restarts, 1);
        EXPECT_EQ(read_text(release.executable), next_launcher());
    }
}

// A transfer that broke off half-way is tried again from the start: the second, whole reply alone is what gets
// checked and installed, not the first one's bytes followed by it.
TEST(LauncherUpdateInstall, AReplyCutHalfWayIsFetchedAgainWholeAndInstalled) {
    Release release;
    // Half of the package arrives under a full announced length, which the download treats as a
    // broken transfer to try again.
    release.cut_first_after = next_launcher().size() / 2;
    net::DownloadTiming timing = net::DownloadTiming::real();
    std::vector<std::chrono::milliseconds> pauses;
    timing.pause = [&](std::chrono::milliseconds d) { pauses.push_back(d); };
    auto installed = release.install(timing);
    ASSERT_TRUE(installed) << installed.error().display();
    // Two package requests and one 200 ms pause: the retry starts over, and the installed bytes
    // equal the whole package.
    EXPECT_EQ(release.package_requests(), 2u);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(200)});
    EXPECT_EQ(release.restarts, 1);
    EXPECT_EQ(read_text(release.executable), next_launcher());
}

// fraction is null without a total or with a total of 0, capped at 1.0 when more than the total
// arrived, and printed at full double precision for 1/3.
TEST(UpdateProgress, FractionIsLimitedToOneAndNeedsATotal) {
    struct Case {
        std::uint64_t transferred;
        std::optional<std::uint64_t> total;
        std::string fraction;
    } cases[] = {
        {0, std::nullopt, "null"}, {5, 0, "null"},  {5, 10, "0.5"},
        {15, 10, "1.0"},           {10, 10, "1.0"}, {1, 3, "0.3333333333333333"},
    };
    for (const auto& c : cases) {
        auto json = update_progress_to_json("downloading", c.transferred, c.total);
        EXPECT_EQ(json["fraction"].dump(), c.fraction) << c.transferred;
    }
}

// Only plain decimal digits that fit in 64 bits count. A sign, a trailing letter, an empty value,
// or 99999999999999999999999 (beyond the uint64 maximum of about 1.8e19) gives nothing.
TEST(AnnouncedLength, IsAnUnsignedDecimalOrNothing) {
    struct Case {
        std::optional<std::string> header;
        std::optional<std::uint64_t> length;
    } cases[] = {
        {"1234", 1234},
        {"0", 0},
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"-1", std::nullopt},
        {"12x", std::nullopt},
        {"+5", std::nullopt},
        {"99999999999999999999999", std::nullopt},
    };
    for (const auto& c : cases) {
        net::HttpResponseHead head;
        if (c.header)
            head.headers.emplace_back("Content-Length", *c.header);
        EXPECT_EQ(announced_length(head), c.length) << c.header.value_or("(none)");
    }
}

} // namespace
} // namespace velmora::update

namespace velmora::update {
namespace {

TEST(UpdateStaging, LeftoversOfAKilledUpdateGoButNotAFileAnotherLauncherHolds) {
    auto dir = fresh_dir("staging");
    const auto executable = dir / "velmora";
    write_text(executable, "\x7f"
                           "ELF");
    // A live staged file beside the executable; its name must pass the staged-name rule.
    auto held = StagedFile::create(executable);
    ASSERT_TRUE(held) << held.error().display();
    EXPECT_TRUE(is_staged_name(held->path().filename().string(), "velmora")) << held->path();
    // Removed names are the base name, a dot, exactly 12 lowercase hex digits and .new. Upper-case
    // hex, 11 digits, another base name or another suffix keep the file.
    const std::vector<std::string> leftovers = {"velmora.0123456789ab.new", "velmora.ffffffffffff.new"};
    const std::vector<std::string> kept = {"velmora.0123456789AB.new", "velmora.0123456789a.new",
                                           "velmora-headless.0123456789ab.new", "velmora.0123456789ab.tmp"};
    for (const auto& name : leftovers)
        write_text(dir / name, "cut");
    for (const auto& name : kept)
        write_text(dir / name, "kept");

    // Returns the number of files removed: the two leftovers, not the held staged file.
    EXPECT_EQ(remove_leftover_staged_files(executable), leftovers.size());
    for (const auto& name : leftovers)
        EXPECT_FALSE(stdfs::exists(dir / name)) << name;
    for (const auto& name : kept)
        EXPECT_TRUE(stdfs::exists(dir / name)) << name;
    EXPECT_TRUE(stdfs::exists(held->path())) << "held by a running update";

    // Dropped without being moved into place, it goes.
    const auto staged = held->path();
    // Assigning a failure destroys the held StagedFile, whose destruction removes its file.
    held = fail(LauncherError::other("dropped"));
    EXPECT_FALSE(stdfs::exists(staged));
}

} // namespace
} // namespace velmora::update

namespace velmora::update {
namespace {

TEST(UpdateStaging, ThePreviousExecutableOfAKilledUpdateGoesButNotWhileAnUpdateHoldsIt) {
    auto dir = fresh_dir("previous");
    const auto executable = dir / "velmora";
    write_text(executable, kOld);
    ::chmod(executable.c_str(), 0755);
    const std::vector<std::string> others = {"velmora.previous.old", "velmora-headless.previous", "velmora.Previous"};
    for (const auto& name : others)
        write_text(dir / name, "not ours");

    // replace_executable moves the staged file into place and keeps the old one at
    // velmora.previous, reported back in previous.
    auto staged = StagedFile::create(executable);
    ASSERT_TRUE(staged) << staged.error().display();
    ASSERT_TRUE(fs::write_all(staged->write_fd(), next_launcher()));
    auto replaced = replace_executable(executable, std::move(*staged), "9.9.9");
    ASSERT_TRUE(replaced) << replaced.error().display();
    const auto previous = dir / "velmora.previous";
    ASSERT_EQ(replaced->previous, previous);

    // The restart starts a launcher while the update still holds the previous executable for a failed restart.
    EXPECT_EQ(remove_leftover_staged_files(executable), 0u);
    EXPECT_EQ(read_text(previous), kOld);

    // Killed between the rename and the restart: nothing holds it any more, and the next start removes it.
    { auto killed = std::move(*replaced); }
    ASSERT_TRUE(stdfs::exists(previous));
    EXPECT_EQ(remove_leftover_staged_files(executable), 1u);
    EXPECT_FALSE(stdfs::exists(previous));
    EXPECT_EQ(read_text(executable), next_launcher());
    for (const auto& name : others)
        EXPECT_TRUE(stdfs::exists(dir / name)) << name;
}

} // namespace
} // namespace velmora::update

namespace velmora::update {
namespace {

// Stands in for flock: once the stale previous executable is locked, another launcher's update runs right then.
ino_t stale_inode = 0;
// Run once by lock_then_update from inside the cleanup's lock of the stale file; the test resets
// it afterwards.
std::function<void()> after_stale_lock;

// Takes the lock for real first. Only a successful lock of the stale inode fires the hook, and
// std::exchange clears it before the call, so it runs at most once.
int lock_then_update(int fd, int operation) {
    const int rc = ::flock(fd, operation);
    struct stat st {};
    if (rc == 0 && after_stale_lock && ::fstat(fd, &st) == 0 && st.st_ino == stale_inode)
        std::exchange(after_stale_lock, nullptr)();
    return rc;
}

TEST(UpdateStaging, TheStartUpNeverRemovesAnUpdatesFreshPreviousExecutable) {
    auto dir = fresh_dir("fresh-previous");
    const auto executable = dir / "velmora";
    const auto previous = dir / "velmora.previous";
    write_text(executable, kOld);
    ::chmod(executable.c_str(), 0755);
    // What a killed update left: the start-up takes it for a leftover and locks it.
    write_text(previous, "\x7f"
                         "ELF a killed update's previous launcher");
    struct stat stale {};
    ASSERT_EQ(::stat(previous.c_str(), &stale), 0);
    // Recorded so that the hook fires for this exact file, not for the file that later takes the
    // same name.
    stale_inode = stale.st_ino;

    // Between the start-up's lock and its removal, an update replaces the executable and keeps the running one as
    // the fresh previous executable.
    std::optional<Result<ReplacedExecutable>> replaced;
    // Runs inside the cleanup, after it has locked the stale file: a real update renames the
    // running executable to velmora.previous, so that name now belongs to a different file.
    after_stale_lock = [&] {
        auto staged = StagedFile::create(executable);
        ASSERT_TRUE(staged) << staged.error().display();
        ASSERT_TRUE(fs::write_all(staged->write_fd(), next_launcher()));
        replaced.emplace(replace_executable(executable, std::move(*staged), "9.9.9"));
    };
    // The cleanup must notice that the name now points to another file and remove nothing, so it
    // reports 0.
    EXPECT_EQ(remove_leftover_staged_files(executable, lock_then_update), 0u);
    // Cleared in case the hook never ran, so no later lock in this binary can fire it.
    after_stale_lock = nullptr;
    ASSERT_TRUE(replaced) << "the start-up never locked the stale previous executable";
    ASSERT_TRUE(*replaced) << (*replaced).error().display();
    EXPECT_EQ(read_text(executable), next_launcher());
    ASSERT_TRUE(stdfs::exists(previous)) << "the update's fresh previous executable was removed";
    EXPECT_EQ(read_text(previous), kOld);

    // The restart fails: the previous version goes back in place.
    auto restored = (*replaced)->restore();
    EXPECT_TRUE(restored) << restored.error().display();
    EXPECT_EQ(read_text(executable), kOld);
}

} // namespace
} // namespace velmora::update
