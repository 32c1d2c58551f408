#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/log_capture.hpp"
#include "core/fs.hpp"
#include "java/install.hpp"
#include "java/leftovers.hpp"
#include "support.hpp"

using namespace velmora;
using namespace velmora::java;
using namespace velmora::java::testing;

namespace {

constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

std::string nested(std::size_t folders, const std::string& leaf) {
    std::string out;
    for (std::size_t i = 0; i < folders; ++i)
        out += "a/";
    return out + leaf;
}

Status extract_into(const stdfs::path& archive, const stdfs::path& folder, std::string_view archive_type) {
    stdfs::create_directories(folder);
    VELMORA_TRY(velmora::fs::UniqueFd opened, velmora::fs::open_folder_without_links(folder));
    return extract_java_archive_into(archive, opened.get(), archive_type, Stop{}, kJavaUnpackedLimitBytes);
}

// A folder `depth` levels of "a" deep below `top`, made as an earlier version's unpack left it: one mkdirat at a time,
// far past what a path can name. Answers the descriptor of the deepest folder.
velmora::fs::UniqueFd make_deep_tree(const stdfs::path& top, std::size_t depth) {
    stdfs::create_directories(top);
    velmora::fs::UniqueFd at(::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    for (std::size_t i = 0; i < depth && at; ++i) {
        if (::mkdirat(at.get(), "a", 0755) != 0)
            return velmora::fs::UniqueFd();
        at = velmora::fs::UniqueFd(::openat(at.get(), "a", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    return at;
}

} // namespace

// Real GNU tar writes the long name as a pax header. A runtime's deepest file lies under 20 folders: 64 parts unpack,
// one more is refused, and so is the 10,001 parts deep entry that would build a tree no path can name.
TEST(JavaInstall, ArchiveEntriesDeeperThanARuntimeNeedsAreRefused) {
    auto dir = fresh_dir("deep");
    write_text(dir / "stage/f", "deep");
    struct Case {
        std::size_t folders;
        bool unpacks;
    };
    for (const Case c : {Case{63, true}, Case{64, false}, Case{10'000, false}}) {
        SCOPED_TRACE(c.folders);
        const std::string name = nested(c.folders, "f");
        const auto archive = dir / ("deep-" + std::to_string(c.folders) + ".tar.gz");
        run("cd " + shell_quote((dir / "stage").string()) + " && tar --format=pax " +
            shell_quote("--transform=s|^f$|" + name + "|") + " -cf - f | gzip > " + shell_quote(archive.string()));
        const auto into = dir / ("tar-" + std::to_string(c.folders));
        auto unpacked = extract_into(archive, into, "tar.gz");
        if (c.unpacks) {
            ASSERT_TRUE(unpacked) << unpacked.error().display();
            EXPECT_EQ(read_text(into / name), "deep");
            continue;
        }
        ASSERT_FALSE(unpacked);
        EXPECT_EQ(unpacked.error().kind(), LauncherError::Kind::Launch);
        EXPECT_TRUE(
            unpacked.error().display().starts_with("Java archive entry is nested deeper than 64 folders: a/a/a/"))
            << unpacked.error().display().substr(0, 300);
        EXPECT_LT(unpacked.error().display().size(), 400u);
        EXPECT_FALSE(stdfs::exists(into / "a"));
    }

    // A ZIP is refused before anything is written.
    const auto zip = dir / "deep.zip";
    run("python3 -c " +
        shell_quote("import sys, zipfile\n"
                    "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
                    "    z.writestr('jdk/ok.txt', 'ok')\n"
                    "    z.writestr(sys.argv[2], 'x')\n") +
        " " + shell_quote(zip.string()) + " " + shell_quote(nested(64, "f")));
    auto refused = extract_into(zip, dir / "zip", "zip");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().display().starts_with("Java archive entry is nested deeper than 64 folders: "));
    EXPECT_FALSE(stdfs::exists(dir / "zip/jdk"));
}

// An unpack folder 10,000 folders deep, as an earlier version left it, goes at the next start's clean-up.
TEST(JavaInstall, ADeepTreeLeftByAnEarlierVersionIsRemovedAtTheNextStart) {
    auto dir = fresh_dir("deep-leftover");
    const auto runtime = dir / "runtime";
    const auto partial = runtime / (std::string(".jre17.") + kUuid + ".partial");
    {
        auto bottom = make_deep_tree(partial, 10'000);
        ASSERT_TRUE(bottom);
        velmora::fs::UniqueFd file(::openat(bottom.get(), "release", O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
        ASSERT_TRUE(file);
    }
    write_text(runtime / "jre17/bin/java", "kept");

    // With the descriptors a desktop session allows (1024): a walk that keeps one open per level runs out of them.
    struct rlimit before {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    struct rlimit session = before;
    session.rlim_cur = std::min<rlim_t>(before.rlim_cur, 1024);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &session), 0);
    const std::size_t removed = remove_java_install_leftovers(dir / "downloads", runtime);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
    EXPECT_EQ(removed, 1u);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(partial)));
    EXPECT_EQ(read_text(runtime / "jre17/bin/java"), "kept");
}

// What a clean-up cannot remove (here a file marked immutable, deep below the leftover) is named in the log; the
// rest goes, and the next start takes what is left once it can.
TEST(JavaInstall, ACleanUpThatCannotRemoveSomethingSaysSo) {
    velmora::testing::LogCapture log;
    auto dir = fresh_dir("stuck-leftover");
    const auto runtime = dir / "runtime";
    const auto partial = runtime / (std::string(".jre17.") + kUuid + ".partial");
    auto bottom = make_deep_tree(partial, 3'000);
    ASSERT_TRUE(bottom);
    ASSERT_EQ(::mkdirat(bottom.get(), "side", 0755), 0);
    velmora::fs::UniqueFd stuck(::openat(bottom.get(), "stuck", O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(stuck);
    int flags = 0;
    ASSERT_EQ(::ioctl(stuck.get(), FS_IOC_GETFLAGS, &flags), 0);
    flags |= FS_IMMUTABLE_FL;
    if (::ioctl(stuck.get(), FS_IOC_SETFLAGS, &flags) != 0)
        GTEST_SKIP() << "this file system or user cannot mark a file immutable (errno " << errno << ")";

    EXPECT_EQ(remove_java_install_leftovers(dir / "downloads", runtime), 0u);
    auto lines = log.lines("could not remove a leftover");
    flags &= ~FS_IMMUTABLE_FL;
    ASSERT_EQ(::ioctl(stuck.get(), FS_IOC_SETFLAGS, &flags), 0);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("/a/a/stuck ("), std::string::npos) << lines[0].substr(0, 300);
    EXPECT_NE(lines[0].find("Operation not permitted"), std::string::npos) << lines[0].substr(0, 300);
    EXPECT_LT(lines[0].size(), 1000u);
    // The rest went: the sibling folder beside the stuck file.
    struct stat st {};
    EXPECT_NE(::fstatat(bottom.get(), "side", &st, AT_SYMLINK_NOFOLLOW), 0);

    EXPECT_EQ(remove_java_install_leftovers(dir / "downloads", runtime), 1u);
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(partial)));
}
