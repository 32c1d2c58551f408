#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <unistd.h>

#include "common/test_files.hpp"
#include "state/paths.hpp"

using namespace velmora;
namespace stdfs = std::filesystem;

namespace {} // namespace

TEST(LauncherPaths, ResolutionTable) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* root;
        const char* local;
    };
    const Case cases[] = {
        {"both set", {{"AppData", "/a"}, {"LocalAppData", "/l"}, {"HOME", "/h"}}, "/a/Velmora", "/l/Velmora"},
        {"only LocalAppData missing", {{"AppData", "/a"}, {"HOME", "/h"}}, "/a/Velmora", "/a/Velmora"},
        {"empty AppData counts as set", {{"AppData", ""}, {"HOME", "/h"}}, "Velmora", "Velmora"},
        {"empty LocalAppData counts as set", {{"AppData", "/a"}, {"LocalAppData", ""}}, "/a/Velmora", "Velmora"},
        {"values taken as they are",
         {{"AppData", "rel/%X%"}, {"LocalAppData", "~/l"}},
         "rel/%X%/Velmora",
         "~/l/Velmora"},
        {"xdg folders",
         {{"XDG_DATA_HOME", "/d"}, {"XDG_CACHE_HOME", "/c"}, {"HOME", "/h"}},
         "/d/Velmora",
         "/c/Velmora"},
        {"xdg defaults under home", {{"HOME", "/h"}}, "/h/.local/share/Velmora", "/h/.cache/Velmora"},
        {"relative or empty xdg ignored",
         {{"XDG_DATA_HOME", "d"}, {"XDG_CACHE_HOME", ""}, {"HOME", "/h"}},
         "/h/.local/share/Velmora",
         "/h/.cache/Velmora"},
        {"LocalAppData with xdg data",
         {{"LocalAppData", "/l"}, {"HOME", "/h"}},
         "/h/.local/share/Velmora",
         "/l/Velmora"},
        {"nothing at all", {}, "./Velmora", "./Velmora"},
    };
    for (const auto& c : cases) {
        velmora::testing::FakeEnv env{c.env};
        auto p = state::resolve_launcher_paths(env.fn());
        EXPECT_EQ(p.root, stdfs::path(c.root)) << c.name;
        EXPECT_EQ(p.local, stdfs::path(c.local)) << c.name;
        EXPECT_EQ(p.game_data, p.root / "game data") << c.name;
        EXPECT_EQ(p.shared_data, p.root / "shared data") << c.name;
        EXPECT_EQ(p.cache, p.local / "cache") << c.name;
        EXPECT_EQ(p.downloads, p.local / "cache" / "downloads") << c.name;
        EXPECT_EQ(p.runtime, p.local / "runtime") << c.name;
        EXPECT_EQ(p.logs, p.root / "shared data" / "logs") << c.name;
    }
}

TEST(LauncherPaths, CreatesTheEightFoldersAndResolvesRealRoots) {
    auto dir = velmora::testing::fresh_dir("create");
    stdfs::create_directories(dir / "real-roaming");
    stdfs::create_symlink(dir / "real-roaming", dir / "roaming");
    velmora::testing::FakeEnv env{
        {{"AppData", (dir / "roaming").string()}, {"LocalAppData", (dir / "local" / "deep").string()}}};
    auto p = state::resolve_launcher_paths(env.fn());
    ASSERT_TRUE(state::ensure_launcher_dirs(p));
    for (const auto& folder : {p.root, p.local, p.game_data, p.shared_data, p.cache, p.downloads, p.runtime, p.logs})
        EXPECT_TRUE(stdfs::is_directory(folder)) << folder;
    EXPECT_EQ(p.real_root, dir / "real-roaming" / "Velmora");
    EXPECT_EQ(p.real_local, stdfs::canonical(dir) / "local" / "deep" / "Velmora");
    // Running again over existing folders is fine.
    EXPECT_TRUE(state::ensure_launcher_dirs(p));
}

TEST(LauncherPaths, AFileInTheWayStopsCreationInOrder) {
    auto dir = velmora::testing::fresh_dir("blocked");
    stdfs::create_directories(dir / "Velmora");
    std::ofstream(dir / "Velmora" / "shared data") << "x";
    velmora::testing::FakeEnv env{{{"AppData", dir.string()}, {"LocalAppData", (dir / "l").string()}}};
    auto p = state::resolve_launcher_paths(env.fn());
    auto result = state::ensure_launcher_dirs(p);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), LauncherError::Kind::Io);
    EXPECT_EQ(result.error().display(),
              "io: cannot create the folder " + p.shared_data.string() + ": Not a directory (os error 20)");
    // Folders before the failing one exist; the ones after it were never made.
    EXPECT_TRUE(stdfs::is_directory(p.game_data));
    EXPECT_FALSE(stdfs::exists(p.cache));
    EXPECT_FALSE(stdfs::exists(p.logs));
}
