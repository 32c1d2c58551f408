#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <sys/syscall.h>
#include <unistd.h>
#include <vector>

#include "common/test_files.hpp"
#include "common/thread_limits.hpp"
#include "core/fs.hpp"
#include "core/uuid.hpp"
#include "files/leftovers.hpp"
#include "platform/folder_lock.hpp"

using namespace velmora;
using velmora::testing::fresh_dir;
using velmora::testing::names_in;
using velmora::testing::write_text;
namespace stdfs = std::filesystem;

namespace {

fs::UniqueFd open_folder(const stdfs::path& folder) {
    return fs::UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
}

} // namespace

// One rule for the characters a name made from a package keeps, and the names that make a leftover.
TEST(LeftoverNames, OneCharacterRuleAndTheNamesWorkLeaves) {
    for (int c = 0; c < 256; ++c) {
        const char ch = static_cast<char>(c);
        const bool expected = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                              c == '.' || c == '_';
        EXPECT_EQ(files::is_clean_name_char(ch), expected) << c;
    }
    const std::string uuid = Uuid::new_v4().hyphenated();
    struct Case {
        std::string name;
        bool java_part;    // "<archive>.part", stem not hidden
        bool package_part; // "<package>.zip.part", hidden stem allowed
        bool unpack;       // ".<stem>.<uuid>.partial"
    };
    const Case cases[] = {
        {"jdk-17.tar.gz.part", true, false, false},
        {"runtime-linux.zip.part", true, true, false},
        {".hidden.zip.part", false, true, false},
        {".zip.part", false, false, false},
        {".part", false, false, false},
        {"a b.zip.part", false, false, false},
        {"caf\xC3\xA9.zip.part", false, false, false},
        {"jdk.zip", false, false, false},
        {".jdk." + uuid + ".partial", false, false, true},
        {"..jdk." + uuid + ".partial", false, false, false},
        {".jdk.not-a-uuid.partial", false, false, false},
        {".jdk." + uuid + ".partial/", false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(files::is_part_file_name(c.name, ".part", false), c.java_part);
        EXPECT_EQ(files::is_part_file_name(c.name, ".zip.part", true), c.package_part);
        EXPECT_EQ(files::is_unpack_folder_name(c.name), c.unpack);
    }
    EXPECT_TRUE(files::is_unpack_folder_name(files::new_unpack_folder_name("jdk-17")));
    EXPECT_TRUE(files::is_unpack_folder_of(files::new_unpack_folder_name("jdk-17"), "jdk-17"));
    EXPECT_TRUE(files::is_unpack_folder_of(".jdk-17.old.partial", "jdk-17"));
    EXPECT_FALSE(files::is_unpack_folder_of(".jdk-17." + uuid + ".partial", "jdk"));
}

// What work holds stays; what nobody holds goes, files and folders of leftover names only, never what a link names.
TEST(LeftoverCleanUp, WorkInProgressStaysAndOnlyLeftoversGo) {
    const auto dir = fresh_dir("clean-up");
    const auto outside = dir / "outside";
    write_text(outside / "kept.part", "outside");
    write_text(dir / "downloads/java/a.part", "a");
    write_text(dir / "downloads/java/b.tar.gz", "finished");
    stdfs::create_directories(dir / "downloads/java/c.part");
    stdfs::create_symlink(outside / "kept.part", dir / "downloads/java/d.part");
    fs::UniqueFd downloads = open_folder(dir / "downloads");
    ASSERT_TRUE(downloads);
    auto is_part = [](std::string_view name) { return name.ends_with(".part"); };

    {
        // A download running meanwhile holds the folder: every partial file stays.
        auto downloading = platform::hold_folder_in_use(dir / "downloads/java");
        ASSERT_TRUE(downloading);
        EXPECT_EQ(files::remove_unclaimed_files(downloads.get(), "java", is_part), 0u);
        EXPECT_TRUE(stdfs::exists(dir / "downloads/java/a.part"));
    }
    std::vector<std::string> failed;
    EXPECT_EQ(files::remove_unclaimed_files(downloads.get(), "java", is_part,
                                            [&](const std::string& name, int) { failed.push_back(name); }),
              1u);
    EXPECT_TRUE(failed.empty());
    EXPECT_EQ(names_in(dir / "downloads/java"), (std::vector<std::string>{"b.tar.gz", "c.part", "d.part"}));
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"kept.part"});

    const auto runtime = dir / "runtime";
    stdfs::create_directories(runtime);
    fs::UniqueFd runtime_fd = open_folder(runtime);
    ASSERT_TRUE(runtime_fd);
    auto held = files::make_unpack_folder(runtime_fd.get(), "jdk");
    ASSERT_TRUE(held) << held.error().display();
    write_text(runtime / held->name / "bin/java", "unpacking");
    const std::string left = files::new_unpack_folder_name("jdk");
    write_text(runtime / left / "bin/java", "left");
    stdfs::create_directory_symlink(outside, runtime / files::new_unpack_folder_name("jdk"));
    const std::size_t before = names_in(runtime).size();
    EXPECT_EQ(files::remove_unclaimed_folders(runtime_fd.get(), runtime, files::is_unpack_folder_name), 1u);
    EXPECT_EQ(names_in(runtime).size(), before - 1);
    EXPECT_FALSE(stdfs::exists(runtime / left));
    EXPECT_TRUE(stdfs::exists(runtime / held->name / "bin/java"));
    EXPECT_EQ(names_in(outside), std::vector<std::string>{"kept.part"});

    // The work's own folder goes when it fails, while it is still the folder it made.
    files::remove_own_unpack_folder(runtime_fd.get(), runtime, *held);
    EXPECT_FALSE(stdfs::exists(runtime / held->name));
}

// A fresh unpack folder whose claim fails (here: no descriptor left for the lock) is tried again under a new name; the
// folders of the rounds that failed are not left behind for a later start to find.
TEST(LeftoverCleanUp, AnUnpackFolderThatCouldNotBeHeldIsNotLeftBehind) {
    const auto runtime = fresh_dir("busy-retry");
    fs::UniqueFd runtime_fd = open_folder(runtime);
    ASSERT_TRUE(runtime_fd);
    static_cast<void>(Uuid::new_v4()); // the random source is open before the descriptors run out
    std::optional<Result<files::UnpackFolder>> made;
    const bool refused = velmora::testing::with_syscall_refused(
        SYS_openat, EMFILE, [&] { made.emplace(files::make_unpack_folder(runtime_fd.get(), "jdk")); });
    if (!refused)
        GTEST_SKIP() << "a seccomp filter cannot be installed here";
    ASSERT_TRUE(made);
    ASSERT_FALSE(*made);
    EXPECT_TRUE(names_in(runtime).empty()) << ::testing::PrintToString(names_in(runtime));
}
