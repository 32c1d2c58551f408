#include <fcntl.h>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>

#include "common/address_space.hpp"
#include "common/folder_swap.hpp"
#include "core/fs.hpp"
#include "modpack_support.hpp"
#include "sync/optional_mods.hpp"

using namespace velmora;
using namespace velmora::sync;
using namespace velmora::sync::testing;

TEST(OptionalMods, NameKeys) {
    const std::pair<const char*, const char*> cases[] = {
        {"fabric-api-0.92.0+1.20.1.jar", "api"},
        {"sodium-fabric-mc1.20.1-0.5.3.jar", "sodium"},
        {"Xaeros_Minimap_23.6.2_Forge_1.20.jar", "xaerosminimap"},
        {"JourneyMap-1.20.1-5.9.7-fabric.jar", "journeymap"},
        {"1.20.1-foo.jar", "1201foo"},
        {"BetterF3-7.0.1-Fabric-1.20.1.jar", "betterf37011201"},
        {"forge-1.20.jar", "forge120"},
        {"mod.tar.gz", "modtar"},
        {".jar", "jar"},
        {"___.jar", ""},
        {"NeoForge-Loader-All-Build.jar", "neoforgeloaderallbuild"},
        {"noextension", "noextension"},
    };
    for (const auto& [name, key] : cases)
        EXPECT_EQ(mod_name_key(name), key) << name;
}

TEST(OptionalMods, DisabledSetIsReadLenientlyAndWrittenSorted) {
    DisabledSet set = parse_disabled_mods("Sodium\n\n  iris\r\nsodium\n ZOOM ");
    EXPECT_EQ(set, (DisabledSet{"iris", "sodium", "zoom"}));
    EXPECT_EQ(serialize_disabled_mods(set), "iris\nsodium\nzoom\n");
    EXPECT_EQ(serialize_disabled_mods({}), "");

    auto game = fresh_dir("disabled");
    EXPECT_TRUE(read_disabled_mods(game).empty());
    ASSERT_TRUE(write_disabled_mods(game, {}));
    EXPECT_EQ(read_text(game / "config/optionalmods/disabled-mods.txt"), "");
    ASSERT_TRUE(write_disabled_mods(game, set));
    EXPECT_EQ(read_disabled_mods(game), set);
}

TEST(OptionalMods, UpdatesAreSerialisedAndNeverReplaceAnUnreadableFile) {
    auto game = fresh_dir("updates");
    std::mutex lock;
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i)
        threads.emplace_back([&, i] {
            auto r = update_disabled_mods(game, lock, [i](DisabledSet& set) {
                set.insert("mod" + std::to_string(i));
                return true;
            });
            EXPECT_TRUE(r);
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(read_disabled_mods(game).size(), 20u);

    const stdfs::path file = game / "config/optionalmods/disabled-mods.txt";
    write_text(file, "ok\n\xc3\x28\n");
    auto r = update_disabled_mods(game, lock, [](DisabledSet& set) {
        set.insert("x");
        return true;
    });
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::Io);
    EXPECT_EQ(r.error().display(), "io: " + file.string() + ": stream did not contain valid UTF-8");
    EXPECT_EQ(read_text(file), "ok\n\xc3\x28\n");
    // Nor can a file far larger than any set of keys (its start holds a key; the rest is a sparse run of NULs that
    // would read as one more key): it counts as unreadable, is not read, and stays as it is.
    write_text(file, "sodium\n");
    ASSERT_EQ(::truncate(file.c_str(), kDisabledModsLimitBytes + (1 << 20)), 0);
    EXPECT_TRUE(read_disabled_mods(game).empty());
    auto large = update_disabled_mods(game, lock, [](DisabledSet& set) { return set.insert("x").second; });
    ASSERT_FALSE(large);
    EXPECT_EQ(large.error().kind(), LauncherError::Kind::Io);
    EXPECT_TRUE(large.error().display().starts_with("io: the file is larger than ")) << large.error().display();
    EXPECT_EQ(stdfs::file_size(file), kDisabledModsLimitBytes + (1 << 20));
    // A folder in the file's place cannot be read either.
    stdfs::remove(file);
    stdfs::create_directories(file);
    EXPECT_FALSE(update_disabled_mods(game, lock, [](DisabledSet&) { return true; }));
    EXPECT_TRUE(stdfs::is_directory(file));
}

namespace {

LocalModpackState parked_state() {
    LocalModpackState state;
    state.files = {{"mods/.optional_mods/shaders-1.2.jar", "", 0, 0},
                   {"mods/.optional_mods/sodium-fabric-mc1.20.1-0.5.3.jar", "", 0, 0},
                   {"mods/.optional_mods/keyless-2.0.jar", "", 0, 0},
                   {"mods/core.jar", "", 0, 0}};
    state.optional_files = {{"mods/.optional_mods/shaders-1.2.jar", "shaders"},
                            {"mods/.optional_mods/keyless-2.0.jar", ""}};
    state.sync_roots = {"mods"};
    return state;
}

} // namespace

TEST(OptionalMods, ReconciliationPlacesParkedModsAndCleansTheRoots) {
    auto game = fresh_dir("reconcile");
    for (const auto& file : parked_state().files)
        write_text(game / file.relative_path, "content of " + file.relative_path);
    write_text(game / "mods/shaders-1.2.jar", "old active copy");
    write_text(game / "mods/sodium-fabric-mc1.20.1-0.5.3.jar", "stale copy");
    write_text(game / "mods/extra.jar", "player's");
    write_text(game / "mods/sub/deep.cfg", "player's");
    // Names the managed-path rules refuse must not block the cleaning.
    for (const char* stray : {"a:b.jar", "what?.cfg", "aux.jar", "x.jar "})
        write_text(game / "mods" / stray, "stray");
    // Links are neither followed nor deleted.
    auto elsewhere = fresh_dir("elsewhere");
    write_text(elsewhere / "precious.jar", "precious");
    stdfs::create_directory_symlink(elsewhere, game / "mods/linked-folder");
    stdfs::create_symlink(elsewhere / "precious.jar", game / "mods/linked.jar");
    write_text(game / "config/optionalmods/disabled-mods.txt", "sodium\nkeyless\n");

    auto removed = reconcile_optional_mods(game, parked_state());
    ASSERT_TRUE(removed) << removed.error().display();
    EXPECT_EQ(*removed, 6u);
    auto files = tree(game / "mods");
    // The stored key decides for shaders (enabled); sodium's name key is disabled; an empty stored key keeps the
    // mod enabled whatever its name key says.
    EXPECT_EQ(files["shaders-1.2.jar"], "content of mods/.optional_mods/shaders-1.2.jar");
    EXPECT_FALSE(files.contains("sodium-fabric-mc1.20.1-0.5.3.jar"));
    EXPECT_EQ(files["keyless-2.0.jar"], "content of mods/.optional_mods/keyless-2.0.jar");
    EXPECT_TRUE(files.contains(".optional_mods/sodium-fabric-mc1.20.1-0.5.3.jar"));
    EXPECT_TRUE(files.contains("core.jar"));
    for (const char* gone : {"extra.jar", "sub/deep.cfg", "a:b.jar", "what?.cfg", "aux.jar", "x.jar "})
        EXPECT_FALSE(files.contains(gone)) << gone;
    EXPECT_TRUE(stdfs::is_symlink(game / "mods/linked.jar"));
    EXPECT_TRUE(stdfs::is_symlink(game / "mods/linked-folder"));
    EXPECT_EQ(read_text(elsewhere / "precious.jar"), "precious");

    // An identical active copy is left as it is.
    auto before = stdfs::last_write_time(game / "mods/shaders-1.2.jar");
    ASSERT_TRUE(reconcile_optional_mods(game, parked_state()));
    EXPECT_EQ(stdfs::last_write_time(game / "mods/shaders-1.2.jar"), before);
}

TEST(OptionalMods, ReconciliationKeepsItsOwnFilesAndCleansNothingWithoutRoots) {
    auto game = fresh_dir("own-files");
    write_text(game / "config/velmora/modpack-state.json", "{}");
    write_text(game / "config/optionalmods/disabled-mods.txt", "");
    write_text(game / "config/seeded.toml", "seeded once");
    write_text(game / "mods/own.jar", "player's");
    LocalModpackState state;
    state.sync_roots = {"config"};
    auto removed = reconcile_optional_mods(game, state);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 1u);
    EXPECT_EQ(tree(game / "config").size(), 2u);
    EXPECT_TRUE(stdfs::exists(game / "mods/own.jar"));

    // No roots at all (a manifest without SYNC files): nothing is cleaned, not even in mods/.
    state.sync_roots.clear();
    removed = reconcile_optional_mods(game, state);
    ASSERT_TRUE(removed);
    EXPECT_EQ(*removed, 0u);
    EXPECT_TRUE(stdfs::exists(game / "mods/own.jar"));

    // An unsafe root fails before anything is touched.
    state.sync_roots = {"../elsewhere"};
    EXPECT_FALSE(reconcile_optional_mods(game, state));
}

// The reconciliation's removals and writes stay in the game folder while `mods` is swapped for a link to a folder
// outside, again and again: the disabled mod's active copy, the untracked files and the placed copies outside keep
// their bytes, and nothing is left there.
TEST(OptionalMods, ReconciliationStaysInTheGameFolderWhileModsIsSwappedForALink) {
    auto dir = fresh_dir("reconcile-swap");
    const auto game = dir / "game";
    const auto outside = dir / "outside";
    for (const auto& file : parked_state().files)
        write_text(game / file.relative_path, "content of " + file.relative_path);
    write_text(game / "config/optionalmods/disabled-mods.txt", "sodium\n");
    for (const char* name : {"sodium-fabric-mc1.20.1-0.5.3.jar", "shaders-1.2.jar", "extra.jar", "a:b.jar"})
        write_text(outside / name, "outside");
    write_text(outside / ".optional_mods/shaders-1.2.jar", "outside parked");
    const auto before = tree(outside);
    fs::UniqueFd mods(::open((game / "mods").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(mods);
    int done = 0;
    {
        velmora::testing::FolderSwapper swapper(game / "mods", outside);
        for (int i = 0; i < 1000 || (done < 5 && i < 20000); ++i) {
            // Put back through the real folder, wherever its name points at the moment.
            for (const char* name : {"sodium-fabric-mc1.20.1-0.5.3.jar", "extra.jar", "a:b.jar"})
                fs::UniqueFd(::openat(mods.get(), name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            done += reconcile_optional_mods(game, parked_state()) ? 1 : 0;
            swapper.step();
        }
        EXPECT_GT(swapper.swaps(), 0u);
    }
    EXPECT_GT(done, 0) << "no reconciliation got through";
    EXPECT_EQ(tree(outside), before);
}

// The active copy of a parked mod is streamed: it is placed where a mod four times the address space the copy may
// still take could never be held whole. The parked file is sparse, so only the copy costs disk.
TEST(OptionalMods, TheActiveCopyOfALargeParkedModIsStreamed) {
    auto game = fresh_dir("reconcile-bounded");
    constexpr std::uintmax_t kSize = std::uintmax_t{64} << 20;
    const auto parked = game / "mods/.optional_mods/vast-1.0.jar";
    write_text(parked, "PK\x03\x04 the parked mod");
    stdfs::resize_file(parked, kSize);
    LocalModpackState state;
    state.files = {{"mods/.optional_mods/vast-1.0.jar", "", 0, 0}};
    state.optional_files = {{"mods/.optional_mods/vast-1.0.jar", "vast"}};
    const std::string failed = velmora::testing::within_address_space_headroom(std::size_t{16} << 20, [&] {
        auto reconciled = reconcile_optional_mods(game, state);
        if (!reconciled)
            std::fprintf(stderr, "reconcile_optional_mods: %s\n", reconciled.error().display().c_str());
        return reconciled.has_value();
    });
    EXPECT_EQ(failed, "");
    const auto active = game / "mods/vast-1.0.jar";
    ASSERT_TRUE(stdfs::exists(active));
    EXPECT_EQ(stdfs::file_size(active), kSize);
    run("cmp -s " + shell_quote(parked.string()) + " " + shell_quote(active.string()));
    stdfs::remove(active);
}
