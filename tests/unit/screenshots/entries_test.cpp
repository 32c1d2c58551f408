/*
 * Tests how screenshot ids are resolved to files and how a game's screenshot folder is listed.
 * GameData gives each test a root and a shots folder under it. Entries are built from real files,
 * links, pipes and sockets, with times set through utimes so the order can be checked.
 * resolve_screenshot is expected to accept only the bare name of an existing regular file with a
 * supported extension. list_screenshots is expected to return such files with their stem, size,
 * PNG dimensions when present and time, newest first and at most 400 of them.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "screenshots/entries.hpp"
#include "screenshots/support.hpp"

namespace velmora::screenshots {
namespace {

using namespace testing;

// Sets access and modification time to whole seconds since the epoch, so negative values give
// times before 1970. A failing ASSERT here ends only this helper, not the calling test.
void set_mtime(const stdfs::path& path, std::int64_t seconds) {
    timeval times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0) << path;
}

// Keeps only the ids, in the order given, so a test can check the order or sort them first.
std::vector<std::string> ids(const std::vector<ScreenshotEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
        out.push_back(e.id);
    return out;
}

TEST(ResolveScreenshot, RefusesEveryIdThatIsNotABareFileNameOnAnySystem) {
    GameData game("resolve-refused");
    // Files the refused ids would reach if they were joined as paths.
    write_text(game.root / "x.png", "outside");
    write_text(game.root / "config.json", "{}");
    write_text(game.shots / "a" / "b.png", "nested");
    write_text(game.shots / "x.png", "inside");
    stdfs::create_directories(game.shots / "folder.png");
    write_text(game.shots / "notes.txt", "text");
    // A named pipe with a supported extension, which must be refused because it is not a regular
    // file.
    ASSERT_EQ(::mkfifo((game.shots / "pipe.png").c_str(), 0600), 0);

    // Every kind of id that could name something other than a file directly inside the shots
    // folder: parent steps, either slash, drive and UNC-style prefixes, trailing separators, a
    // name that is not valid text, a folder, an unsupported extension, a missing file and a pipe.
    // The 14-byte id holds an embedded NUL; read up to the NUL it would be "x.png", which exists,
    // so refusing it shows the whole id is checked.
    const std::vector<std::string> refused = {
        "",
        ".",
        "..",
        "../x.png",
        "..\\x.png",
        "..\\config.json",
        "C:x.png",
        "c:\\x.png",
        "a/b.png",
        "a\\b.png",
        "x.png\\",
        "x.png/",
        "/x.png",
        "\\x.png",
        "\\\\?\\C:\\x.png",
        "\\\\server\\share\\x.png",
        "\xff.png",
        std::string("x.png\0../x.png", 14),
        "folder.png",
        "notes.txt",
        "missing.png",
        "pipe.png",
    };
    for (const auto& id : refused) {
        SCOPED_TRACE(::testing::PrintToString(id));
        auto resolved = resolve_screenshot(game.root, id);
        ASSERT_FALSE(resolved) << "id " << id;
        EXPECT_EQ(resolved.error().kind(), LauncherError::Kind::Backend);
        // Every refusal has the same message, which repeats the id whatever the reason, so the
        // reply does not tell a missing file from a name that reaches elsewhere.
        EXPECT_EQ(resolved.error().display(), "no such screenshot: " + id);
    }
    // The file that several refused spellings would reach is accepted when it is named bare.
    auto accepted = resolve_screenshot(game.root, "x.png");
    ASSERT_TRUE(accepted) << accepted.error().display();
    EXPECT_EQ(*accepted, game.shots / "x.png");
}

TEST(ResolveScreenshot, FollowsLinksToFilesAndKeepsTheIdsCase) {
    GameData game("resolve-links");
    write_text(game.root / "elsewhere.webp", "bytes");
    // A link in the folder that points outside it is followed. The id must match its case exactly,
    // so a lookup that ignored case would fail the second check.
    stdfs::create_symlink(game.root / "elsewhere.webp", game.shots / "Linked.WEBP");
    EXPECT_TRUE(resolve_screenshot(game.root, "Linked.WEBP"));
    EXPECT_FALSE(resolve_screenshot(game.root, "linked.webp"));
}

// Only the text after the last dot counts, compared without regard to case: "a.txt.png" passes and
// "a.png.txt" fails. Names with no dot, an empty text after the dot, or nothing before ".png" have
// no usable extension.
TEST(ScreenshotExtension, FollowsTheTextAfterTheLastDot) {
    struct Case {
        const char* name;
        bool supported;
    } cases[] = {
        {"a.png", true},     {"a.PNG", true}, {"a.jpg", true},   {"a.JpEg", true}, {"a.webp", true},
        {"a.gif", false},    {".png", false}, {"..", false},     {"a.", false},    {"a.png.txt", false},
        {"a.txt.png", true}, {"png", false},  {"a.\xff", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(is_screenshot_extension(c.name), c.supported) << c.name;
}

TEST(ListScreenshots, MissingOrEmptyFolderListsNothing) {
    auto dir = fresh_dir("list-missing");
    // A folder that does not exist lists nothing instead of failing, and an empty folder encodes
    // as an empty JSON array.
    EXPECT_TRUE(list_screenshots(dir / "game data").empty());
    GameData game("list-empty");
    EXPECT_EQ(write_screenshot_list(list_screenshots(game.root)).dump(), "[]");
}

TEST(ListScreenshots, ListsOnlySupportedFilesWithTheirStemAndSize) {
    GameData game("list-filter");
    // A folder named like a PNG, a text file and ".png", which has no stem, are all left out, so
    // only SHOT.PNG remains.
    stdfs::create_directories(game.shots / "x.png");
    write_text(game.shots / "notes.txt", "text");
    write_text(game.shots / ".png", png_header(1, 1));
    write_text(game.shots / "SHOT.PNG", png_header(1920, 1080) + "rest");
    auto entries = list_screenshots(game.root);
    ASSERT_EQ(entries.size(), 1u);
    const auto& e = entries[0];
    EXPECT_EQ(e.id, "SHOT.PNG");
    EXPECT_EQ(e.name, "SHOT");
    EXPECT_EQ(e.path, (game.shots / "SHOT.PNG").string());
    EXPECT_EQ(e.width, 1920u);
    EXPECT_EQ(e.height, 1080u);
    // The 24 header bytes plus the 4 of "rest" give 28, so the size is the whole file's, not the
    // header's.
    EXPECT_EQ(e.size_bytes, 28u);
    auto json = screenshot_to_json(e);
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    // The keys are checked in order, so the field order is part of the encoded form.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "width", "height", "sizeBytes", "takenAt"}));
}

TEST(ListScreenshots, EntriesThatCannotBeReadAreSkippedAndTheRestListed) {
    GameData game("list-unreadable");
    // Entries whose metadata cannot be read, many of them so some come before the good ones in any listing order.
    for (int i = 0; i < 20; ++i) {
        const std::string n = std::to_string(i);
        // A link that names itself cannot be resolved and a link to a missing target has nothing
        // to stat. Together with the name that is not valid text, these are the three failures the
        // listing must skip without stopping.
        stdfs::create_symlink("loop-" + n + ".png", game.shots / ("loop-" + n + ".png"));
        stdfs::create_symlink("gone-" + n + ".png", game.shots / ("dangling-" + n + ".png"));
        write_text(game.shots / ("\xff" + n + ".png"), png_header(1, 1)); // a name that is no text
    }
    for (const char* name : {"a.png", "b.jpg", "c.webp"})
        write_text(game.shots / name, png_header(2, 2));
    auto listed = ids(list_screenshots(game.root));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"a.png", "b.jpg", "c.webp"}));
}

TEST(ListScreenshots, OnlyRegularFilesAreListed) {
    GameData game("list-special");
    write_text(game.shots / "real.png", png_header(3, 4));
    write_text(game.root / "elsewhere.png", png_header(5, 6));
    // Links are listed under their own names whether they point inside or outside the folder. A
    // pipe, a socket and links to device files are not listed, even with a supported extension.
    stdfs::create_symlink("real.png", game.shots / "inside-link.png");
    stdfs::create_symlink(game.root / "elsewhere.png", game.shots / "outside-link.png");
    ASSERT_EQ(::mkfifo((game.shots / "fifo.png").c_str(), 0600), 0);
    ASSERT_EQ(::mknod((game.shots / "socket.png").c_str(), S_IFSOCK | 0600, 0), 0);
    stdfs::create_symlink("/dev/zero", game.shots / "zero.png");
    stdfs::create_symlink("/dev/tty", game.shots / "tty.jpg");
    stdfs::create_symlink("/dev/null", game.shots / "null.webp");
    auto listed = ids(list_screenshots(game.root));
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(listed, (std::vector<std::string>{"inside-link.png", "outside-link.png", "real.png"}));
}

TEST(ListScreenshots, ProbesThePngHeaderWhateverTheExtension) {
    GameData game("list-probe");
    std::string jpeg_start("\xff\xd8\xff\xe0\0\x10JFIF\0\x01\x01\0\0\x01\0\x01\0\0\xff\xdb\0\x43", 24);
    // Width and height come from a PNG header whatever the extension. 4000000000 is above 2^31, so
    // it checks they are read as unsigned 32-bit values. Bytes that are not a PNG header, a header
    // one byte short, or a header with a changed chunk type give no size, yet the file is still
    // listed with its byte count.
    struct Case {
        std::string name;
        std::string bytes;
        std::optional<std::uint32_t> width, height;
    } cases[] = {
        {"a.png", png_header(300, 200), 300, 200},
        {"b.jpg", png_header(4000000000u, 7), 4000000000u, 7},
        {"c.jpeg", png_header(5, 6) + "more", 5, 6},
        {"d.webp", png_header(1, 2), 1, 2},
        {"e.jpg", jpeg_start, std::nullopt, std::nullopt},
        {"f.png", std::string("0123456789"), std::nullopt, std::nullopt},
        {"g.png", png_header(3, 3).substr(0, 23), std::nullopt, std::nullopt},
        {"h.png", png_header(3, 3).replace(12, 4, "IHDX"), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases)
        write_text(game.shots / c.name, c.bytes);
    auto entries = list_screenshots(game.root);
    // Every case is listed, so a file whose header cannot be probed is not dropped.
    ASSERT_EQ(entries.size(), std::size(cases));
    for (const auto& c : cases) {
        auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.id == c.name; });
        ASSERT_NE(it, entries.end()) << c.name;
        EXPECT_EQ(it->width, c.width) << c.name;
        EXPECT_EQ(it->height, c.height) << c.name;
        EXPECT_EQ(it->size_bytes, c.bytes.size()) << c.name;
    }
}

TEST(ListScreenshots, NewestFirstThenNameDescendingAtMostFourHundred) {
    GameData game("list-order");
    // 401 files with times one second apart, from shot-1000 (the oldest) to shot-1400 (the
    // newest).
    for (int i = 0; i < 401; ++i) {
        auto path = game.shots / ("shot-" + std::to_string(1000 + i) + ".png");
        write_text(path, "x");
        set_mtime(path, 1'700'000'000 + i);
    }
    auto entries = list_screenshots(game.root);
    // With a cap of 400, only the oldest is dropped; the list runs from shot-1400 at 1'700'000'400
    // down to shot-1001.
    ASSERT_EQ(entries.size(), 400u);
    EXPECT_EQ(entries.front().id, "shot-1400.png");
    EXPECT_EQ(entries.front().taken_at, 1'700'000'400u);
    EXPECT_EQ(entries.back().id, "shot-1001.png"); // shot-1000, the oldest, is not listed
}

TEST(ListScreenshots, EqualTimesByNameBytesAndTimesBefore1970Last) {
    GameData game("list-ties");
    // At equal times, names run in descending byte order: b is above a, which is above B, because
    // upper-case letters have lower byte values, and ab is above a.
    for (const char* name : {"a.png", "ab.png", "b.png", "B.png"}) {
        write_text(game.shots / name, "x");
        set_mtime(game.shots / name, 1'600'000'000);
    }
    write_text(game.shots / "old.png", "x");
    set_mtime(game.shots / "old.png", -86400);
    write_text(game.shots / "new.png", "x");
    set_mtime(game.shots / "new.png", 1'600'000'001);
    auto entries = list_screenshots(game.root);
    // new.png is one second later, so it comes first; old.png has a time before 1970, so it sorts
    // last.
    EXPECT_EQ(ids(entries), (std::vector<std::string>{"new.png", "b.png", "ab.png", "a.png", "B.png", "old.png"}));
    EXPECT_EQ(entries.back().taken_at, std::nullopt);
    // A time before 1970 has no takenAt, which the JSON carries as an explicit null.
    EXPECT_TRUE(screenshot_to_json(entries.back())["takenAt"].is_null());
}

} // namespace
} // namespace velmora::screenshots
