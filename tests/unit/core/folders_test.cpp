#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "common/test_files.hpp"
#include "core/fs.hpp"

using namespace velmora;
using velmora::testing::fresh_dir;
using velmora::testing::read_text;
using velmora::testing::write_text;
namespace stdfs = std::filesystem;

namespace {

std::size_t open_descriptors() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator("/proc/self/fd"))
        ++count;
    return count;
}

fs::UniqueFd open_folder(const stdfs::path& folder) {
    return fs::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

// A listing that cannot start (the descriptor is no folder's) still closes the descriptor it was given, and a copy it
// made; a listing leaves out "." and "..", tells each entry's type and starts from the folder's start.
TEST(FolderEntries, ListsEveryEntryOnceAndClosesItsDescriptorWhenItCannotStart) {
    const auto dir = fresh_dir("entries");
    write_text(dir / "file", "f");
    stdfs::create_directories(dir / "sub");
    stdfs::create_symlink("file", dir / "link");

    const std::size_t before = open_descriptors();
    {
        const int file = ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(file, 0);
        auto refused = fs::FolderEntries::open(fs::UniqueFd(file));
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), LauncherError::io(ENOTDIR).display());
    }
    EXPECT_EQ(open_descriptors(), before) << "the descriptor of a listing that could not start is left open";
    {
        fs::UniqueFd file(::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC));
        ASSERT_TRUE(file);
        EXPECT_FALSE(fs::FolderEntries::open_copy(file.get()));
    }
    EXPECT_EQ(open_descriptors(), before) << "the copy made for a listing that could not start is left open";
    EXPECT_FALSE(fs::FolderEntries::open(fs::UniqueFd()));

    fs::UniqueFd folder = open_folder(dir);
    ASSERT_TRUE(folder);
    // Read once through the caller's descriptor: a copy still lists from the start.
    for (int round = 0; round < 2; ++round) {
        auto entries = fs::FolderEntries::open_copy(folder.get());
        ASSERT_TRUE(entries) << entries.error().display();
        std::vector<std::pair<std::string, unsigned char>> seen;
        while (auto entry = entries->next()) {
            seen.emplace_back(std::string(entry->name), entry->type);
            struct stat st {};
            EXPECT_EQ(::fstatat(entries->fd(), std::string(entry->name).c_str(), &st, AT_SYMLINK_NOFOLLOW), 0);
        }
        std::sort(seen.begin(), seen.end());
        ASSERT_EQ(seen.size(), 3u) << round;
        EXPECT_EQ(seen[0].first, "file");
        EXPECT_EQ(seen[1].first, "link");
        EXPECT_EQ(seen[2].first, "sub");
        // tmpfs and ext4 tell the type; a file system that does not answers DT_UNKNOWN.
        for (const auto& [name, type] : seen) {
            if (type != DT_UNKNOWN) {
                EXPECT_EQ(type, name == "file" ? DT_REG : name == "link" ? DT_LNK : DT_DIR) << name;
            }
        }
    }
    EXPECT_EQ(fs::entries_of_type(folder.get(), S_IFREG, [](std::string_view) { return true; }),
              std::vector<std::string>{"file"});
    EXPECT_EQ(fs::entries_of_type(folder.get(), S_IFDIR, [](std::string_view) { return true; }),
              std::vector<std::string>{"sub"});
    EXPECT_TRUE(
        fs::entries_of_type(folder.get(), S_IFREG, [](std::string_view name) { return name != "file"; }).empty());
    folder.reset();
    EXPECT_EQ(open_descriptors(), before);
}

// The one way folders are made without following links: beneath a descriptor, one part at a time. Its errors name
// the part that stopped it, in the caller's words (`shown` first).
TEST(MakeFoldersBeneath, MakesEachPartAndNamesThePartThatStopsIt) {
    const auto dir = fresh_dir("make-beneath");
    const auto outside = dir / "outside";
    const auto root = dir / "root";
    stdfs::create_directories(outside);
    stdfs::create_directories(root / "a");
    stdfs::create_directory_symlink(outside, root / "a" / "link");
    write_text(root / "a" / "file", "f");
    fs::UniqueFd base = open_folder(root);
    ASSERT_TRUE(base);

    struct Case {
        std::string relative;
        stdfs::path shown;
        std::string error; // empty: made
    };
    const Case cases[] = {
        {"a/b/c", {}, ""},
        {"./a//d/", {}, ""},
        {"", {}, ""},
        {"a/link/x", {}, "Filesystem link is not allowed: a/link"},
        {"a/link", "/shown", "Filesystem link is not allowed: /shown/a/link"},
        {"a/file/x", {}, "io: Not a directory (os error 20) (folder a/file)"},
        {"a/file/x", "/shown", "io: Not a directory (os error 20) (folder /shown/a/file)"},
        {"a/../up", {}, "Unsafe filesystem path: a/../up"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.relative);
        auto made = fs::make_folders_beneath(base.get(), c.relative, c.shown);
        if (c.error.empty()) {
            ASSERT_TRUE(made) << made.error().display();
            struct stat opened {};
            struct stat named {};
            ASSERT_EQ(::fstat(made->get(), &opened), 0);
            ASSERT_EQ(::stat((root / c.relative).c_str(), &named), 0);
            EXPECT_EQ(opened.st_ino, named.st_ino) << "the descriptor is the last folder's";
        } else {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error().display(), c.error);
        }
    }
    EXPECT_TRUE(stdfs::is_empty(outside)) << "a folder was made through the link";
    EXPECT_FALSE(stdfs::exists(root / "up"));
}

// The one temporary-file-then-rename writer, beneath a descriptor: the file is replaced whole or not at all, a link at
// the name is refused or replaced (never written through), and its errors name the file as the caller shows it.
TEST(WriteThroughTempAt, ReplacesWholeNeverWritesThroughALinkAndNamesTheFile) {
    const auto dir = fresh_dir("through-temp-at");
    write_text(dir / "outside", "outside");
    stdfs::create_symlink(dir / "outside", dir / "linked");
    write_text(dir / "kept", "old");
    fs::UniqueFd folder = open_folder(dir);
    ASSERT_TRUE(folder);
    auto bytes = [](std::string text) { return [text](int fd) { return fs::write_all(fd, text); }; };

    ASSERT_TRUE(fs::write_through_temp_at(folder.get(), "new", bytes("n"), 0640u, fs::Links::Refuse, "shown/new"));
    EXPECT_EQ(read_text(dir / "new"), "n");
    EXPECT_EQ(stdfs::status(dir / "new").permissions(), stdfs::perms(0640));

    auto refused = fs::write_through_temp_at(folder.get(), "linked", bytes("x"), {}, fs::Links::Refuse, "shown/l");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Filesystem link is not allowed: shown/l");
    EXPECT_TRUE(stdfs::is_symlink(dir / "linked"));
    ASSERT_TRUE(fs::write_through_temp_at(folder.get(), "linked", bytes("x"), {}, fs::Links::Follow, "shown/l"));
    EXPECT_FALSE(stdfs::is_symlink(dir / "linked"));
    EXPECT_EQ(read_text(dir / "linked"), "x");

    auto failed = fs::write_through_temp_at(
        folder.get(), "kept", [](int) -> Status { return fail(LauncherError::io(EIO)); }, {}, fs::Links::Refuse,
        "shown/kept");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().display(), LauncherError::io(EIO).display() + " (file shown/kept)");
    EXPECT_EQ(read_text(dir / "kept"), "old");
    EXPECT_EQ(read_text(dir / "outside"), "outside");
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"kept", "linked", "new", "outside"})) << "a temporary file stayed";
}
