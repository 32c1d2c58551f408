#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/log_capture.hpp"
#include "files/files.hpp"
#include "modpack_support.hpp"
#include "sync/modpack_state.hpp"
#include "sync/optional_mods.hpp"

using namespace velmora;
using namespace velmora::sync;
using namespace velmora::sync::testing;

namespace {

// The community's build: a SYNC policy for mods, required and optional mods (one disabled by default, two parked),
// a config seeded once, a player-owned IGNORE file and required resource packs.
void community_build(ModpackFixture& f) {
    f.policy("mods", "SYNC");
    f.add({"mods/core.jar", "core"});
    f.add({"mods/zoom.jar", "zoom", "OPTIONAL", std::nullopt, " Zoom ", true});
    f.add({"mods/minimap.jar", "minimap", "OPTIONAL", std::nullopt, "minimap"});
    f.add({"mods/.optional_mods/shaders-1.2.jar", "shaders", "OPTIONAL", std::nullopt, "Shaders", true});
    f.add({"mods/.optional_mods/sodium-fabric-mc1.20.1-0.5.3.jar", "sodium", "OPTIONAL"});
    f.add({"config/welcome.toml", "welcome = true\n"});
    f.add({"options.txt", "server options", "REQUIRED", "IGNORE"});
    f.add({"resourcepacks/Alpha/pack.mcmeta", "{}", "REQUIRED", "SYNC"});
    f.add({"resourcepacks/Beta.zip", "zip", "required", "SYNC"});
    f.add({"resourcepacks/Gamma.zip", "zip", "REQUIRED", "SEED_ONCE"});
    f.publish();
}

void keep_mtime_and_replace(const stdfs::path& path, const std::string& content) {
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    write_text(path, content);
    struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

} // namespace

TEST(ModpackSync, FirstSyncPlacesTheBuildAndASecondFetchesNothing) {
    ModpackFixture f("community");
    community_build(f);
    write_text(f.game / "options.txt", "player options");
    write_text(f.game / "mods/extra.jar", "the player's own mod");
    const auto outside_before = tree(f.outside);

    auto first = f.sync();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->required_resource_packs, (std::vector<std::string>{"file/Alpha", "file/Beta.zip"}));
    EXPECT_EQ(first->downloaded, 8u);
    EXPECT_EQ(first->removed, 1u); // mods/extra.jar
    auto files = tree(f.game);
    EXPECT_EQ(files["mods/core.jar"], "core");
    // New keys disabled by default are written at once and hold in this run already: a file placed directly is
    // not placed (nor fetched), a parked one gets no active copy.
    EXPECT_EQ(read_text(f.game / "config/optionalmods/disabled-mods.txt"), "shaders\nzoom\n");
    EXPECT_FALSE(files.contains("mods/zoom.jar"));
    EXPECT_EQ(f.site.count("/modpack/files/mods/zoom.jar"), 0u);
    EXPECT_FALSE(files.contains("mods/shaders-1.2.jar"));
    EXPECT_EQ(files["mods/sodium-fabric-mc1.20.1-0.5.3.jar"], "sodium");
    EXPECT_EQ(files["config/welcome.toml"], "welcome = true\n");
    EXPECT_EQ(files["options.txt"], "player options");
    EXPECT_FALSE(files.contains("mods/extra.jar"));
    EXPECT_EQ(tree(f.outside), outside_before);

    auto state = load_modpack_state(f.game);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->optional_keys, (std::vector<std::string>{"minimap", "shaders", "zoom"}));
    EXPECT_EQ(state->seeded_paths, (std::vector<std::string>{"config/welcome.toml", "resourcepacks/Gamma.zip"}));
    EXPECT_EQ(state->sync_roots, (std::vector<std::string>{"mods"}));
    EXPECT_EQ(state->files.size(), 6u); // the disabled mod is not tracked

    // Second run: nothing to fetch, nothing to remove.
    f.site.clear_requests();
    auto second = f.sync();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(f.file_requests(), 0u);
    EXPECT_EQ(second->downloaded, 0u);
    EXPECT_FALSE(stdfs::exists(f.game / "mods/zoom.jar"));
    EXPECT_EQ(second->removed, 0u);
    EXPECT_EQ(read_text(f.game / "config/optionalmods/disabled-mods.txt"), "shaders\nzoom\n");

    // A seeded config the player deleted stays deleted; enabling a key brings its mod back.
    stdfs::remove(f.game / "config/welcome.toml");
    write_text(f.game / "config/optionalmods/disabled-mods.txt", "zoom\n");
    auto third = f.sync();
    ASSERT_TRUE(third) << third.error().display();
    EXPECT_FALSE(stdfs::exists(f.game / "config/welcome.toml"));
    EXPECT_EQ(read_text(f.game / "mods/shaders-1.2.jar"), "shaders");
    EXPECT_EQ(read_text(f.game / "config/optionalmods/disabled-mods.txt"), "zoom\n");
    EXPECT_EQ(tree(f.outside), outside_before);
}

TEST(ModpackSync, HostileManifestsFailBeforeAnyFileIsWritten) {
    struct Case {
        const char* name;
        std::function<void(ModpackFixture&)> build;
        std::function<void(json::Value&)> tamper;
        const char* error;
    };
    auto plain = [](ModpackFixture& f) { f.add({"mods/a.jar", "a"}); };
    const Case cases[] = {
        {"other key", plain,
         [](json::Value& m) {
             m["signature"] = velmora::testing::openssl_sign(velmora::testing::TestKey::get("other"), "x");
         },
         "Modpack manifest signature is invalid."},
        {"wrong digest", plain, [](json::Value& m) { m["files"][0]["sha256"] = sha256_hex("evil"); },
         "Modpack manifest integrity check failed."},
        {"parent path",
         [](ModpackFixture& f) {
             f.add({"mods/a.jar", "a"});
             f.add({"../outside/evil.jar", "evil", "REQUIRED", "SYNC"});
         },
         nullptr, "Unsafe managed path: ../outside/evil.jar"},
        {"duplicate appended", plain, [](json::Value& m) { m["files"].push_back(m["files"][0]); },
         "Modpack manifest file count does not match payload."},
        {"duplicate appended and counted", plain,
         [](json::Value& m) {
             m["files"].push_back(m["files"][0]);
             m["fileCount"] = 2;
         },
         "Modpack manifest integrity check failed."},
    };
    for (const auto& c : cases) {
        ModpackFixture f(std::string("hostile-") + std::to_string(&c - cases));
        c.build(f);
        f.publish(c.tamper);
        auto r = f.sync();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().display(), c.error) << c.name;
        EXPECT_TRUE(tree(f.game).empty()) << c.name;
        EXPECT_EQ(f.file_requests(), 0u) << c.name;
        EXPECT_FALSE(stdfs::exists(f.outside / "evil.jar")) << c.name;
    }
}

TEST(ModpackSync, ChangedFilesAreFetchedAgainAndStaleOnesRemovedInsideTheRoots) {
    ModpackFixture f("changes");
    f.add({"mods/a.jar", "aaaa"});
    f.add({"mods/b.jar", "bbbb"});
    f.add({"mods/c.jar", "cccc"});
    f.add({"top.txt", "top", "REQUIRED", "SYNC"}); // a SYNC file outside the roots that the policy names
    f.policy("mods", "SYNC");
    f.publish();
    ASSERT_TRUE(f.sync());

    // Same size and time on disk but a different size: hashed and fetched again.
    keep_mtime_and_replace(f.game / "mods/a.jar", "tampered");
    // b.jar becomes IGNORE (stale inside the root: deleted), top.txt leaves the manifest (outside the roots: kept),
    // c.jar gets a new digest (fetched although size and time still match the record).
    f.description["files"][1]["syncMode"] = "IGNORE";
    f.description["files"].erase(3);
    f.description["files"][2]["_content"] = "CCCC";
    f.site.put("/modpack/files/mods/c.jar", "CCCC");
    f.publish();
    auto r = f.sync();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(read_text(f.game / "mods/a.jar"), "aaaa");
    EXPECT_EQ(read_text(f.game / "mods/c.jar"), "CCCC");
    EXPECT_FALSE(stdfs::exists(f.game / "mods/b.jar"));
    EXPECT_EQ(read_text(f.game / "top.txt"), "top");
    EXPECT_EQ(r->downloaded, 2u);
    EXPECT_EQ(r->removed, 1u);
}

// A backslash is part of a name here, not a separator: the stray "mods/x\y.jar" goes, the tracked "mods/x/y.jar"
// (which the stray's name would read as) stays.
TEST(ModpackSync, StrayNamesWithABackslashAreRemovedByTheirOwnPath) {
    ModpackFixture f("backslash");
    f.policy("mods", "SYNC");
    f.add({"mods/x/y.jar", "tracked"});
    f.publish();
    ASSERT_TRUE(f.sync());
    write_text(f.game / "mods/x\\y.jar", "stray");
    write_text(f.game / "mods/z\\w.jar", "stray without a namesake");
    auto r = f.sync();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->removed, 2u);
    EXPECT_EQ(tree(f.game / "mods"), (std::map<std::string, std::string>{{"x/y.jar", "tracked"}}));
}

// A FIFO (or any other entry that is no regular file) at a SYNC path never blocks the sync: it is replaced like a
// damaged file, on the first run and on a later one whose record still matches nothing.
TEST(ModpackSync, AFifoAtASyncPathIsReplacedLikeADamagedFile) {
    ModpackFixture f("fifo");
    f.policy("mods", "SYNC");
    f.add({"mods/fifo.jar", "the real mod"});
    f.publish();
    stdfs::create_directories(f.game / "mods");
    ASSERT_EQ(::mkfifo((f.game / "mods/fifo.jar").c_str(), 0644), 0);
    auto first = f.sync();
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(first->downloaded, 1u);
    EXPECT_EQ(read_text(f.game / "mods/fifo.jar"), "the real mod");

    stdfs::remove(f.game / "mods/fifo.jar");
    ASSERT_EQ(::mkfifo((f.game / "mods/fifo.jar").c_str(), 0644), 0);
    auto second = f.sync();
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(second->downloaded, 1u);
    EXPECT_TRUE(stdfs::is_regular_file(f.game / "mods/fifo.jar"));
    EXPECT_EQ(read_text(f.game / "mods/fifo.jar"), "the real mod");
}

TEST(ModpackSync, DisabledOptionalFilesAreRemovedNotPlaced) {
    ModpackFixture f("disabled");
    f.add({"mods/x.jar", "x", "OPTIONAL", std::nullopt, "X"});
    f.add({"mods/.optional_mods/y.jar", "y", "OPTIONAL", std::nullopt, "y"});
    f.publish();
    write_text(f.game / "mods/x.jar", "x");
    write_text(f.game / "config/optionalmods/disabled-mods.txt", "x\ny\n");
    auto r = f.sync();
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_FALSE(stdfs::exists(f.game / "mods/x.jar"));
    // The parked file is fetched and tracked whatever the set says; only its active copy follows it.
    EXPECT_EQ(read_text(f.game / "mods/.optional_mods/y.jar"), "y");
    EXPECT_FALSE(stdfs::exists(f.game / "mods/y.jar"));
    EXPECT_EQ(r->removed, 1u);
    EXPECT_EQ(r->reused, 1u);
    EXPECT_EQ(r->downloaded, 1u);
}

TEST(ModpackSync, ProgressEventsCarryBytesAndEndWithBuildUpdated) {
    ModpackFixture f("progress");
    f.add({"mods/a.jar", std::string(1000, 'a')});
    f.add({"mods/b.jar", std::string(3000, 'b')});
    f.publish();
    ASSERT_TRUE(f.sync());
    ASSERT_FALSE(f.events.events.empty());
    const json::Value& first = f.events.events.front();
    EXPECT_EQ(first["phase"], "syncingModpack");
    EXPECT_EQ(first["messageKey"], "ui.launch.feedback.updating_build");
    EXPECT_EQ(first["messageArgs"], json::Value::array({"a.jar", "1", "2"}));
    EXPECT_EQ(first["transferredBytes"], 0);
    EXPECT_EQ(first["totalBytes"], 4000);
    EXPECT_EQ(first["bytesPerSecond"], nullptr);
    const json::Value& last = f.events.events.back();
    EXPECT_EQ(last["messageKey"], "ui.launch.feedback.build_updated");
    EXPECT_EQ(last["messageArgs"], json::Value::array());
    EXPECT_EQ(last["fraction"], 1.0);
    bool saw_second = false;
    for (const auto& e : f.events.events)
        saw_second = saw_second || (e["messageArgs"] == json::Value::array({"b.jar", "2", "2"}) &&
                                    e["transferredBytes"].get<std::uint64_t>() >= 1000);
    EXPECT_TRUE(saw_second);

    ModpackFixture empty("progress-empty");
    empty.add({"mods/empty.jar", ""});
    empty.publish();
    ASSERT_TRUE(empty.sync());
    for (const auto& e : empty.events.events)
        EXPECT_EQ(e["fraction"], nullptr) << e.dump();
}

// A disabled-mods.txt that cannot be read does not stop the sync: it is left as it is, and everything counts as
// enabled, also a new key that is off by default.
TEST(ModpackSync, ADisabledModsFileThatCannotBeReadIsLeftAndTheSyncGoesOn) {
    struct Case {
        const char* name;
        std::function<void(const stdfs::path&)> make;
    };
    const Case cases[] = {
        {"not UTF-8", [](const stdfs::path& p) { write_text(p, "sodium\n\xff\xfe\n"); }},
        {"fifo",
         [](const stdfs::path& p) {
             stdfs::create_directories(p.parent_path());
             ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0);
         }},
        {"folder", [](const stdfs::path& p) { stdfs::create_directories(p / "inner"); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModpackFixture f(std::string("unreadable-set-") + c.name);
        f.policy("mods", "SYNC");
        f.add({"mods/z.jar", "z", "OPTIONAL", std::nullopt, "z", true});
        f.publish();
        const stdfs::path set_path = f.game / "config/optionalmods/disabled-mods.txt";
        c.make(set_path);
        struct stat before {};
        ASSERT_EQ(::lstat(set_path.c_str(), &before), 0);
        const std::string text = stdfs::is_regular_file(set_path) ? read_text(set_path) : "";

        auto r = f.sync();
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(read_text(f.game / "mods/z.jar"), "z");
        struct stat after {};
        ASSERT_EQ(::lstat(set_path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
        if (S_ISREG(after.st_mode)) {
            EXPECT_EQ(read_text(set_path), text);
        }
    }
}

TEST(ModpackSync, RequiredResourcePacksAreNamedOnceByFolderOrArchive) {
    auto pack = [](std::string path, std::string bucket = "REQUIRED", std::string mode = "SYNC") {
        backend::ModpackFile f;
        f.relative_path = std::move(path);
        f.bucket = std::move(bucket);
        f.sync_mode = std::move(mode);
        return f;
    };
    const std::vector<backend::ModpackFile> files{
        pack("resourcepacks/Alpha/pack.mcmeta"),
        pack("resourcepacks\\Alpha\\pack.mcmeta"),
        pack("resourcepacks/Beta.zip", "required", " sync "),
        pack("resourcepacks/a/b/pack.mcmeta"),
        pack("resourcepacks/pack.mcmeta"),
        pack("resourcepacks/./pack.mcmeta"),
        pack("resourcepacks/../pack.mcmeta"),
        pack("resourcepacks//pack.mcmeta"),
        pack("resourcepacks/Alpha/textures/x.png"),
        pack("resourcepacks/x:y.zip"),
        pack("resourcepacks/.zip"),
        pack("resourcepacks/Gamma.zip", "REQUIRED", "SEED_ONCE"),
        pack("resourcepacks/Delta.zip", "OPTIONAL"),
        pack("shaderpacks/Epsilon.zip"),
    };
    EXPECT_EQ(required_resourcepacks(files), (std::vector<std::string>{"file/Alpha", "file/Beta.zip", "file/.zip"}));
}

// A modpack file that the runtime sync has just placed with other content fails the run before anything changes.
TEST(ModpackSync, AFileTheRuntimeListsWithOtherContentFailsTheRunBeforeAnythingChanges) {
    ModpackFixture f("runtime-clash");
    community_build(f);
    backend::RuntimeFile loader;
    loader.relative_path = "mods/core.jar";
    loader.size = 6;
    loader.sha256 = std::string(64, 'a');
    f.runtime_files = {loader};
    write_text(f.game / "mods/core.jar", "loader");
    auto r = f.sync();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(),
              "Modpack manifest lists the path mods/core.jar with other content than the runtime manifest.");
    EXPECT_EQ(f.file_requests(), 0u);
    EXPECT_EQ(tree(f.game), (std::map<std::string, std::string>{{"mods/core.jar", "loader"}}));
}

// The player's own file where the build needs a folder: the run fails naming that file's path in the game folder, and
// leaves it as it was.
TEST(ModpackSync, AFileWhereTheBuildNeedsAFolderIsNamedInTheError) {
    struct Case {
        const char* listed;
        const char* sync_mode;
        const char* policy; // a SYNC policy's folder, or none
        const char* file_on_disk;
        const char* named;
    };
    const Case cases[] = {
        {"mods/foo/bar.jar", "SYNC", nullptr, "mods/foo", "folder mods/foo"},
        {"mods/x/y/z.jar", "SYNC", nullptr, "mods/x/y", "folder mods/x/y"},
        {"mods/x/y/z.jar", "SYNC", nullptr, "mods/x", "folder mods/x"},
        {"mods/a.jar", "SYNC", nullptr, "mods", "folder mods"},
        {"config/a/b.toml", "SEED_ONCE", nullptr, "config", "folder config"},
        {"mods/a.jar", "SYNC", "resourcepacks/packs", "resourcepacks", "folder resourcepacks"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.listed) + " over the file " + c.file_on_disk);
        ModpackFixture f("in-the-way");
        if (c.policy != nullptr)
            f.policy(c.policy, "SYNC");
        f.add({c.listed, "content", "REQUIRED", c.sync_mode});
        f.publish();
        write_text(f.game / c.file_on_disk, "the player's file");
        const auto before = tree(f.game);

        auto r = f.sync();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), std::string("io: Not a directory (os error 20) (") + c.named + ")");
        EXPECT_EQ(tree(f.game), before);
    }
}

// A manifest just under the reply limit whose optional keys fill it: its state is twice that, far past what the
// launcher's small files take, and the next sync must still read it. A key it knows stays the player's choice.
TEST(ModpackSync, AStateOfAManifestNearTheReplyLimitIsReadBackByTheNextSync) {
    velmora::testing::LogCapture log;
    ModpackFixture f("near-limit");
    f.policy("mods", "SYNC");
    f.add({"mods/core.jar", "core"});
    f.add({"mods/zoom.jar", "zoom", "OPTIONAL", std::nullopt, "zoom", true});
    constexpr std::size_t kKeyBytes = 3'000'000;
    for (char c : {'a', 'b', 'c', 'd', 'e'})
        f.add({std::string("extra/") + c, "x", "OPTIONAL", "IGNORE", std::string(kKeyBytes, c)});
    f.publish();
    ASSERT_TRUE(f.sync());
    EXPECT_EQ(read_disabled_mods(f.game), DisabledSet{"zoom"});
    EXPECT_FALSE(stdfs::exists(f.game / "mods/zoom.jar"));
    const auto state = f.game / kModpackStateFile;
    EXPECT_GT(stdfs::file_size(state), 10 * kKeyBytes);

    // The player switches it on; the next sync knows the key and leaves it on.
    ASSERT_TRUE(write_disabled_mods(f.game, {}));
    auto again = f.sync();
    ASSERT_TRUE(again) << again.error().display();
    EXPECT_EQ(read_disabled_mods(f.game), DisabledSet{});
    EXPECT_EQ(read_text(f.game / "mods/zoom.jar"), "zoom");
    EXPECT_TRUE(load_modpack_state(f.game).has_value());
    EXPECT_TRUE(log.lines("rebuilding it").empty());
}

// Each file the sync writes from the site's input: what its read takes is written and read back; past that the write
// is refused and the file keeps what it held.
TEST(ModpackSync, StateFilesPastWhatTheirReadTakesAreRefusedAndTheOldOneStays) {
    ModpackFixture f("refused");
    struct Case {
        const char* name;
        std::size_t limit;
        std::function<Status(std::size_t bytes)> write; // a file of about `bytes` bytes
        std::function<bool()> reads_back;
        stdfs::path file;
    };
    const std::vector<Case> cases = {
        // (A state near its bound read back by the next sync is the test above.)
        {"modpack state", kModpackStateLimitBytes,
         [&](std::size_t bytes) {
             LocalModpackState s;
             if (bytes > kModpackStateLimitBytes)
                 s.optional_keys = {std::string(bytes - 128, 'k')};
             return save_modpack_state(f.game, s);
         },
         [&] { return load_modpack_state(f.game).has_value(); }, f.game / kModpackStateFile},
        {"disabled mods", kDisabledModsLimitBytes,
         [&](std::size_t bytes) { return write_disabled_mods(f.game, {std::string(bytes - 1, 'k')}); },
         [&] { return !read_disabled_mods(f.game).empty(); }, f.game / kDisabledModsFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto written = c.write(c.limit);
        ASSERT_TRUE(written) << written.error().display();
        EXPECT_TRUE(c.reads_back());
        const std::string before = read_text(c.file);
        auto refused = c.write(c.limit + 1024);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().kind(), LauncherError::Kind::Io);
        EXPECT_TRUE(refused.error().display().ends_with("the launcher reads back; it was not written."))
            << refused.error().display();
        EXPECT_TRUE(read_text(c.file) == before);
    }
}
