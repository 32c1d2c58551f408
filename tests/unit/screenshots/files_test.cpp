/*
 * Tests reading, copying, deleting and revealing screenshots by id. Each test builds its files
 * under a GameData root, most of them from kShot. read_screenshot is expected to return a base64
 * data address and to refuse files over a size limit. save_screenshot_as is expected to stream a
 * copy, leave no temporary behind and never alter the source, and delete_screenshot to return the
 * new listing. A RecordingOpener shows that a refused id reaches no opener.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/address_space.hpp"
#include "core/base64.hpp"
#include "screenshots/screenshots.hpp"
#include "screenshots/support.hpp"

namespace velmora::screenshots {
namespace {

using namespace testing;

// A 64 by 32 PNG header followed by 2000 filler bytes, so a read or copy that stops at the header
// would show.
const std::string kShot = png_header(64, 32) + std::string(2000, '\x5a');

// Keeps each address instead of opening it; open returns an empty Status every time.
class RecordingOpener final : public platform::Opener {
public:
    std::vector<std::string> opened;
    Status open(std::string_view address) override {
        opened.emplace_back(address);
        return {};
    }
};

TEST(ReadScreenshot, AnswersADataAddressWithTheExtensionsMediaType) {
    GameData game("read");
    // The media type follows the extension whatever its case, so .JPG and .jpeg both give
    // image/jpeg.
    struct Case {
        const char* id;
        const char* media;
    } cases[] = {{"a.png", "image/png"}, {"b.JPG", "image/jpeg"}, {"c.jpeg", "image/jpeg"}, {"d.WebP", "image/webp"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        write_text(game.shots / c.id, kShot);
        auto url = read_screenshot(game.root, c.id);
        ASSERT_TRUE(url) << c.id;
        EXPECT_EQ(*url, std::string("data:") + c.media + ";base64," + base64::encode(kShot));
    }
    // An unsafe id gets the same message here as in resolution.
    EXPECT_EQ(read_screenshot(game.root, "..\\a.png").error().display(), "no such screenshot: ..\\a.png");
}

TEST(ReadScreenshot, DataAddressIsTheStandardEncodingAtEveryPadding) {
    GameData game("read-padding");
    // Empty, the three remainders of a length divided by three, and every byte value.
    for (std::size_t length : {0u, 1u, 2u, 3u, 4u, 5u, 256u, 257u, 258u}) {
        std::string bytes;
        for (std::size_t i = 0; i < length; ++i)
            bytes.push_back(static_cast<char>(i & 0xFF));
        write_text(game.shots / "shot.png", bytes);
        auto url = read_screenshot(game.root, "shot.png");
        ASSERT_TRUE(url) << length;
        // The whole address must match: the prefix, the media type and every padding '='.
        EXPECT_EQ(*url, "data:image/png;base64," + base64::encode(bytes)) << length;
    }
}

// A screenshot larger than one reply should carry is refused from its size, never read: the file here is sparse,
// and reading it would take a GiB.
TEST(ReadScreenshot, AScreenshotPastTheBoundIsRefusedNamingTheLimit) {
    GameData game("read-large");
    write_text(game.shots / "huge.png", kShot);
    // resize_file extends the file sparsely, so it reports 1 GiB with no data written; the refusal
    // has to come from the size alone.
    std::filesystem::resize_file(game.shots / "huge.png", std::uintmax_t{1} << 30);
    write_text(game.shots / "over.png", kShot);
    // A single byte past kScreenshotReadLimitBytes is already refused.
    std::filesystem::resize_file(game.shots / "over.png", kScreenshotReadLimitBytes + 1);
    for (const char* id : {"huge.png", "over.png"}) {
        SCOPED_TRACE(id);
        auto url = read_screenshot(game.root, id);
        ASSERT_FALSE(url);
        EXPECT_EQ(url.error().kind(), LauncherError::Kind::Io);
        // The message gives the limit and the file's full path.
        EXPECT_EQ(url.error().display(),
                  "io: the file is larger than 64 MiB (file " + (game.shots / id).string() + ")");
    }
}

// A copy larger than any buffer is streamed whole, byte for byte.
TEST(SaveScreenshotAs, CopiesALargeScreenshotWhole) {
    GameData game("save-large");
    std::string bytes = kShot;
    // Grows the data to 5 MiB plus 17 bytes, so the copy ends with a partial block. Because 251 is
    // prime, a block of any power-of-two length that is dropped or written twice changes the bytes
    // after it.
    for (std::size_t i = 0; bytes.size() < (std::size_t{5} << 20) + 17; ++i)
        bytes += static_cast<char>((i * 131) % 251);
    write_text(game.shots / "big.png", bytes);
    const auto out = game.root / "out/big-copy.png";
    ASSERT_TRUE(save_screenshot_as(game.root, "big.png", out));
    EXPECT_EQ(read_text(out), bytes);
}

TEST(SaveScreenshotAs, CopiesAndReplacesCreatingMissingFolders) {
    GameData game("save-copy");
    write_text(game.shots / "a.png", kShot);
    auto out = game.root.parent_path() / "out";
    // Missing folders are created, and the target's extension does not matter.
    ASSERT_TRUE(save_screenshot_as(game.root, "a.png", out / "one" / "two" / "copy.anything"));
    EXPECT_EQ(read_text(out / "one" / "two" / "copy.anything"), kShot);
    // An existing, longer file is replaced whole, so no stale tail of the old bytes can remain.
    write_text(out / "existing.png", "old and longer than nothing");
    ASSERT_TRUE(save_screenshot_as(game.root, "a.png", out / "existing.png"));
    EXPECT_EQ(read_text(out / "existing.png"), kShot);
    // No ".tmp" file may remain anywhere under the output folder.
    for (const auto& entry : stdfs::recursive_directory_iterator(out))
        EXPECT_NE(entry.path().extension(), ".tmp") << "temporary left: " << entry.path();
}

TEST(SaveScreenshotAs, NeverHarmsTheSource) {
    GameData game("save-source");
    auto source = game.shots / "a.png";
    write_text(source, kShot);
    // Taken long ago: a rewrite would move the shot to today.
    const struct timespec taken[2] = {{1'600'000'000, 123'000'000}, {1'600'000'000, 123'000'000}};
    // The time carries nanoseconds, so a rewrite would show even within the same second.
    ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), taken, 0), 0);
    struct stat before {};
    ASSERT_EQ(::stat(source.c_str(), &before), 0);
    auto outside = game.root.parent_path();
    stdfs::create_symlink(source, outside / "link.png");
    // A symbolic link and a hard link each reach the source through another path.
    stdfs::create_hard_link(source, outside / "hard.png");
    // A folder that cannot be written: permissions do not stop root, /proc does.
    auto locked = outside / "locked";
    stdfs::create_directories(locked);
    ::chmod(locked.c_str(), 0555);
    // As root, the unwritable target is a path under /proc instead of the locked folder.
    stdfs::path unwritable = ::geteuid() == 0 ? stdfs::path("/proc/self/velmora-shot.png") : locked / "a.png";

    // Every spelling of the source as a target, through ".", "..", a relative path and both kinds
    // of link, must succeed. The two unwritable targets must fail with an Io error. In all cases
    // the checks below require the same inode, bytes and time.
    struct Case {
        std::string what;
        stdfs::path target;
        bool succeeds;
    } cases[] = {
        {"the source itself", source, true},
        {"the source through its folder's other spelling", game.shots / "." / "a.png", true},
        {"the source through a relative spelling", stdfs::relative(source), true},
        {"the source through its parent's parent", game.shots / ".." / "screenshots" / "a.png", true},
        {"a link to the source", outside / "link.png", true},
        {"a hard link to the source", outside / "hard.png", true},
        {"an unwritable folder", unwritable, false},
        {"a path under a file", source / "inside.png", false},
    };
    for (const auto& c : cases) {
        auto saved = save_screenshot_as(game.root, "a.png", c.target);
        EXPECT_EQ(saved.has_value(), c.succeeds) << c.what;
        if (!saved) {
            EXPECT_EQ(saved.error().kind(), LauncherError::Kind::Io) << c.what;
        }
        // The same file, bytes and date: nothing was written.
        struct stat after {};
        ASSERT_EQ(::stat(source.c_str(), &after), 0) << c.what;
        EXPECT_EQ(read_text(source), kShot) << c.what;
        // The inode check catches a replacement through a temporary, which would keep the bytes
        // but make a new file.
        EXPECT_EQ(after.st_ino, before.st_ino) << c.what;
        EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << c.what;
        EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec) << c.what;
    }
    // The links themselves must survive: the save must not replace the symbolic link with a file
    // or break the hard link.
    EXPECT_TRUE(stdfs::is_symlink(outside / "link.png"));
    EXPECT_TRUE(stdfs::equivalent(outside / "hard.png", source));
    for (const auto& entry : stdfs::recursive_directory_iterator(game.root))
        EXPECT_NE(entry.path().extension(), ".tmp") << "temporary left: " << entry.path();
    ::chmod(locked.c_str(), 0755);
}

TEST(DeleteScreenshot, DeletesEvenAReadOnlyFileAndListsAgain) {
    GameData game("delete");
    write_text(game.shots / "keep.png", kShot);
    write_text(game.shots / "gone.png", kShot);
    ::chmod((game.shots / "gone.png").c_str(), 0444);
    // gone.png is read-only, yet it must still be deleted, because removing a name needs write
    // access to the folder, not to the file. The result is the listing after the removal.
    auto listed = delete_screenshot(game.root, "gone.png");
    ASSERT_TRUE(listed) << listed.error().display();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, "keep.png");
    EXPECT_FALSE(stdfs::exists(game.shots / "gone.png"));
    // A second delete of the same id gets the unknown-id message.
    EXPECT_EQ(delete_screenshot(game.root, "gone.png").error().display(), "no such screenshot: gone.png");
}

TEST(RevealScreenshot, RefusesUnknownIdsBeforeAskingAnyone) {
    GameData game("reveal-refused");
    RecordingOpener opener;
    // "C:x.png" is refused during resolution, so the opener must never be called.
    auto shown = reveal_screenshot(game.root, "C:x.png", opener);
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error().display(), "no such screenshot: C:x.png");
    EXPECT_TRUE(opener.opened.empty());
}

// The copy streams: it runs where a screenshot four times the address space it may still take could never be held
// whole. The source is sparse, so only the copy costs disk.
TEST(SaveScreenshotAs, StreamsAScreenshotLargerThanTheMemoryItMayTake) {
    GameData game("save-bounded");
    // The sparse source is 64 MiB, and the helper below leaves only 16 MiB of address space, so
    // the copy must work in pieces.
    constexpr std::uintmax_t kSize = std::uintmax_t{64} << 20;
    write_text(game.shots / "vast.png", kShot);
    stdfs::resize_file(game.shots / "vast.png", kSize);
    const auto out = game.root.parent_path() / "out" / "vast-copy.png";
    // Runs the save with only the given headroom of address space; the test expects an empty
    // string back when the callback reports success.
    const std::string failed = velmora::testing::within_address_space_headroom(std::size_t{16} << 20, [&] {
        auto saved = save_screenshot_as(game.root, "vast.png", out);
        // The callback can return only a bool, so the reason for a failure is printed here.
        if (!saved)
            std::fprintf(stderr, "save_screenshot_as: %s\n", saved.error().display().c_str());
        return saved.has_value();
    });
    EXPECT_EQ(failed, "");
    ASSERT_TRUE(stdfs::exists(out));
    EXPECT_EQ(stdfs::file_size(out), kSize);
    // Matching sizes are not enough: cmp -s compares every byte, including the sparse zeros.
    run("cmp -s " + shell_quote((game.shots / "vast.png").string()) + " " + shell_quote(out.string()));
    // Removes the 64 MiB copy, the only part of this test that took real disk space.
    stdfs::remove(out);
}

} // namespace
} // namespace velmora::screenshots
