#include <gtest/gtest.h>

#include "modpack_support.hpp"
#include "sync/modpack_plan.hpp"
#include "sync/modpack_state.hpp"
#include "sync/optional_key.hpp"

using namespace velmora;
using namespace velmora::sync;
using namespace velmora::sync::testing;
using backend::ModpackFile;

namespace {

ModpackFile mod(std::string path, std::string sha, std::string bucket = "REQUIRED", std::string mode = "SYNC",
                std::optional<std::string> key = std::nullopt) {
    ModpackFile f;
    f.relative_path = std::move(path);
    f.sha256 = std::move(sha);
    f.bucket = std::move(bucket);
    f.sync_mode = std::move(mode);
    f.optional_key = std::move(key);
    return f;
}

const std::string kEmptySha = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

} // namespace

TEST(ModpackPlan, FingerprintLinesAreNormalisedSortedAndKeyed) {
    const std::string sha = std::string(64, 'a');
    std::vector<ModpackFile> files{mod("mods\\Foo.jar", sha, "OPTIONAL", "SYNC", " Foo "),
                                   mod("config/x.toml", sha, "REQUIRED", "SEED_ONCE"),
                                   mod("/mods/bar.jar", sha, "REQUIRED", " sync ")};
    EXPECT_EQ(fingerprint_lines(files), (std::vector<std::string>{"mods/Foo.jar|" + sha + "|SYNC|foo|OPTIONAL",
                                                                  "mods/bar.jar|" + sha + "|SYNC||REQUIRED"}));
    const std::string fp = modpack_fingerprint(files);
    EXPECT_EQ(fp, sha256_hex("mods/Foo.jar|" + sha + "|SYNC|foo|OPTIONAL\nmods/bar.jar|" + sha + "|SYNC||REQUIRED"));

    // File order and key case or padding do not change it; digest or bucket case, or a SEED_ONCE file, do / do not.
    std::vector<ModpackFile> reordered{files[2], files[1], mod("mods\\Foo.jar", sha, "OPTIONAL", "SYNC", "FOO")};
    EXPECT_EQ(modpack_fingerprint(reordered), fp);
    files[1].sha256 = std::string(64, 'b');
    files[1].size = 99;
    files[0].download_url = "https://elsewhere.test/foo.jar";
    EXPECT_EQ(modpack_fingerprint(files), fp);
    files[0].bucket = "optional";
    EXPECT_NE(modpack_fingerprint(files), fp);

    backend::ModpackManifest empty;
    auto plan = plan_modpack(empty);
    EXPECT_EQ(plan.sync_roots, std::vector<std::string>{"mods"});
    EXPECT_EQ(plan.fingerprint, kEmptySha);
    EXPECT_EQ(plan.sync_file_count, 0u);
}

TEST(ModpackPlan, OptionalKeysAreLowerCasedByUnicodeRules) {
    const std::pair<const char*, const char*> cases[] = {
        {" Sodium ", "sodium"},
        {"\u00a0ÄRGER\u2003", "ärger"},
        {"ΣΟΦΟΣ", "σοφος"}, // final sigma
        {"İstanbul", "i̇stanbul"},
        {"ǅ", "ǆ"},
        {"  ", ""},
    };
    for (const auto& [raw, key] : cases)
        EXPECT_EQ(optional_key(raw), key) << raw;
}

TEST(ModpackPlan, SyncRootsComeFromPoliciesElseSyncFiles) {
    using Policies = std::vector<backend::RawModpackPolicy>;
    auto policy = [](std::string path, std::string mode) {
        return backend::RawModpackPolicy{"label", std::move(path), std::move(mode), std::nullopt};
    };
    const std::string sha(64, 'a');
    struct Case {
        const char* name;
        Policies policies;
        std::vector<ModpackFile> files;
        std::vector<std::string> roots;
    };
    const Case cases[] = {
        {"sync policies sorted and normalised",
         {policy("\\mods", "sync"), policy("config", "SEED_ONCE"), policy("kubejs/", "SYNC"), policy("mods", "SYNC")},
         {},
         {"kubejs/", "mods"}},
        {"modes that do not qualify fall back to files",
         {policy("config", " SYNC"), policy("extra", "SYNCED"), policy("", "SYNC")},
         {mod("mods/a.jar", sha), mod("mods/b/c.jar", sha), mod("options.txt", sha),
          mod("config/x", sha, "R", "SEED_ONCE")},
         {"mods", "options.txt"}},
        {"files but none SYNC", {}, {mod("config/x", sha, "R", "SEED_ONCE")}, {}},
        {"nothing at all", {}, {}, {"mods"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(plan_sync_roots(c.policies, c.files), c.roots) << c.name;
}

TEST(ModpackState, WrittenCompactAndReadBack) {
    LocalModpackState state;
    state.manifest_sha256 = "ab";
    state.files = {{"mods/a.jar", "AA", 3, 1700000000123}};
    state.optional_keys = {"zoom"};
    state.optional_files = {{"mods/zoom.jar", "zoom"}, {"mods/x.jar", ""}};
    state.seeded_paths = {"config/a.toml"};
    state.sync_roots = {"mods"};
    const std::string text = serialize_modpack_state(state);
    EXPECT_EQ(text, R"({"manifestSha256":"ab","files":[{"relativePath":"mods/a.jar","sha256":"AA","size":3,)"
                    R"("lastModifiedMillis":1700000000123}],"optionalKeys":["zoom"],"optionalFiles":[)"
                    R"({"relativePath":"mods/zoom.jar","optionalKey":"zoom"},{"relativePath":"mods/x.jar",)"
                    R"("optionalKey":""}],"seededPaths":["config/a.toml"],"syncRoots":["mods"]})");
    EXPECT_EQ(parse_modpack_state(text), state);
    auto empty = parse_modpack_state(R"({"unknown":[1,2]})");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, LocalModpackState{});

    const char* unreadable[] = {
        R"({"files":[{"relativePath":"a","sha256":"b","size":1}]})",
        R"({"files":[{"relativePath":"a","sha256":"b","size":-1,"lastModifiedMillis":0}]})",
        R"({"files":[{"relativePath":"a","sha256":"b","size":1.5,"lastModifiedMillis":0}]})",
        R"({"optionalFiles":[{"relativePath":"a"}]})",
        R"({"syncRoots":null})",
        R"({"manifestSha256":"a","manifestSha256":"b"})",
        R"([])",
    };
    for (const char* text : unreadable)
        EXPECT_FALSE(parse_modpack_state(text)) << text;
}

TEST(ModpackState, LoadingNeverFailsAndSavingReplacesWhole) {
    auto game = fresh_dir("state");
    EXPECT_FALSE(load_modpack_state(game));
    write_text(game / "config/velmora/modpack-state.json", "{\"files\":[{}]}");
    EXPECT_FALSE(load_modpack_state(game));
    write_text(game / "config/velmora/modpack-state.json", "\xff");
    EXPECT_FALSE(load_modpack_state(game));

    LocalModpackState state;
    state.manifest_sha256 = "cd";
    ASSERT_TRUE(save_modpack_state(game, state));
    EXPECT_EQ(load_modpack_state(game), state);
    EXPECT_EQ(tree(game / "config/velmora").size(), 1u); // no temporary file left beside it
}
