/*
 * Tests sync_runtime end to end against a local HTTP FileSite that serves runtime files and ZIP
 * packages and records every request. RuntimeFixture sets up the game, shared and downloads
 * folders, builds the manifest as files are added, and zips and serves a package on request.
 * sync() then runs one synchronisation that records its progress events. The tests check four
 * things afterwards: the summary counts, the requests the site saw, the files on disk, and the
 * runtime-state.json written to the shared folder. Several tests hook a site request to change the
 * disk mid-sync, or run the sync with openat2 refused or file modes enforced, to exercise the
 * launcher's fallbacks.
 */
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/thread_limits.hpp"
#include "config/log.hpp"
#include "core/uuid.hpp"
#include "files/files.hpp"
#include "net/http_client.hpp"
#include "platform/folder_lock.hpp"
#include "site.hpp"
#include "support.hpp"
#include "sync/runtime.hpp"
#include "sync/runtime_state.hpp"

using namespace velmora;
using namespace velmora::sync;
using namespace velmora::sync::testing;

namespace {

// Keeps every emitted event in order and always reports success to the sender.
struct RecordingSink final : state::EventSink {
    std::vector<std::pair<std::string, json::Value>> events;
    bool emit(std::string_view event, const json::Value& payload) override {
        events.emplace_back(std::string(event), payload);
        return true;
    }
    // Assumes every recorded payload carries a messageArgs string array.
    std::vector<std::vector<std::string>> args() const {
        std::vector<std::vector<std::string>> out;
        for (const auto& [name, payload] : events)
            out.push_back(payload["messageArgs"].get<std::vector<std::string>>());
        return out;
    }
};

// Replaces a file's bytes but puts back its previous access and modification times. With content
// of the same length, the size-and-time stamp the launcher records stays the same while the digest
// changes.
void keep_mtime_and_replace(const stdfs::path& path, const std::string& content) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    write_text(path, content);
    // The times are read before write_text touches the file and re-applied after it.
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A runtime served over plain HTTP, with the launcher's three folders.
class RuntimeFixture {
public:
    // Only the shared folder is created; the game and downloads folders are left for the sync to
    // make, so tests can check it does not create them.
    explicit RuntimeFixture(const std::string& name) {
        root = fresh_dir(name);
        game = root / "game";
        shared = root / "shared";
        downloads = root / "cache" / "downloads";
        stdfs::create_directories(shared);
        net::HttpClientOptions options;
        options.site_base_url = site.origin();
        client = net::build_http_client(options).value();
        manifest.runtime_id = "thornvale 1.20.1";
        manifest.version_id = "1.20.1-forge-47.2.0";
        // The runtime digest is 64 lowercase 'd' characters. One test later writes the uppercase
        // form to check that case is ignored.
        manifest.runtime_sha256 = std::string(64, 'd');
        manifest.platform = "linux-x64";
    }

    // Every file goes into the manifest with its size and digest. With `serve` false the site
    // lacks it and a download gets HTTP 404.
    void add_file(const std::string& path, const std::string& content, bool serve = true) {
        contents[path] = content;
        // The content is recorded even when not served, so install() and later content checks
        // still work.
        if (serve)
            site.put("/files/" + path, content);
        backend::RuntimeFile file;
        file.relative_path = path;
        file.size = content.size();
        file.sha256 = sha256_hex(content);
        // Every fixture file is in the "libraries" group, whatever its path.
        file.group = "libraries";
        file.download_url = site.url("/files/" + path);
        manifest.files.push_back(file);
    }

    // Zips the named files (all when empty) with Info-ZIP and serves the package; `bzip2` ones are added as bzip2
    // members.
    void add_package(std::vector<std::string> paths = {}, const std::vector<std::string>& bzip2 = {}) {
        // With no paths given, every file recorded so far is packed.
        if (paths.empty())
            for (const auto& [path, content] : contents)
                paths.push_back(path);
        auto staging = root / "staging";
        // Writes each member's expected content into staging and appends it to the same pkg.zip,
        // so the two calls build one archive.
        auto zip = [&](const std::vector<std::string>& members, const std::string& flags) {
            std::string list;
            for (const auto& path : members) {
                write_text(staging / path, contents.at(path));
                list += " " + shell_quote(path);
            }
            // An empty list runs no zip, so a call with no bzip2 members adds nothing.
            if (!list.empty())
                run("cd " + shell_quote(staging.string()) + " && zip " + flags + " " +
                    shell_quote((root / "pkg.zip").string()) + list);
        };
        zip(paths, "-q");
        // Runs after the first pass, so these members join the same archive with bzip2
        // compression.
        zip(bzip2, "-q -Z bzip2");
        serve_package(read_text(root / "pkg.zip"));
    }

    // The package record carries the digest and size of exactly the bytes served. Tests that serve
    // a hand-made archive go through here directly.
    void serve_package(const std::string& bytes) {
        site.put("/packages/runtime.zip", bytes);
        manifest.package = backend::RuntimePackage{"zip", sha256_hex(bytes), manifest.runtime_sha256,
                                                   site.url("/packages/runtime.zip"), bytes.size()};
    }

    // Puts the expected content in the game folder, so the sync finds that file already correct.
    void install(const std::string& path) { write_text(game / path, contents.at(path)); }

    // Each call is one full sync that records into `events`.
    Result<RuntimeSyncSummary> sync() {
        net::DownloadTiming timing;
        // The retry pause does nothing, so failing downloads do not slow the test.
        timing.pause = [](std::chrono::milliseconds) {};
        timing.now = [] { return std::chrono::steady_clock::now(); };
        return sync_runtime({game, shared, downloads}, client, manifest, events, timing);
    }

    // Reads the state file the sync wrote, from the shared folder.
    std::string state_text() const { return read_text(shared / "runtime-state.json"); }

    FileSite site;
    stdfs::path root, game, shared, downloads;
    std::shared_ptr<net::HttpClient> client;
    backend::RuntimeManifest manifest;
    std::map<std::string, std::string> contents;
    RecordingSink events;
};

// Captures the log lines of one test.
class LogCapture {
public:
    // Sends the launcher's log to files in `dir` for the rest of the test.
    explicit LogCapture(const stdfs::path& dir) : dir_(dir) {
        log::Options options;
        options.logs_dir = dir;
        options.log_starting = false;
        log::install(options);
    }
    // The logger stays installed (uninstalling drops it without freeing); the next capture replaces it.
    std::string text() const { return read_text(dir_ / log::file_name_for(std::chrono::system_clock::now())); }
    // Counts occurrences, including overlapping ones, because the search resumes one character
    // after each match.
    std::size_t count(const std::string& needle) const {
        std::string all = text();
        std::size_t n = 0;
        for (auto at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }

private:
    stdfs::path dir_;
};

} // namespace

// Four files: three packed (one deflated, two as bzip2 members) and one missing from the package,
// so it must be downloaded on its own.
TEST(RuntimeSync, FirstInstallationUnpacksThePackageThenChecksEveryFile) {
    RuntimeFixture rt("first-install");
    LogCapture logs(rt.root / "logs");
    rt.add_file("libraries/net/a.jar", std::string(3000, 'a'));
    rt.add_file("assets/objects/ab/ab01", "asset");
    rt.add_file("versions/1.20.1-forge-47.2.0/1.20.1-forge-47.2.0.json", "{}");
    rt.add_file("mods/late.jar", "not in the package");
    // The package holds three of the four files.
    rt.add_package({"libraries/net/a.jar"},
                   {"assets/objects/ab/ab01", "versions/1.20.1-forge-47.2.0/1.20.1-forge-47.2.0.json"});
    // A file the manifest does not list must survive the sync untouched.
    write_text(rt.game / "unlisted.txt", "stays");

    auto summary = rt.sync();
    ASSERT_TRUE(summary) << summary.error().display();
    // The summary counts one file fetched individually (late.jar), three reused from the package,
    // and four in all.
    EXPECT_EQ(*summary, (RuntimeSyncSummary{1, 3, 4}));
    // The package is fetched first; then only the file it lacked is fetched.
    EXPECT_EQ(rt.site.requests(), (std::vector<std::string>{"/packages/runtime.zip", "/files/mods/late.jar"}));
    for (const auto& [path, content] : rt.contents)
        EXPECT_EQ(read_text(rt.game / path), content) << path;
    EXPECT_EQ(read_text(rt.game / "unlisted.txt"), "stays");
    // The package is kept in the downloads cache under a name derived from the runtime id (the
    // space becomes an underscore) and the platform.
    EXPECT_TRUE(stdfs::is_regular_file(rt.downloads / "runtime-packages" / "thornvale_1.20.1-linux-x64.zip"));
    EXPECT_EQ(logs.count("runtime package installed"), 1u);

    // Two progress events: one announcing the package and one for the single individual download.
    ASSERT_EQ(rt.events.events.size(), 2u);
    const auto& [name, first] = rt.events.events[0];
    EXPECT_EQ(name, "launch://progress");
    // Before any work the fraction is 0.0 and the byte fields are null. The arguments name the
    // step and give position 0 of 4.
    EXPECT_EQ(json::to_compact(first), R"({"phase":"syncingRuntime","messageKey":"ui.launch.feedback.preparing_)"
                                       R"(minecraft","messageArgs":["runtime package","0","4"],"fraction":0.0,)"
                                       R"("transferredBytes":null,"totalBytes":null,"bytesPerSecond":null})");
    // late.jar is the fourth manifest entry: position "4" of "4", fraction 1.0.
    EXPECT_EQ(rt.events.args()[1], (std::vector<std::string>{"late.jar", "4", "4"}));
    EXPECT_EQ(rt.events.events[1].second["fraction"].get<double>(), 1.0);

    // The expected state uses validation version 2 and records each file's size and its
    // modification time in milliseconds, read back from the disk.
    LocalRuntimeState expected;
    expected.runtime_id = rt.manifest.runtime_id;
    expected.installed_version_id = rt.manifest.version_id;
    expected.runtime_sha256 = rt.manifest.runtime_sha256;
    expected.validation_version = 2;
    for (const auto& [path, content] : rt.contents) {
        // Using the real stamps means the state must describe the files as they are after the
        // sync.
        auto stamp = files::file_mtime_millis(rt.game / path);
        expected.files[path] = {stamp.size, stamp.modified_millis};
    }
    EXPECT_EQ(rt.state_text(), serialize_runtime_state(expected));

    // Everything in place: the next sync makes no request and sends no event.
    rt.site.clear_requests();
    rt.events.events.clear();
    // With everything intact, the second sync counts all four files as reused.
    auto again = rt.sync();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, (RuntimeSyncSummary{0, 4, 4}));
    EXPECT_TRUE(rt.site.requests().empty());
    EXPECT_TRUE(rt.events.events.empty());
}

// The package is used only while fewer than 25% of the files are already present. Of 8 files, 1
// present gives 100 < 200, so the package is used; 2 present gives 200 < 200, false, so the 6
// missing files are fetched one by one.
TEST(RuntimeSync, ThePackageIsUsedOnlyWhenFewerThanAQuarterOfTheFilesExist) {
    for (int existing : {1, 2}) {
        SCOPED_TRACE(::testing::Message() << existing << " of 8 files exist");
        RuntimeFixture rt("threshold-" + std::to_string(existing));
        for (int i = 0; i < 8; ++i)
            rt.add_file("libraries/l" + std::to_string(i) + ".jar", "library " + std::to_string(i));
        rt.add_package();
        for (int i = 0; i < existing; ++i)
            rt.install("libraries/l" + std::to_string(i) + ".jar");

        auto summary = rt.sync();
        ASSERT_TRUE(summary) << summary.error().display();
        // The same threshold, restated in integers so the 25% boundary case is exact.
        const bool package_used = existing * 100 < 8 * 25;
        EXPECT_EQ(rt.site.count("/packages/runtime.zip"), package_used ? 1u : 0u) << existing;
        // When the package is used, nothing counts as downloaded individually.
        EXPECT_EQ(summary->downloaded, package_used ? 0u : 8u - existing);
        EXPECT_EQ(summary->reused + summary->downloaded, 8u);
    }
}

TEST(RuntimeSync, AFailedPackageFallsBackToPerFileRepair) {
    {
        RuntimeFixture rt("package-404");
        LogCapture logs(rt.root / "logs");
        rt.add_file("libraries/a.jar", "a");
        rt.add_file("libraries/b.jar", "b");
        rt.add_package();
        // The manifest still names the package, but the site now answers 404 for it.
        rt.site.remove("/packages/runtime.zip");
        auto summary = rt.sync();
        ASSERT_TRUE(summary) << summary.error().display();
        EXPECT_EQ(*summary, (RuntimeSyncSummary{2, 0, 2}));
        EXPECT_EQ(rt.site.count("/packages/runtime.zip"), 3u); // one attempt in each of the three cycles
        EXPECT_EQ(logs.count("runtime package download failed; continuing with per-file repair"), 1u);
    }
    // An entry that climbs out, or a symbolic link: nothing of the package is written, the files are fetched.
    struct Unsafe {
        std::string members;
        std::string flags;
        std::string entry;
    };
    // Two archives the extractor refuses: one climbs out through "..", the other stores a link
    // with -y. In both, nothing of the package may land, and the manifest file must be downloaded
    // instead.
    const Unsafe unsafe[] = {{"ok.txt ../evil.txt", "-q", "../evil.txt"}, {"ok.txt escape", "-q -y", "escape"}};
    for (const auto& c : unsafe) {
        SCOPED_TRACE(c.entry);
        RuntimeFixture rt("package-unsafe");
        LogCapture logs(rt.root / "logs");
        rt.add_file("libraries/a.jar", "a");
        write_text(rt.root / "zip/in/ok.txt", "ok");
        write_text(rt.root / "zip/evil.txt", "evil");
        // A relative link pointing two levels up, out of the zip's root.
        stdfs::create_symlink("../../outside", rt.root / "zip/in/escape");
        // The archive is written one level above the staging folder, next to evil.txt, so
        // "../evil.txt" resolves to a real file.
        run("cd " + shell_quote((rt.root / "zip/in").string()) + " && zip " + c.flags + " ../unsafe.zip " + c.members);
        rt.serve_package(read_text(rt.root / "zip/unsafe.zip"));
        auto summary = rt.sync();
        ASSERT_TRUE(summary) << summary.error().display();
        EXPECT_EQ(*summary, (RuntimeSyncSummary{1, 0, 1}));
        EXPECT_EQ(read_text(rt.game / "libraries/a.jar"), "a");
        // ok.txt precedes the bad entry but was still not written, because the archive is refused
        // as a whole.
        EXPECT_FALSE(stdfs::exists(rt.game / "ok.txt")) << c.entry;
        // symlink_status checks that no link exists at all, dangling or not.
        EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(rt.game / "escape"))) << c.entry;
        EXPECT_FALSE(stdfs::exists(rt.root / "evil.txt")) << c.entry;
        EXPECT_EQ(logs.count("runtime package could not be extracted; continuing with per-file repair"), 1u);
        EXPECT_NE(logs.text().find("Unsafe runtime package entry: " + c.entry), std::string::npos) << c.entry;
    }
}

// A package download cut short three times leaves its partial file; once the files are in place without it nothing
// will resume it, so it goes, and so does the partial file of a package the manifest no longer offers. A sync that
// fails keeps them for the next attempt; while another launcher sharing the folder downloads a package (the folder
// held), every partial file stays.
TEST(RuntimeSync, PartialPackagesGoOnceTheSyncHasFinishedWithoutThem) {
    // Three outcomes with the same partial files in the packages folder: a sync that completes,
    // one that fails because b.jar is not served, and one run while the folder is held.
    enum class Case { Finishes, Fails, AnotherDownloads };
    for (const Case c : {Case::Finishes, Case::Fails, Case::AnotherDownloads}) {
        const bool sync_fails = c == Case::Fails;
        SCOPED_TRACE(c == Case::Finishes ? "the sync finishes" : sync_fails ? "the sync fails" : "another downloads");
        RuntimeFixture rt("package-part-" + std::to_string(static_cast<int>(c)));
        rt.add_file("libraries/a.jar", "a");
        // In the failing case b.jar is not served, so the sync ends in error.
        rt.add_file("libraries/b.jar", "b", !sync_fails);
        rt.add_package({"libraries/a.jar"});
        // Port 1 on loopback gets no answer, so the package download fails and the files are
        // fetched one by one.
        rt.manifest.package->download_url = "http://127.0.0.1:1/packages/runtime.zip"; // nobody answers
        const stdfs::path part = rt.downloads / "runtime-packages" / "thornvale_1.20.1-linux-x64.zip.part";
        const stdfs::path other = rt.downloads / "runtime-packages" / "another-runtime-linux-x64.zip.part";
        const stdfs::path not_a_part = rt.downloads / "runtime-packages" / "notes.txt";
        // The first file is the partial download of this runtime's package; the second belongs to
        // a package the manifest does not name; the third is not a partial file at all.
        write_text(part, "the first bytes of the package");
        write_text(other, "another runtime's");
        write_text(not_a_part, "kept");
        // Holding the folder stands in for another launcher downloading into it; the handle lives
        // until the end of this iteration.
        std::optional<velmora::fs::UniqueFd> another;
        if (c == Case::AnotherDownloads)
            another = std::move(*platform::hold_folder_in_use(rt.downloads / "runtime-packages"));

        auto summary = rt.sync();
        EXPECT_EQ(summary.has_value(), !sync_fails);
        // Both partial files go only when the sync finishes and nothing holds the folder. A file
        // without the partial suffix is always kept.
        const bool kept = c != Case::Finishes;
        EXPECT_EQ(stdfs::exists(part), kept);
        EXPECT_EQ(stdfs::exists(other), kept);
        EXPECT_TRUE(stdfs::exists(not_a_part));
    }
    // A sync of a manifest without any package removes them as well.
    RuntimeFixture rt("package-part-none");
    // This manifest has no package at all, yet the clean-up still runs.
    rt.add_file("libraries/a.jar", "a");
    const stdfs::path other = rt.downloads / "runtime-packages" / "another-runtime-linux-x64.zip.part";
    write_text(other, "another runtime's");
    ASSERT_TRUE(rt.sync());
    EXPECT_FALSE(stdfs::exists(other));
}

// Once cancelled, the sync returns the cancellation error itself. No warning is logged and no
// per-file download follows.
TEST(RuntimeSync, ACancelDuringThePackageDownloadEndsTheSyncWithItAndNoWarning) {
    RuntimeFixture rt("package-cancel");
    LogCapture logs(rt.root / "logs");
    log::info("velmora_lib::sync::runtime", "test started");
    rt.add_file("libraries/a.jar", "a");
    rt.add_package();
    // The cancel arrives as the package download is announced.
    StopSource cancel(LauncherError::cancelled());
    // The scope ties `cancel` to the network calls made while it is alive.
    net::CancelScope scope(cancel);
    // Raises the cancel from inside the progress event that announces the package, that is, just
    // before the package download starts.
    struct CancelOnPackage final : state::EventSink {
        StopSource& cancel;
        explicit CancelOnPackage(StopSource& flag) : cancel(flag) {}
        bool emit(std::string_view, const json::Value& payload) override {
            // Every event this sync emits carries messageArgs; the first argument names the step.
            if (payload["messageArgs"][0] == "runtime package")
                cancel.raise();
            return true;
        }
    } events(cancel);
    net::DownloadTiming timing;
    timing.pause = [](std::chrono::milliseconds) {};
    timing.now = [] { return std::chrono::steady_clock::now(); };
    auto summary = sync_runtime({rt.game, rt.shared, rt.downloads}, rt.client, rt.manifest, events, timing);
    ASSERT_FALSE(summary);
    EXPECT_EQ(summary.error(), LauncherError::cancelled());
    EXPECT_EQ(summary.error().display(), "ui.launch.feedback.cancelled");
    // The " WARN " marker would appear in any warning line; the cancel must not be logged as a
    // failure.
    EXPECT_EQ(logs.count(" WARN "), 0u) << logs.text();
    // A cancelled package download does not fall back to fetching files individually.
    EXPECT_EQ(rt.site.count("/files/libraries/a.jar"), 0u);
}

// When the stored state is trusted, an asset object whose size and time match the record is taken
// as intact without hashing. Files outside assets/objects are always hashed.
TEST(RuntimeSync, TrustedStateSkipsHashingOnlyForUnchangedAssetObjects) {
    RuntimeFixture rt("trusted");
    rt.add_file("assets/objects/ab/ab01", "asset-good");
    rt.add_file("libraries/a.jar", "library-good");
    ASSERT_TRUE(rt.sync());
    const std::string good_state = rt.state_text();

    // Same size and time, different bytes: the asset object is taken on trust, the library is hashed.
    keep_mtime_and_replace(rt.game / "assets/objects/ab/ab01", "asset-BAD!");
    keep_mtime_and_replace(rt.game / "libraries/a.jar", "library-BAD!");
    rt.site.clear_requests();
    auto trusted = rt.sync();
    ASSERT_TRUE(trusted);
    // One download (the library) and one file reused on trust (the asset), out of two.
    EXPECT_EQ(*trusted, (RuntimeSyncSummary{1, 1, 2}));
    EXPECT_EQ(rt.site.requests(), std::vector<std::string>{"/files/libraries/a.jar"});
    EXPECT_EQ(read_text(rt.game / "assets/objects/ab/ab01"), "asset-BAD!");
    EXPECT_EQ(read_text(rt.game / "libraries/a.jar"), "library-good");

    // A state that is not trusted makes every file go through the hash.
    const std::string untrusted_states[] = {
        [&] {
            // Each of these states must make the sync hash everything: an older validation
            // version, a different runtime digest, unreadable text, and a record missing
            // lastModified, which the parser rejects.
            auto s = parse_runtime_state(good_state).value();
            s.validation_version = 1;
            return serialize_runtime_state(s);
        }(),
        [&] {
            auto s = parse_runtime_state(good_state).value();
            s.runtime_sha256 = std::string(64, 'e');
            return serialize_runtime_state(s);
        }(),
        "not json",
        R"({"runtimeId":"thornvale 1.20.1","files":{"assets/objects/ab/ab01":{"size":10}}})",
    };
    // After each untrusted state the asset is hashed, found wrong and downloaded again, and a
    // valid state is written in its place.
    for (const auto& state : untrusted_states) {
        SCOPED_TRACE(state);
        keep_mtime_and_replace(rt.game / "assets/objects/ab/ab01", "asset-BAD!");
        write_text(rt.shared / "runtime-state.json", state);
        auto summary = rt.sync();
        ASSERT_TRUE(summary);
        EXPECT_EQ(*summary, (RuntimeSyncSummary{1, 1, 2})) << state;
        EXPECT_EQ(read_text(rt.game / "assets/objects/ab/ab01"), "asset-good") << state;
        EXPECT_TRUE(parse_runtime_state(rt.state_text())) << "replaced after " << state;
    }

    // A digest in other letter case is the same runtime.
    auto upper = parse_runtime_state(rt.state_text()).value();
    // The uppercase digest matches the manifest's lowercase one, so the state stays trusted and
    // the altered asset is again left alone.
    upper.runtime_sha256 = std::string(64, 'D');
    write_text(rt.shared / "runtime-state.json", serialize_runtime_state(upper));
    keep_mtime_and_replace(rt.game / "assets/objects/ab/ab01", "asset-BAD!");
    ASSERT_TRUE(rt.sync());
    EXPECT_EQ(read_text(rt.game / "assets/objects/ab/ab01"), "asset-BAD!");
}

// When re-verification finds every file as recorded, the state file is not rewritten. The
// unchanged inode shows it was not replaced.
TEST(RuntimeSync, AReVerificationThatFindsEverythingAsRecordedLeavesTheStateFileAlone) {
    RuntimeFixture rt("state-unchanged");
    rt.add_file("libraries/a.jar", "library-good");
    ASSERT_TRUE(rt.sync());
    struct stat before {};
    ASSERT_EQ(::stat((rt.shared / "runtime-state.json").c_str(), &before), 0);
    const std::string text = rt.state_text();

    ASSERT_TRUE(rt.sync());
    struct stat after {};
    ASSERT_EQ(::stat((rt.shared / "runtime-state.json").c_str(), &after), 0);
    // The same inode means the state file was not replaced.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(rt.state_text(), text);

    // A repaired file is a new record: the state is written again.
    write_text(rt.game / "libraries/a.jar", "damaged");
    ASSERT_TRUE(rt.sync());
    ASSERT_EQ(::stat((rt.shared / "runtime-state.json").c_str(), &after), 0);
    // A repair writes a new state file, which gets a new inode.
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(read_text(rt.game / "libraries/a.jar"), "library-good");
}

// Temporary files the launcher itself names (stem, dot, UUID, ".tmp") beside a file it is about to
// write are removed. Names in any other pattern are kept.
TEST(RuntimeSync, LeftoversOfAKilledExtractionGoBeforeTheSyncWritesBesideThem) {
    RuntimeFixture rt("leftovers");
    rt.add_file("libraries/a.jar", "library-a");
    rt.add_file("libraries/b.jar", "library-b");
    ASSERT_TRUE(rt.sync());
    // Uses the same pattern as the launcher's own temporary files: the file stem, a fresh v4 UUID,
    // then ".tmp".
    const stdfs::path leftover = rt.game / "libraries" / ("b." + Uuid::new_v4().hyphenated() + ".tmp");
    const stdfs::path foreign = rt.game / "libraries" / "b.jar.tmp"; // not a name the launcher makes
    write_text(leftover, "cut short");
    write_text(foreign, "someone else's");
    // Removing b.jar makes the sync write into libraries, where the leftover sits.
    stdfs::remove(rt.game / "libraries/b.jar");

    auto summary = rt.sync();
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(summary->downloaded, 1u);
    // The leftover is removed and the foreign file stays.
    EXPECT_FALSE(stdfs::exists(leftover));
    EXPECT_TRUE(stdfs::exists(foreign));
}

// A folder of the game moved away and replaced by a link while an earlier file downloads: the file behind the link
// matches, but a link is on its way, so the sync stops with the link error and records nothing. A link that stays
// inside the game folder is refused as well as one that leads out; and so it is where the kernel refuses openat2
// (an old container profile) and the files are opened one component at a time.
TEST(RuntimeSync, AFolderSwappedForALinkDuringTheSyncIsRefused) {
    // In each case one folder on the path to an installed file becomes a link while first.jar
    // downloads. The link points either outside the game folder or elsewhere inside it, through a
    // relative path. Each case runs with and without openat2 available.
    struct Case {
        const char* name;
        const char* swapped; // the folder that becomes a link
        const char* inside;  // the file below it
        bool trusted;        // a trusted state from an earlier sync (asset objects then go unhashed)
        bool link_inside;    // the folder moves elsewhere in the game folder, the link to it is relative
    };
    const Case cases[] = {
        {"parent", "libraries/b", "libraries/b/b.jar", false, false},
        {"grandparent", "libraries", "libraries/b/b.jar", false, false},
        {"asset-folder", "assets", "assets/objects/ab/ab01", true, false},
        {"parent-within", "libraries/b", "libraries/b/b.jar", false, true},
        {"asset-folder-within", "assets/objects", "assets/objects/ab/ab01", true, true},
    };
    // With openat2 refused, the launcher opens paths one component at a time, and the swap must
    // still be caught.
    for (const bool openat2_refused : {false, true}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(::testing::Message() << c.name << (openat2_refused ? ", openat2 refused" : ""));
            RuntimeFixture rt(std::string("swap-") + c.name);
            rt.add_file("first.jar", "first-content");
            rt.add_file(c.inside, "inside-content");
            rt.install(c.inside);
            if (c.trusted) {
                ASSERT_TRUE(rt.sync());
            }
            const bool had_state = stdfs::exists(rt.shared / "runtime-state.json");
            const std::string state = had_state ? rt.state_text() : "";
            stdfs::remove(rt.game / "first.jar");

            const stdfs::path link = rt.game / c.swapped;
            const stdfs::path moved = c.link_inside ? rt.game / "elsewhere" / "moved" : rt.root / "outside" / "moved";
            // The hook runs when the site receives the first.jar request, so the swap happens
            // mid-sync, after earlier path checks.
            rt.site.on_request("/files/first.jar", [&] {
                stdfs::create_directories(moved.parent_path());
                stdfs::rename(link, moved);
                // A relative link for the inside cases, so the path it resolves to stays within
                // the game folder.
                stdfs::create_directory_symlink(c.link_inside ? moved.lexically_relative(link.parent_path()) : moved,
                                                link);
            });
            Result<RuntimeSyncSummary> r;
            // The helper runs the sync with openat2 failing with EPERM and asserts that the
            // refusal could be installed.
            if (openat2_refused) {
                ASSERT_TRUE(velmora::testing::with_syscall_refused(SYS_openat2, EPERM, [&] { r = rt.sync(); }));
            } else {
                r = rt.sync();
            }
            // The sync fails with a Security error naming the link, and the state file is exactly
            // as it was before, or still absent.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().kind(), LauncherError::Kind::Security);
            EXPECT_EQ(r.error().display(), "Filesystem link is not allowed: " + link.string());
            // Nothing is recorded for a sync that met a link.
            EXPECT_EQ(stdfs::exists(rt.shared / "runtime-state.json"), had_state);
            if (had_state) {
                EXPECT_EQ(rt.state_text(), state);
            }
        }
    }
}

// Container profiles that predate openat2 refuse it with EPERM (newer ones say ENOSYS): the files are then opened one
// component at a time, and the sync works as anywhere else.
TEST(RuntimeSync, AKernelThatRefusesOpenat2StillSyncs) {
    // Three files: one correct, one missing and one with wrong content. The first pass downloads
    // two and reuses one; the second pass reuses all three.
    RuntimeFixture rt("openat2-refused");
    rt.add_file("libraries/net/a.jar", "library-a");
    rt.add_file("assets/objects/ab/ab01", "asset");
    rt.add_file("libraries/net/wrong.jar", "right-content");
    rt.install("libraries/net/a.jar");
    // The wrong content forces a hash comparison and a download over the existing file.
    write_text(rt.game / "libraries/net/wrong.jar", "wrong-content");
    // Both passes run with openat2 refused, which checks that the fallback also handles the state
    // the first pass wrote.
    for (const auto expected : {RuntimeSyncSummary{2, 1, 3}, RuntimeSyncSummary{0, 3, 3}}) {
        Result<RuntimeSyncSummary> summary;
        const bool refused = velmora::testing::with_syscall_refused(SYS_openat2, EPERM, [&] {
            // The refusal is in place on this thread.
            EXPECT_EQ(::syscall(SYS_openat2, AT_FDCWD, ".", nullptr, 0), -1);
            EXPECT_EQ(errno, EPERM);
            summary = rt.sync();
        });
        // Without a working filter the test cannot run the sync in this mode, and it fails here.
        ASSERT_TRUE(refused) << "no seccomp filter could be installed";
        ASSERT_TRUE(summary) << summary.error().display();
        EXPECT_EQ(*summary, expected);
    }
    for (const auto& [path, content] : rt.contents)
        EXPECT_EQ(read_text(rt.game / path), content) << path;
}

// A runtime file the launcher may not read (mode 000 for a normal user) cannot be hashed: it is downloaded over, and
// the download replaces it. Where the repair fails too, the error names the file.
TEST(RuntimeSync, AFileThatCannotBeHashedIsRepairedAndNamedWhenTheRepairFails) {
    // A file the launcher cannot hash is replaced by download. If that also fails, the error text
    // includes "(file <path>" for it, and no state is written.
    struct Case {
        const char* name;
        bool folder;       // a folder stands where the file should be, instead of an unreadable file
        bool served;       // the site has the file
        const char* error; // empty: the sync succeeds
    };
    const Case cases[] = {
        {"unreadable", false, true, ""},
        {"unreadable-and-not-served", false, false, "Download failed with HTTP 404."},
        {"folder-in-its-place", true, true, "io: Is a directory (os error 21)"},
        {"file-in-place-of-its-folder", false, true, "io: Not a directory (os error 20)"},
    };
    // The cases are an unreadable file; an unreadable file with no download available; a folder
    // where the file belongs; and a file where its parent folder belongs.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RuntimeFixture rt(std::string("unhashable-") + c.name);
        rt.add_file("libraries/ok.jar", "ok-content");
        rt.add_file("libraries/locked/locked.jar", "locked-content", c.served);
        rt.install("libraries/ok.jar");
        const stdfs::path locked = rt.game / "libraries/locked/locked.jar";
        // The folder has a child, so it is not an empty directory.
        if (c.folder) {
            stdfs::create_directories(locked / "inner");
        } else if (std::string_view(c.name) == "file-in-place-of-its-folder") {
            stdfs::remove_all(locked.parent_path());
            write_text(locked.parent_path(), "not a folder");
        } else {
            rt.install("libraries/locked/locked.jar");
            // Mode 000 takes away every permission, including the owner's right to read.
            ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
        }

        Result<RuntimeSyncSummary> summary;
        // The helper runs the callback where file modes apply, and the check on open below makes
        // sure the file really is unreadable.
        ASSERT_TRUE(velmora::testing::with_file_modes_enforced([&] {
            if (!c.folder) {
                EXPECT_EQ(::open(locked.c_str(), O_RDONLY), -1) << "the file should be unreadable here";
            }
            summary = rt.sync();
        }));
        if (std::string_view(c.error).empty()) {
            ASSERT_TRUE(summary) << summary.error().display();
            // The unreadable file is downloaded over, and the replacement is readable by its owner
            // again.
            EXPECT_EQ(*summary, (RuntimeSyncSummary{1, 1, 2}));
            EXPECT_EQ(read_text(locked), "locked-content");
            EXPECT_EQ(stdfs::status(locked).permissions() & stdfs::perms::owner_read, stdfs::perms::owner_read);
            continue;
        }
        ASSERT_FALSE(summary);
        EXPECT_TRUE(summary.error().display().starts_with(c.error)) << summary.error().display();
        // However the repair fails, the message names the full path of the file.
        EXPECT_NE(summary.error().display().find("(file " + locked.string()), std::string::npos)
            << summary.error().display();
        // A failed sync writes no state.
        EXPECT_FALSE(stdfs::exists(rt.shared / "runtime-state.json"));
    }
}

// A manifest path that climbs out stops the sync before any request, before the game folder is
// created, and before the old state is touched.
TEST(RuntimeSync, UnsafeManifestPathsStopEverythingBeforeAnyWork) {
    RuntimeFixture rt("unsafe");
    rt.add_file("libraries/a.jar", "a");
    // Unserved on purpose: the sync must refuse the path before trying to fetch it.
    rt.add_file("../x", "x", false);
    rt.add_package({"libraries/a.jar"});
    write_text(rt.shared / "runtime-state.json", "old");
    auto r = rt.sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::Security);
    EXPECT_EQ(r.error().display(), "Unsafe managed path: ../x");
    // The check happens before any network access, including the package.
    EXPECT_TRUE(rt.site.requests().empty());
    EXPECT_EQ(rt.state_text(), "old");
    EXPECT_FALSE(stdfs::exists(rt.game));
}

TEST(RuntimeSync, AnEmptyManifestWritesAnEmptyState) {
    RuntimeFixture rt("empty");
    // Serves a placeholder package; with no files to install it is never fetched.
    rt.serve_package("unused");
    auto summary = rt.sync();
    ASSERT_TRUE(summary);
    EXPECT_EQ(*summary, (RuntimeSyncSummary{0, 0, 0}));
    // No request is made, and the written state has an empty files object.
    EXPECT_TRUE(rt.site.requests().empty());
    EXPECT_EQ(rt.state_text(), R"({"runtimeId":"thornvale 1.20.1","installedVersionId":"1.20.1-forge-47.2.0",)"
                               R"("runtimeSha256":")" +
                                   std::string(64, 'd') + R"(","validationVersion":2,"files":{}})");
}

// A file of the right size but the wrong digest is replaced. A file whose primary address fails is
// fetched from its mirror list.
TEST(RuntimeSync, RepairsWrongFilesThroughMirrorsAndKeepsTheStateOnFailure) {
    RuntimeFixture rt("repair");
    rt.add_file("libraries/wrong.jar", "right-content");
    write_text(rt.game / "libraries/wrong.jar", "wrong-content"); // same size, other digest
    rt.add_file("libraries/mirrored.jar", "mirrored", false);
    rt.site.put("/mirror/mirrored.jar", "mirrored");
    auto& mirrored = rt.manifest.files.back();
    // The list repeats the primary address, includes a blank entry, and ends with the real mirror.
    // The blank is skipped and the repeat is not tried again.
    mirrored.mirror_urls = {mirrored.download_url, " ", rt.site.url("/mirror/mirrored.jar")};

    auto summary = rt.sync();
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_EQ(*summary, (RuntimeSyncSummary{2, 0, 2}));
    EXPECT_EQ(read_text(rt.game / "libraries/wrong.jar"), "right-content");
    EXPECT_EQ(rt.site.count("/files/libraries/mirrored.jar"), 1u); // a mirror equal to the primary is not retried
    EXPECT_EQ(rt.site.count("/mirror/mirrored.jar"), 1u);
    const std::string state = rt.state_text();

    // A file without any usable address fails the sync; the state of the last good sync stays.
    rt.add_file("libraries/nowhere.jar", "nowhere", false);
    // Addresses made only of whitespace count as missing.
    rt.manifest.files.back().download_url = "  ";
    rt.manifest.files.back().mirror_urls = {"", "\t"};
    auto failed = rt.sync();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), "Download URL is missing.");
    // A failed sync leaves the state written by the last successful one.
    EXPECT_EQ(rt.state_text(), state);
}

// Of 500 asset objects, only index 2 is missing, so exactly one progress event is sent, for that
// download.
TEST(RuntimeSync, ProgressNamesTheFileAndItsPlaceInTheManifest) {
    RuntimeFixture rt("progress");
    for (int i = 0; i < 500; ++i) {
        std::string path = "assets/objects/" + std::to_string(i % 10) + "/o" + std::to_string(i);
        // Only index 2 is left unserved and uninstalled.
        rt.add_file(path, "object " + std::to_string(i), i == 2);
        if (i != 2)
            rt.install(path);
    }
    auto summary = rt.sync();
    ASSERT_TRUE(summary) << summary.error().display();
    // 499 objects are reused after hashing and one is downloaded.
    EXPECT_EQ(*summary, (RuntimeSyncSummary{1, 499, 500}));
    ASSERT_EQ(rt.events.events.size(), 1u);
    // The event names the file by its last path component and gives its 1-based position in the
    // manifest (index 2 is "3") out of 500.
    EXPECT_EQ(rt.events.args()[0], (std::vector<std::string>{"o2", "3", "500"}));
    // The fraction is that position over the total: 3 / 500 = 0.006.
    EXPECT_DOUBLE_EQ(rt.events.events[0].second["fraction"].get<double>(), 0.006);
}

TEST(RuntimeSync, PackageCacheNames) {
    backend::RuntimeManifest m;
    m.runtime_id = "thornvale 1.20.1";
    // With no platform set, the name ends in "generic". The space in the runtime id becomes an
    // underscore.
    EXPECT_EQ(runtime_package_cache_name(m), "runtime-packages/thornvale_1.20.1-generic.zip");
    m.runtime_id = "\xD0\xBC\xD0\xB8\xD1\x80/x:y";
    m.platform = "linux-x64";
    // '/', ':' and the non-ASCII bytes in the id turn into underscores, so the cache name stays
    // one file directly under runtime-packages.
    EXPECT_EQ(runtime_package_cache_name(m), "runtime-packages/____x_y-linux-x64.zip");
}

// The package download holds the packages' folder while it runs: a clean-up elsewhere, which takes the folder
// exclusively before it removes anything, finds it busy. Tried by the server as the package is asked for.
TEST(RuntimeSync, ThePackageDownloadHoldsThePackagesFolder) {
    RuntimeFixture rt("package-held");
    rt.add_file("libraries/a.jar", "a");
    rt.add_package();
    const stdfs::path packages = rt.downloads / "runtime-packages";
    std::atomic<int> asked{0};
    std::atomic<int> not_held{0}; // requests that found the folder free (or could not try)
    std::atomic<int> answer{0};   // the last such try's errno, 0 when it got the folder
    // Runs on the server while the package request is handled, so the lock attempt happens during
    // the download.
    rt.site.on_request("/packages/runtime.zip", [&] {
        ++asked;
        velmora::fs::UniqueFd folder(::open(packages.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        // A failed open or a lock that succeeds both count as "not held". Only EWOULDBLOCK shows
        // that the launcher holds the folder.
        const int error = !folder ? errno : ::flock(folder.get(), LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
        // Any answer other than EWOULDBLOCK is counted, and its errno is kept for the failure
        // message.
        if (error != EWOULDBLOCK) {
            ++not_held;
            answer = error;
        }
    });
    auto summary = rt.sync();
    ASSERT_TRUE(summary) << summary.error().display();
    EXPECT_GE(asked.load(), 1);
    EXPECT_EQ(not_held.load(), 0) << "the packages' folder was not held while its package downloaded: an exclusive "
                                     "lock on it was answered with errno "
                                  << answer.load();
}

// The clean-up of partial packages takes files only: a folder whose name looks like a partial package stays with
// what it holds, and nothing is warned about.
TEST(RuntimeSync, AFolderNamedLikeAPartialPackageIsLeftAlone) {
    // Folders whose names end in ".zip.part" are left alone, whether full or empty. A real partial
    // file beside them is removed, and no warning is logged.
    RuntimeFixture rt("package-part-folder");
    LogCapture logs(rt.root / "logs");
    log::info("velmora_lib::sync::runtime", "test started");
    rt.add_file("libraries/a.jar", "a");
    const stdfs::path packages = rt.downloads / "runtime-packages";
    const stdfs::path full = packages / "thornvale_1.20.1-linux-x64.zip.part";
    const stdfs::path empty = packages / "another-runtime-linux-x64.zip.part";
    const stdfs::path part = packages / "third-runtime-generic.zip.part";
    // This folder carries this runtime's own partial-package name and has a file inside.
    write_text(full / "inside.txt", "kept");
    stdfs::create_directories(empty);
    write_text(part, "a partial package");
    ASSERT_TRUE(rt.sync());
    EXPECT_FALSE(stdfs::exists(part)); // the clean-up ran
    // The folder and its contents survive the clean-up.
    EXPECT_EQ(read_text(full / "inside.txt"), "kept");
    EXPECT_TRUE(stdfs::is_directory(empty));
    EXPECT_EQ(logs.count(" WARN "), 0u) << logs.text();
}
