/*
 * Tests extract_runtime_package and is_enclosed_name against ZIP archives built on the fly with
 * the Info-ZIP command-line tool. Each test stages a folder, zips it (sometimes in several passes
 * with different compression), then extracts into a game folder and compares the resulting tree.
 * The cases cover deflate, bzip2 and stored members; entries the extractor refuses; links already
 * in the target; corrupt or unopenable archives; and limits on entry count and unpacked bytes.
 * Throughout, the tests check what exists on disk after a failure, not only the returned error.
 */
#include <gtest/gtest.h>

#include "common/archive_fixtures.hpp"
#include "support.hpp"
#include "sync/runtime_package.hpp"

using namespace velmora;
using namespace velmora::sync;
using namespace velmora::sync::testing;

namespace {

// Zips the given entries (relative to `staging`) with Info-ZIP into `zip_path`.
void zip_entries(const stdfs::path& staging, const stdfs::path& zip_path, const std::string& entries,
                 const std::string& flags = "-q -r") {
    // Runs from inside `staging`, so entry names are stored relative to it. A second call on the
    // same `zip_path` adds to the existing archive rather than replacing it.
    run("cd " + shell_quote(staging.string()) + " && zip " + flags + " " + shell_quote(zip_path.string()) + " " +
        entries);
}

// Returns every path under `dir`, relative to it and sorted, with directories marked by a trailing
// slash. Comparing two listings therefore checks the whole tree, including stray temporary files.
// A missing `dir` gives an empty list.
std::vector<std::string> listing(const stdfs::path& dir) {
    std::vector<std::string> out;
    if (!stdfs::exists(dir))
        return out;
    // The recursive iterator returns entries in no fixed order; the sort afterwards makes the
    // listing comparable.
    for (const auto& e : stdfs::recursive_directory_iterator(dir))
        out.push_back(stdfs::relative(e.path(), dir).string() + (e.is_directory() ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
}

} // namespace

TEST(RuntimePackage, UnpacksFoldersAndFilesOfEveryCompressionInfoZipWrites) {
    auto dir = fresh_dir("package");
    auto staging = dir / "staging";
    std::string big;
    // 5000 short lines drawn from only 17 distinct texts compress well, so deflate actually
    // transforms this member rather than storing it.
    for (int i = 0; i < 5000; ++i)
        big += "line " + std::to_string(i % 17) + "\n";
    write_text(staging / "libraries/net/a.jar", big);
    write_text(staging / "versions/1.20.1/1.20.1.json", "{}");
    write_text(staging / "assets/objects/ab/abcdef", "asset");
    stdfs::create_directories(staging / "empty/folder");
    // This first pass uses zip's default compression and stores the empty folder as a directory
    // entry.
    zip_entries(staging, dir / "runtime.zip", "libraries versions empty");
    // The second pass appends the assets as bzip2 members, so one archive mixes two compression
    // methods.
    zip_entries(staging, dir / "runtime.zip", "assets", "-q -r -Z bzip2");

    auto game = dir / "game";
    // A file already in the game folder must be overwritten by the packaged copy.
    write_text(game / "libraries/net/a.jar", "old content that is replaced");
    ASSERT_TRUE(extract_runtime_package(dir / "runtime.zip", game));
    EXPECT_EQ(read_text(game / "libraries/net/a.jar"), big);
    EXPECT_EQ(read_text(game / "versions/1.20.1/1.20.1.json"), "{}");
    EXPECT_EQ(read_text(game / "assets/objects/ab/abcdef"), "asset");
    EXPECT_TRUE(stdfs::is_directory(game / "empty/folder"));
}

TEST(RuntimePackage, UnsafeEntriesStopTheExtractionBeforeAnythingIsWritten) {
    auto dir = fresh_dir("package-unsafe");
    // Staging is one level down, so "../outside.txt" names a real file beside it and the zip
    // climbs out of its own root.
    auto staging = dir / "staging" / "inner";
    write_text(staging / "ok.txt", "ok");
    write_text(staging / "aux/readme", "device");
    write_text(dir / "staging" / "outside.txt", "outside");
    // An absolute link; with -y, zip stores it as a link rather than following it.
    stdfs::create_symlink("/etc/passwd", staging / "passwd");
    // One part deeper than any runtime needs.
    std::string deep;
    // Builds 64 nested "a" folders with a file at the bottom, which the extractor rejects by
    // depth.
    for (int i = 0; i < 64; ++i)
        deep += "a/";
    deep += "f";
    write_text(staging / deep, "deep");

    struct Case {
        std::string entries;
        std::string flags;
        std::string error;
        LauncherError::Kind kind;
    };
    // Each case puts "ok.txt" first, so a refusal that only happened on reaching the bad entry
    // would already have written ok.txt; the assertion that the game folder is absent rules that
    // out.
    const Case cases[] = {
        {"ok.txt ../outside.txt", "-q", "Unsafe runtime package entry: ../outside.txt", LauncherError::Kind::Security},
        {"ok.txt passwd", "-q -y", "Unsafe runtime package entry: passwd", LauncherError::Kind::Security},
        {"ok.txt aux/readme", "-q", "Unsafe managed path: aux/readme", LauncherError::Kind::Security},
        {"ok.txt a", "-q -r", "Runtime package entry is nested deeper than 64 folders: " + deep,
         LauncherError::Kind::Launch},
    };
    // `n` is incremented when naming the zip, so each case gets its own archive and its own fresh
    // game folder.
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entries);
        auto zip = dir / ("case" + std::to_string(n++) + ".zip");
        zip_entries(staging, zip, c.entries, c.flags);
        auto game = dir / ("game" + std::to_string(n));
        auto r = extract_runtime_package(zip, game);
        ASSERT_FALSE(r) << c.entries;
        EXPECT_EQ(r.error().kind(), c.kind);
        EXPECT_EQ(r.error().display(), c.error);
        // Not even the game folder itself is created; every entry is checked before any write.
        EXPECT_FALSE(stdfs::exists(game)) << c.entries;
    }
    // The climbing entry never reached the folder above the game folder.
    EXPECT_FALSE(stdfs::exists(dir / "outside.txt"));

    // A linked folder already in the game folder is refused too.
    auto game = dir / "linked-game";
    stdfs::create_directories(game);
    stdfs::create_directories(dir / "elsewhere");
    // `libraries` inside the game folder is a link to a folder outside it. Extraction must refuse
    // to write through that link.
    stdfs::create_directory_symlink(dir / "elsewhere", game / "libraries");
    write_text(dir / "s2/libraries/a.jar", "a");
    zip_entries(dir / "s2", dir / "linked.zip", "libraries");
    auto linked = extract_runtime_package(dir / "linked.zip", game);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().display(), "Filesystem link is not allowed: " + (game / "libraries").string());
    // The link target receives nothing.
    EXPECT_TRUE(stdfs::is_empty(dir / "elsewhere"));
}

TEST(RuntimePackage, UnreadableArchivesAndDamagedEntries) {
    auto dir = fresh_dir("package-damaged");
    // A file that is not a ZIP is a Launch error with the "could not be opened" prefix. A missing
    // file, below, is an Io error instead.
    write_text(dir / "not.zip", "this is not a zip archive at all");
    auto opened = extract_runtime_package(dir / "not.zip", dir / "game");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), LauncherError::Kind::Launch);
    EXPECT_TRUE(opened.error().display().starts_with("Runtime package could not be opened: "))
        << opened.error().display();

    auto missing = extract_runtime_package(dir / "missing.zip", dir / "game");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), LauncherError::Kind::Io);

    // A stored entry whose bytes no longer match its checksum: the earlier entry stays, the damaged one is not left
    // behind, half-written or whole.
    auto staging = dir / "staging";
    write_text(staging / "a/first.txt", "first");
    // A large member with a distinctive marker in the middle.
    write_text(staging / "b/second.txt", std::string(4000, 'Q') + "MARKER" + std::string(4000, 'R'));
    // -0 stores the members uncompressed, so the marker appears literally in the archive bytes and
    // can be altered.
    zip_entries(staging, dir / "damaged.zip", "a/first.txt b/second.txt", "-q -0");
    std::string bytes = read_text(dir / "damaged.zip");
    auto at = bytes.find("MARKER");
    ASSERT_NE(at, std::string::npos);
    // Flipping one byte of stored data leaves the archive readable but makes the member's checksum
    // fail.
    bytes[at] = 'N';
    write_text(dir / "damaged.zip", bytes);

    auto game = dir / "game";
    // The previous copy of the damaged file must survive the failed replacement.
    write_text(game / "b/second.txt", "previous");
    auto damaged = extract_runtime_package(dir / "damaged.zip", game);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().kind(), LauncherError::Kind::Io) << damaged.error().display();
    EXPECT_EQ(read_text(game / "a/first.txt"), "first");
    EXPECT_EQ(read_text(game / "b/second.txt"), "previous");
    // The tree holds exactly the earlier good file and the old second file, with no temporary
    // leftover.
    EXPECT_EQ(listing(game), (std::vector<std::string>{"a/", "a/first.txt", "b/", "b/second.txt"}));
}

// A signed package of 65,537 empty entries is refused before anything is written.
TEST(RuntimePackage, MoreEntriesThanTheBoundAreRefusedBeforeAnythingIsWritten) {
    auto dir = fresh_dir("package-entries");
    // The archive comes from a shared fixture. The count limit is checked before any entry is
    // written.
    auto refused = extract_runtime_package(velmora::testing::many_entry_archives() / "over.zip", dir / "game");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), LauncherError::Kind::Launch);
    EXPECT_EQ(refused.error().display(),
              "Runtime package could not be opened: the archive holds more than 65536 entries");
    EXPECT_FALSE(stdfs::exists(dir / "game"));
}

TEST(RuntimePackage, EnclosedNameRule) {
    // The name checks are lexical. A ".." that stays below the root, as in "a/../b.txt", is
    // accepted.
    EXPECT_TRUE(is_enclosed_name("a/b.txt"));
    EXPECT_TRUE(is_enclosed_name("a/../b.txt"));
    EXPECT_TRUE(is_enclosed_name("a/"));
    EXPECT_FALSE(is_enclosed_name("../b.txt"));
    EXPECT_FALSE(is_enclosed_name("a/../../b.txt"));
    // Absolute paths, backslash-rooted paths, drive prefixes and embedded NUL bytes are refused,
    // as are names whose ".." climbs above the root.
    EXPECT_FALSE(is_enclosed_name("/etc/passwd"));
    EXPECT_FALSE(is_enclosed_name("\\windows"));
    EXPECT_FALSE(is_enclosed_name("C:/x"));
    EXPECT_FALSE(is_enclosed_name(std::string("a\0b", 3)));
}

TEST(RuntimePackage, MoreDataThanTheBoundStopsTheExtractionWithoutAPartialFile) {
    auto dir = fresh_dir("package-bound");
    auto staging = dir / "staging";
    // Two 3000-byte members: 6000 bytes unpacked in total.
    write_text(staging / "a/first.txt", std::string(3000, 'a'));
    write_text(staging / "b/second.txt", std::string(3000, 'b'));
    zip_entries(staging, dir / "runtime.zip", "a/first.txt b/second.txt");

    struct Case {
        std::uint64_t bound;
        bool fits;
        std::string error;
    };
    // A bound equal to the total (6000) still fits, so the limit is "more than". At 5999 the
    // second member crosses the bound, and at 1024 the first one does.
    const Case cases[] = {
        {6000, true, ""},
        {5999, false, "Runtime package unpacks to more than 5999 bytes"},
        {std::uint64_t{1} << 10, false, "Runtime package unpacks to more than 1024 bytes"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bound);
        auto game = dir / ("game" + std::to_string(n++));
        // The optional third argument overrides the default unpacked-size bound.
        auto r = extract_runtime_package(dir / "runtime.zip", game, c.bound);
        if (c.fits) {
            ASSERT_TRUE(r) << r.error().display();
            EXPECT_EQ(listing(game), (std::vector<std::string>{"a/", "a/first.txt", "b/", "b/second.txt"}));
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Launch);
        EXPECT_EQ(r.error().display(), c.error);
        // The entry that crossed the bound is not left behind, whole or in part.
        auto left = listing(game);
        // Whichever member crossed the bound is absent and no ".tmp" file is left. An earlier
        // member that fitted may remain.
        EXPECT_EQ(std::count(left.begin(), left.end(), "b/second.txt"), 0) << ::testing::PrintToString(left);
        for (const auto& name : left)
            EXPECT_FALSE(name.ends_with(".tmp")) << name;
    }
    // The default bound is 4 GiB (4 << 30 bytes).
    EXPECT_EQ(kRuntimePackageUnpackedLimitBytes, std::uint64_t{4} << 30);
}
