#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/fs.hpp"
#include "modpack_support.hpp"
#include "sync/build_status.hpp"

using namespace velmora;
using namespace velmora::sync;
using namespace velmora::sync::testing;

namespace {

// Bytes this process has read through read(2) and friends so far.
std::uint64_t bytes_read_by_process() {
    std::string io = read_text("/proc/self/io");
    auto at = io.find("rchar: ");
    return std::stoull(io.substr(at + 7));
}

struct Installed {
    ModpackFixture site{"status"};
    ModpackPlan plan;

    Installed() {
        site.policy("mods", "SYNC");
        site.add({"mods/big-a.jar", std::string(8 << 20, 'a')});
        site.add({"mods/big-b.jar", std::string(8 << 20, 'b')});
        site.add({"config/seed.toml", "seed"});
        site.add({"readme.txt", "ignored", "REQUIRED", "IGNORE"});
        site.publish();
        EXPECT_TRUE(site.sync());
        replan();
    }
    void replan() {
        auto manifest = backend::fetch_modpack_manifest(*site.client, velmora::testing::TestKey::get().spki_base64);
        EXPECT_TRUE(manifest) << manifest.error().display();
        plan = plan_modpack(*manifest);
    }
    BuildStatus check() const { return check_installed_build(plan, load_modpack_state(site.game), site.game); }
};

} // namespace

TEST(BuildStatus, NothingInstalledNeedsAnUpdateOfEverySyncFile) {
    ModpackPlan plan;
    plan.sync_file_count = 3;
    auto game = fresh_dir("nothing");
    BuildStatus status = check_installed_build(plan, std::nullopt, game);
    EXPECT_EQ(status.state, BuildState::Update);
    EXPECT_EQ(status.total_files, 0u);
    EXPECT_EQ(status.missing_files, 3u);
    LocalModpackState blank;
    blank.manifest_sha256 = "   ";
    blank.files = {{"mods/a.jar", "x", 1, 1}};
    EXPECT_EQ(check_installed_build(plan, blank, game), status);
}

TEST(BuildStatus, AnIntactBuildIsReadyWithoutReadingFileContents) {
    Installed build;
    const std::uint64_t before = bytes_read_by_process();
    BuildStatus status = build.check();
    const std::uint64_t read = bytes_read_by_process() - before;
    EXPECT_EQ(status.state, BuildState::Ready);
    EXPECT_EQ(status.total_files, 2u);
    EXPECT_EQ(status.missing_files, 0u);
    EXPECT_LT(read, 1u << 20) << "the 16 MiB of tracked files must not be read";

    // A new modification time with the same content is hashed and still ready.
    ASSERT_EQ(::utimensat(AT_FDCWD, (build.site.game / "mods/big-a.jar").c_str(), nullptr, 0), 0);
    EXPECT_EQ(build.check().state, BuildState::Ready);
    // Changing a seeded or ignored file changes nothing.
    write_text(build.site.game / "config/seed.toml", "player's own settings");
    EXPECT_EQ(build.check().state, BuildState::Ready);
}

TEST(BuildStatus, MissingOrAlteredFilesAndANewManifestNeedAnUpdate) {
    Installed build;
    stdfs::remove(build.site.game / "mods/big-b.jar");
    BuildStatus status = build.check();
    EXPECT_EQ(status.state, BuildState::Update);
    EXPECT_EQ(status.missing_files, 1u);
    EXPECT_EQ(status.total_files, 2u);

    ASSERT_TRUE(build.site.sync());
    write_text(build.site.game / "mods/big-a.jar", "edited");
    EXPECT_EQ(build.check().missing_files, 1u);

    // Republished with a new digest for one file while everything installed is intact: update, nothing missing.
    ASSERT_TRUE(build.site.sync());
    build.site.description["files"][1]["_content"] = "new b";
    build.site.site.put("/modpack/files/mods/big-b.jar", "new b");
    build.site.publish();
    build.replan();
    status = build.check();
    EXPECT_EQ(status.state, BuildState::Update);
    EXPECT_EQ(status.missing_files, 0u);

    // A changed SEED_ONCE or IGNORE entry leaves the fingerprint alone.
    ASSERT_TRUE(build.site.sync());
    build.site.description["files"][2]["_content"] = "new seed";
    build.site.description["files"][3]["_content"] = "new readme";
    build.site.publish();
    build.replan();
    EXPECT_EQ(build.check().state, BuildState::Ready);
}

TEST(BuildStatus, RuntimeFieldsAndJson) {
    BuildStatus status;
    status.state = BuildState::Update;
    status.total_files = 4;
    status.missing_files = 1;
    backend::RuntimeManifest runtime;
    runtime.minecraft_version = "1.20.1";
    runtime.loader = backend::LoaderKind::NeoForge;
    runtime.loader_version = "47.1.3";
    apply_runtime_fields(status, runtime);
    EXPECT_EQ(json::to_compact(build_status_to_json(status)),
              R"({"state":"update","totalFiles":4,"missingFiles":1,"minecraftVersion":"1.20.1","loader":"NeoForge",)"
              R"("loaderVersion":"47.1.3","version":null,"changelog":null})");
    runtime.loader = backend::LoaderKind::Vanilla;
    runtime.loader_version.clear();
    apply_runtime_fields(status, runtime);
    EXPECT_EQ(status.loader, "Vanilla");
    EXPECT_EQ(status.loader_version, std::nullopt);
    apply_runtime_fields(status, std::nullopt);
    EXPECT_EQ(status.minecraft_version, "");
    EXPECT_EQ(status.loader, "");

    const std::pair<std::optional<std::string>, bool> platforms[] = {
        {std::nullopt, true}, {" Linux-X64 ", true}, {"windows-x64", false}, {"unknown", true}, {"beos", true}};
    for (const auto& [platform, fits] : platforms) {
        runtime.platform = platform;
        EXPECT_EQ(runtime_fits_platform(runtime, "linux-x64"), fits) << platform.value_or("none");
    }
}
