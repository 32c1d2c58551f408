#include <algorithm>
#include <condition_variable>
#include <fcntl.h>
#include <functional>
#include <gtest/gtest.h>
#include <map>
#include <mutex>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "common/archive_fixtures.hpp"
#include "common/folder_swap.hpp"
#include "common/read_watch.hpp"
#include "common/test_files.hpp"
#include "common/thread_limits.hpp"
#include "core/fs.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "files/archive.hpp"
#include "files/files.hpp"
#include "files/leftovers.hpp"

using namespace velmora;
using namespace velmora::files;
using namespace velmora::testing;

namespace {

void set_mtime_millis(const stdfs::path& path, long long millis) {
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = static_cast<time_t>(millis >= 0 ? millis / 1000 : (millis - 999) / 1000);
    times[0].tv_nsec = times[1].tv_nsec = static_cast<long>((millis - times[0].tv_sec * 1000LL) * 1000000LL);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Trusted roots are process-wide; every test that sets them puts them back.
struct TrustedRootsGuard {
    ~TrustedRootsGuard() { set_trusted_link_roots({}); }
};

} // namespace

TEST(ManagedPath, AcceptsPlainPathsAndNormalisesBackslashes) {
    const std::pair<const char*, const char*> accepted[] = {
        {"mods\\example.jar", "mods/example.jar"},
        {"console.txt", "console.txt"},
        {"COM0", "COM0"},
        {"COM10.txt", "COM10.txt"},
        {".hidden", ".hidden"},
        {"a..b", "a..b"},
        {"assets/objects/ab/abcdef", "assets/objects/ab/abcdef"},
        {"config\\sub\\a b.toml", "config/sub/a b.toml"},
        {"\xD0\xBC\xD0\xBE\xD0\xB4.jar", "\xD0\xBC\xD0\xBE\xD0\xB4.jar"},
    };
    for (const auto& [input, expected] : accepted) {
        SCOPED_TRACE(input);
        auto r = validate_managed_path(input);
        ASSERT_TRUE(r) << input << ": " << r.error().display();
        EXPECT_EQ(*r, expected);
    }
}

TEST(ManagedPath, RefusesEscapesDevicesAndReservedCharacters) {
    const std::string refused[] = {
        "",           "/mods/a.jar", "a//b",        "a/",        "./a",      "a/../b", "..",
        "con",        "Con.txt",     "lpt9.log",    "LPT1",      "com9.x.y", "prn",    "nul.txt",
        "aux/readme", "readme.",     "a ",          "mods/a /b", "C:/x",     "a|b",    "a*b",
        "a?b",        "a<b",         "a>b",         "a\"b",      "a\x01z",   "a\x7F",  "\\\\server\\share",
        "a\xC2\x85z", "a\xC2\x9Fz",  "bad\xFFutf8",
    };
    for (const auto& input : refused) {
        SCOPED_TRACE(::testing::PrintToString(input));
        auto r = validate_managed_path(input);
        ASSERT_FALSE(r) << input;
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Security);
        EXPECT_EQ(r.error().display(), "Unsafe managed path: " + input);
    }
}

TEST(ManagedPath, NormalizeRelPathOnlyRewritesSeparatorsAndLeadingSlashes) {
    EXPECT_EQ(normalize_rel_path("\\\\config\\a.txt"), "config/a.txt");
    EXPECT_EQ(normalize_rel_path("../x"), "../x");
    EXPECT_EQ(normalize_rel_path("///"), "");
    EXPECT_EQ(normalize_rel_path("a\\b/"), "a/b/");
}

TEST(FilesystemLinks, RefusesALinkedFolderInsideTheGameFolder) {
    auto game = fresh_dir("links") / "game";
    stdfs::create_directories(game / "real");
    auto elsewhere = game.parent_path() / "elsewhere";
    stdfs::create_directories(elsewhere);
    stdfs::create_directory_symlink(elsewhere, game / "mods");

    auto joined = join_managed_path(game, "mods/a.jar");
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind(), LauncherError::Kind::Security);
    EXPECT_EQ(joined.error().display(), "Filesystem link is not allowed: " + (game / "mods").string());

    // A link as the last component is refused too; missing trailing components pass.
    stdfs::create_symlink(elsewhere, game / "real" / "file.jar");
    EXPECT_FALSE(ensure_no_filesystem_links(game / "real" / "file.jar"));
    EXPECT_TRUE(ensure_no_filesystem_links(game / "real" / "not" / "yet" / "there.jar"));
    EXPECT_TRUE(join_managed_path(game, "real/new/file.jar"));

    auto dots = ensure_no_filesystem_links(game / "real" / ".." / "x");
    ASSERT_FALSE(dots);
    EXPECT_EQ(dots.error().display(), "Unsafe filesystem path: " + (game / "real" / ".." / "x").string());
    EXPECT_TRUE(ensure_no_filesystem_links(game / "." / "real"));

    // Nothing is created for a refused path.
    EXPECT_FALSE(ensure_parent_dir(game / "mods" / "sub" / "a.jar"));
    EXPECT_FALSE(stdfs::exists(elsewhere / "sub"));
}

TEST(FilesystemLinks, ACheckerForManyPathsAnswersAsJoinManagedPath) {
    auto game = fresh_dir("checker") / "game";
    auto elsewhere = game.parent_path() / "elsewhere";
    stdfs::create_directories(elsewhere);
    stdfs::create_directories(game / "libraries" / "a" / "b");
    write_text(game / "libraries" / "a" / "b" / "x.jar", "x");
    stdfs::create_directory_symlink(elsewhere, game / "libraries" / "linked");
    stdfs::create_symlink(elsewhere, game / "libraries" / "a" / "link.jar");
    // Each path after a first one in the same folders takes the cached route.
    const char* paths[] = {
        "libraries/a/b/x.jar",        "libraries/a/b/y.jar",     "libraries/a/link.jar",  "libraries/linked/z.jar",
        "libraries/linked/z.jar",     "libraries/new/dir/n.jar", "libraries/a\\b\\x.jar", "../escape.jar",
        "libraries/a/link.jar/under", "libraries/a/b/x.jar",
    };
    ManagedPathChecker checker(game);
    for (const char* path : paths) {
        auto expected = join_managed_path(game, path);
        auto actual = checker.join(path);
        ASSERT_EQ(bool(actual), bool(expected)) << path;
        if (expected)
            EXPECT_EQ(*actual, *expected) << path;
        else
            EXPECT_EQ(actual.error().display(), expected.error().display()) << path;
    }
    // A linked game folder is refused for every path.
    stdfs::create_directory_symlink(game, game.parent_path() / "game-link");
    ManagedPathChecker linked(game.parent_path() / "game-link");
    EXPECT_EQ(linked.join("libraries/a/b/x.jar").error().display(),
              "Filesystem link is not allowed: " + (game.parent_path() / "game-link").string());
}

// What stands where a path needs a folder is named relative to the root; anything else keeps its error as it is.
TEST(FilesystemLinks, AFileWhereAFolderIsNeededIsNamedRelativeToTheRoot) {
    auto game = fresh_dir("in-the-way") / "game";
    write_text(game / "mods/foo", "the player's file");
    write_text(game / "config", "the player's file");
    stdfs::create_directories(game / "resourcepacks/a");
    const LauncherError not_a_folder = LauncherError::io(ENOTDIR);
    struct Case {
        const char* path;
        LauncherError error;
        const char* display;
    };
    const Case cases[] = {
        {"mods/foo/bar.jar", not_a_folder, "io: Not a directory (os error 20) (folder mods/foo)"},
        {"mods/foo/a/b.jar", not_a_folder, "io: Not a directory (os error 20) (folder mods/foo)"},
        {"config/a/b.toml", not_a_folder, "io: Not a directory (os error 20) (folder config)"},
        {"resourcepacks/a/b/c.zip", not_a_folder, "io: Not a directory (os error 20)"},
        {"mods/new/a.jar", not_a_folder, "io: Not a directory (os error 20)"},
        {"mods/foo/bar.jar", LauncherError::security("refused"), "refused"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(naming_what_is_in_the_way(c.error, game, c.path).display(), c.display);
    }
    // As the walk meets it.
    auto joined = join_managed_path(game, "mods/foo/bar.jar");
    ASSERT_FALSE(joined);
    EXPECT_EQ(naming_what_is_in_the_way(joined.error(), game, "mods/foo/bar.jar").display(),
              "io: Not a directory (os error 20) (folder mods/foo)");
}

TEST(FilesystemLinks, LinksAboveTheLaunchersOwnFoldersAreNotChecked) {
    TrustedRootsGuard guard;
    auto base = fresh_dir("trusted");
    stdfs::create_directories(base / "real-home" / "Velmora" / "game");
    stdfs::create_directory_symlink(base / "real-home", base / "home");
    auto root = base / "home" / "Velmora";

    EXPECT_FALSE(ensure_no_filesystem_links(root / "game" / "a.jar"));
    set_trusted_link_roots({root, base / "real-home" / "Velmora"});
    EXPECT_TRUE(ensure_no_filesystem_links(root / "game" / "a.jar"));
    EXPECT_TRUE(ensure_parent_dir(root / "game" / "mods" / "a.jar"));
    EXPECT_TRUE(stdfs::is_directory(base / "real-home" / "Velmora" / "game" / "mods"));

    // Below the launcher's folders every component is still checked.
    stdfs::create_directory_symlink(base, base / "real-home" / "Velmora" / "game" / "linked");
    auto below = ensure_no_filesystem_links(root / "game" / "linked" / "a.jar");
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error().display(), "Filesystem link is not allowed: " + (root / "game" / "linked").string());
    // The start-up form: the folders as configured and as resolved.
    const auto real_root = base / "real-home" / "Velmora";
    set_trusted_link_roots({root, real_root});
    EXPECT_TRUE(ensure_no_filesystem_links(root / "game" / "a.jar"));
    EXPECT_TRUE(ensure_no_filesystem_links(real_root / "game" / "a.jar"));
    // A sibling folder that merely shares a name prefix is not trusted.
    stdfs::create_directory_symlink(base, base / "home" / "Velmora2");
    EXPECT_FALSE(ensure_no_filesystem_links(base / "home" / "Velmora2" / "x"));
}

TEST(FilesystemLinks, AFolderOpenedWithoutLinksStaysThatFolderWhateverIsSwappedLater) {
    TrustedRootsGuard guard;
    auto base = fresh_dir("folder-fd");
    stdfs::create_directories(base / "real-home" / "Velmora" / "game" / "mods");
    stdfs::create_directories(base / "outside");
    stdfs::create_directory_symlink(base / "real-home", base / "home");
    const auto game = base / "home" / "Velmora" / "game";
    stdfs::create_directory_symlink(base / "outside", game / "linked");

    // A link on the way is refused; above the launcher's folders links are allowed once they are trusted.
    auto refused = fs::open_folder_without_links(game / "mods");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), LauncherError::Kind::Security);
    set_trusted_link_roots({base / "home" / "Velmora"});
    auto via_link = fs::open_folder_without_links(game / "linked");
    ASSERT_FALSE(via_link);
    EXPECT_EQ(via_link.error().display(), "Filesystem link is not allowed: " + (game / "linked").string());
    // Also a link that stays inside the game folder.
    stdfs::create_directory_symlink("mods", game / "inner");
    auto inner = fs::open_folder_without_links(game / "inner");
    ASSERT_FALSE(inner);
    EXPECT_EQ(inner.error().kind(), LauncherError::Kind::Security);
    auto missing = fs::open_folder_without_links(game / "none");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), LauncherError::Kind::Io);

    auto mods = fs::open_folder_without_links(game / "mods");
    ASSERT_TRUE(mods) << mods.error().display();
    // The folder's name now leads outside; the descriptor still writes into the folder it opened.
    stdfs::rename(game / "mods", game / "moved");
    stdfs::create_directory_symlink(base / "outside", game / "mods");
    auto fd = fs::open_own_file_at(mods->get(), "a.jar.part", O_WRONLY | O_CREAT | O_TRUNC);
    ASSERT_TRUE(fd) << fd.error().display();
    ::close(*fd);
    EXPECT_TRUE(stdfs::exists(game / "moved" / "a.jar.part"));
    EXPECT_TRUE(stdfs::is_empty(base / "outside"));
}

// Where the kernel refuses openat2 (an old container profile) the folders are opened one component at a time, and a
// link is refused there as well: at the last component too, which a download's partial file would otherwise be
// written through, into the folder the link leads to.
TEST(FilesystemLinks, WhereOpenat2IsRefusedALinkAnywhereOnTheWayIsStillRefused) {
    TrustedRootsGuard guard;
    auto base = fresh_dir("folder-fd-no-openat2");
    const auto game = base / "game";
    const auto outside = base / "outside";
    stdfs::create_directories(game / "mods" / "inner");
    stdfs::create_directories(outside / "inner");
    stdfs::create_directory_symlink(outside, game / "out");
    stdfs::create_directory_symlink("mods", game / "within");
    write_text(outside / "secret.txt", "not the game's");
    stdfs::create_symlink(outside / "secret.txt", game / "mods" / "secret.txt");
    set_trusted_link_roots({base});
    struct Case {
        const char* name;
        stdfs::path folder;
    };
    const Case cases[] = {
        {"the last component leads outside", game / "out"},
        {"the last component stays inside", game / "within"},
        {"a component before the last", game / "out" / "inner"},
    };
    const bool refused = with_syscall_refused(SYS_openat2, EPERM, [&] {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            auto folder = fs::open_folder_without_links(c.folder);
            if (folder) {
                // What a download would then do with it.
                auto fd = fs::open_own_file_at(folder->get(), "a.jar.part", O_WRONLY | O_CREAT | O_TRUNC);
                if (fd)
                    ::close(*fd);
            }
            EXPECT_FALSE(folder) << "opened through the link";
            if (folder)
                continue;
            EXPECT_EQ(folder.error().display(), "Filesystem link is not allowed: " + c.folder.string());
        }
        auto plain = fs::open_folder_without_links(game / "mods" / "inner");
        EXPECT_TRUE(plain) << plain.error().display();
        // A file behind a link at the last component, as the game folder's own reads open it.
        auto root = fs::open_folder_without_links(game);
        ASSERT_TRUE(root) << root.error().display();
        fs::UniqueFd file(fs::open_beneath(root->get(), "mods/secret.txt", O_RDONLY | O_CLOEXEC));
        const int error = errno;
        EXPECT_FALSE(file) << "read through the link";
        EXPECT_EQ(error, ELOOP);
    });
    ASSERT_TRUE(refused) << "no seccomp filter could be installed";
    std::vector<std::string> written;
    for (const auto& entry : stdfs::recursive_directory_iterator(outside))
        if (entry.is_regular_file() && entry.path().filename() != "secret.txt")
            written.push_back(entry.path().string());
    EXPECT_TRUE(written.empty()) << "written outside: " << ::testing::PrintToString(written);
}

TEST(FilesystemLinks, ParentFoldersAreCreatedWhereverTheWalkDidNotFindThem) {
    TrustedRootsGuard guard;
    auto base = fresh_dir("parents");
    // Inside a trusted folder nothing is looked at, so a missing trusted folder is still created.
    set_trusted_link_roots({base / "data"});
    ASSERT_TRUE(ensure_parent_dir(base / "data" / "a.jar"));
    EXPECT_TRUE(stdfs::is_directory(base / "data"));
    ASSERT_TRUE(ensure_parent_dir(base / "data" / "x" / "y" / "a.jar"));
    EXPECT_TRUE(stdfs::is_directory(base / "data" / "x" / "y"));
    // A folder already in place is kept as it is; a path ending in "." names its folder as the parent.
    write_text(base / "data" / "x" / "y" / "kept", "k");
    ASSERT_TRUE(ensure_parent_dir(base / "data" / "x" / "y" / "a.jar"));
    EXPECT_EQ(read_text(base / "data" / "x" / "y" / "kept"), "k");
    ASSERT_TRUE(ensure_parent_dir(base / "data" / "dot" / "."));
    EXPECT_TRUE(stdfs::is_directory(base / "data" / "dot"));
    // A file where the folder should be is an error, and a link found on the way is refused with nothing created.
    write_text(base / "data" / "file", "f");
    EXPECT_FALSE(ensure_parent_dir(base / "data" / "file" / "a.jar"));
    stdfs::create_directories(base / "elsewhere");
    stdfs::create_directory_symlink(base / "elsewhere", base / "data" / "x" / "link");
    auto linked = ensure_parent_dir(base / "data" / "x" / "link" / "sub" / "a.jar");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().display(), "Filesystem link is not allowed: " + (base / "data" / "x" / "link").string());
    EXPECT_FALSE(stdfs::exists(base / "elsewhere" / "sub"));
}

TEST(WriteAtomic, CreatesFoldersAndLeavesOnlyTheTarget) {
    auto dir = fresh_dir("atomic");
    auto target = dir / "config" / "velmora" / "modpack-state.json";
    ASSERT_TRUE(write_atomic(target, "{\"a\":1}"));
    EXPECT_EQ(read_text(target), "{\"a\":1}");
    ASSERT_TRUE(write_atomic(target, "second"));
    EXPECT_EQ(read_text(target), "second");
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(target.parent_path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"modpack-state.json"});
}

TEST(WriteAtomic, WritesThroughARandomTemporaryNameBesideTheTarget) {
    auto dir = fresh_dir("atomic-temp");
    const std::pair<const char*, const char*> cases[] = {
        {"modpack-state.json", "modpack-state."}, // the extension gives way to the UUID
        {"disabled", "disabled."},                // no extension: one is added
    };
    for (const auto& [name, prefix] : cases) {
        SCOPED_TRACE(name);
        int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(::inotify_add_watch(watch, dir.c_str(), IN_CREATE), 0);
        ASSERT_TRUE(write_atomic(dir / name, "x"));
        alignas(inotify_event) char buffer[4096];
        ssize_t n = ::read(watch, buffer, sizeof buffer);
        ::close(watch);
        std::vector<std::string> created;
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            created.emplace_back(event->len > 0 ? event->name : "");
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
        ASSERT_EQ(created.size(), 1u) << name;
        const std::string& temp = created[0];
        ASSERT_TRUE(temp.starts_with(prefix) && temp.ends_with(".tmp")) << temp;
        auto uuid = temp.substr(std::string_view(prefix).size(), temp.size() - std::string_view(prefix).size() - 4);
        auto parsed = Uuid::parse(uuid);
        ASSERT_TRUE(parsed) << temp;
        EXPECT_EQ(parsed->hyphenated(), uuid) << temp;
        EXPECT_FALSE(stdfs::exists(dir / temp));
        EXPECT_EQ(read_text(dir / name), "x");
    }
}

TEST(WriteAtomic, FailureLeavesTheTargetAndNoTemporaryFile) {
    auto dir = fresh_dir("atomic-fail");
    // A folder at the target's name: the rename fails and the temporary file is removed.
    stdfs::create_directories(dir / "state.json" / "inner");
    auto r = write_atomic(dir / "state.json", "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::Io);
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : stdfs::directory_iterator(dir))
        ++count;
    EXPECT_EQ(count, 1u);

    // A linked folder on the way is refused before anything is written.
    stdfs::create_directories(dir / "elsewhere");
    stdfs::create_directory_symlink(dir / "elsewhere", dir / "linked");
    auto linked = write_atomic(dir / "linked" / "state.json", "x");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind(), LauncherError::Kind::Security);
    EXPECT_TRUE(stdfs::is_empty(dir / "elsewhere"));
}

TEST(WriteAtomic, FollowingLinksWritesThroughALinkedFolderAndCreatesTheRest) {
    auto dir = fresh_dir("atomic-follow");
    stdfs::create_directories(dir / "elsewhere");
    stdfs::create_directory_symlink(dir / "elsewhere", dir / "linked");
    ASSERT_TRUE(write_atomic(dir / "linked" / "new" / "shot.png", "x", fs::Links::Follow));
    EXPECT_EQ(read_text(dir / "elsewhere" / "new" / "shot.png"), "x");
    std::vector<std::string> names;
    for (const auto& entry : stdfs::directory_iterator(dir / "elsewhere" / "new"))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"shot.png"});
}

TEST(HashFile, StreamsWholeFilesAndReportsMissingOnesAsIo) {
    auto dir = fresh_dir("hash");
    write_text(dir / "empty", "");
    auto empty = hash_file(dir / "empty");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) ^ (i >> 9));
    write_text(dir / "big", big);
    EXPECT_EQ(hash_file(dir / "big").value(), sha256_hex(big));

    auto missing = hash_file(dir / "missing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), LauncherError::Kind::Io);
}

namespace {

// Opens the FIFO as a writer if the test is still running after ten seconds, so that an open that blocked returns
// and the test fails instead of hanging.
class FifoWatchdog {
public:
    explicit FifoWatchdog(stdfs::path fifo)
        : thread_([this, fifo = std::move(fifo)] {
              std::unique_lock lock(mutex_);
              if (!done_.wait_for(lock, std::chrono::seconds(10), [this] { return finished_; })) {
                  fired_ = true;
                  int fd = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  ::close(fd);
              }
          }) {}
    // True when the watchdog had to step in.
    bool finish() {
        {
            std::lock_guard lock(mutex_);
            finished_ = true;
        }
        done_.notify_all();
        thread_.join();
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    bool finished_ = false;
    bool fired_ = false;
    std::thread thread_;
};

LauncherError reader_error(std::string text) {
    return LauncherError::io_message(std::move(text));
}

} // namespace

// Nothing the launcher reads may block on a FIFO (or read a folder or a device): the open does not wait and
// anything but a regular file is refused at once.
TEST(OpenRegular, NoReadBlocksOnAFifoOrReadsAnotherKindOfFile) {
    auto dir = fresh_dir("fifo");
    const auto fifo = dir / "fifo.jar";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
    stdfs::create_directories(dir / "folder.jar");
    stdfs::create_symlink("/dev/null", dir / "device.jar");
    FifoWatchdog watchdog(fifo);
    for (const auto& path : {fifo, dir / "folder.jar", dir / "device.jar"}) {
        auto hashed = hash_file(path);
        ASSERT_FALSE(hashed) << path;
        EXPECT_EQ(hashed.error().display(), "io: not a regular file (file " + path.string() + ")") << path;
        auto read = fs::read_file(path);
        ASSERT_FALSE(read) << path;
        EXPECT_EQ(read.error().display(), "io: not a regular file (file " + path.string() + ")") << path;
        auto archive = ArchiveReader::open(path, ArchiveFormat::Zip, {reader_error, reader_error});
        ASSERT_FALSE(archive) << path;
        EXPECT_EQ(archive.error().display(), "io: not a regular file (file " + path.string() + ")") << path;
    }
    // A writer waiting at the other end changes nothing.
    int writer = ::open(fifo.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(writer, 0);
    EXPECT_FALSE(hash_file(fifo));
    ::close(writer);
    EXPECT_FALSE(watchdog.finish()) << "an open blocked";
}

// An archive of empty entries is small (a tar.gz of 65,537 of them is 180 KB) but would make as many files: the
// reader refuses the entry past its bound, naming the bound, through the caller's text for an archive it cannot open.
TEST(ArchiveEntries, TheEntryPastTheBoundIsRefused) {
    const stdfs::path archives = many_entry_archives();
    auto cannot_open = [](std::string text) { return LauncherError::launch("cannot open: " + text); };
    auto unreadable = [](std::string text) { return LauncherError::launch("unreadable: " + text); };
    struct Case {
        const char* name;
        ArchiveFormat format;
        bool refused;
    };
    const Case cases[] = {
        {"at.tar.gz", ArchiveFormat::TarGz, false},
        {"over.tar.gz", ArchiveFormat::TarGz, true},
        {"over.zip", ArchiveFormat::Zip, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto reader = ArchiveReader::open(archives / c.name, c.format, {cannot_open, unreadable});
        ASSERT_TRUE(reader) << reader.error().display();
        std::uint64_t read = 0;
        Status end;
        for (;;) {
            auto entry = reader->next();
            if (!entry) {
                end = fail(entry.error());
                break;
            }
            if (!*entry)
                break;
            ++read;
        }
        if (!c.refused) {
            EXPECT_TRUE(end) << end.error().display();
            EXPECT_EQ(read, kMaxArchiveEntries);
            continue;
        }
        ASSERT_FALSE(end);
        EXPECT_EQ(end.error().display(), "cannot open: the archive holds more than 65536 entries");
        EXPECT_EQ(read, kMaxArchiveEntries);
    }
}

TEST(FileStamps, SizeAndTimeInWholeMilliseconds) {
    auto dir = fresh_dir("stamps");
    EXPECT_EQ(file_mtime_millis(dir / "missing"), (FileStamp{0, 0}));
    write_text(dir / "a.jar", "12345");
    set_mtime_millis(dir / "a.jar", 1700000000123);
    EXPECT_EQ(file_mtime_millis(dir / "a.jar"), (FileStamp{5, 1700000000123}));

    EXPECT_TRUE(file_unchanged(5, 1700000000123, dir / "a.jar"));
    EXPECT_FALSE(file_unchanged(5, 1700000000124, dir / "a.jar"));
    EXPECT_FALSE(file_unchanged(6, 1700000000123, dir / "a.jar"));
    EXPECT_FALSE(file_unchanged(0, 1700000000123, dir / "a.jar"));
    EXPECT_FALSE(file_unchanged(5, 0, dir / "a.jar"));
    EXPECT_FALSE(file_unchanged(5, 1700000000123, dir / "missing"));

    write_text(dir / "empty", "");
    set_mtime_millis(dir / "empty", 1700000000000);
    EXPECT_FALSE(file_unchanged(0, 1700000000000, dir / "empty")); // a recorded 0 never matches

    stdfs::create_symlink(dir / "a.jar", dir / "link.jar");
    EXPECT_FALSE(file_unchanged(5, 1700000000123, dir / "link.jar"));
    EXPECT_EQ(file_mtime_millis(dir / "link.jar"), (FileStamp{5, 1700000000123})); // links followed

    set_mtime_millis(dir / "a.jar", -5000); // before 1970
    EXPECT_EQ(file_mtime_millis(dir / "a.jar").modified_millis, 0u);
}

TEST(RegularFile, OneOpenGivesStampAndDigestAndRefusesEverythingElse) {
    auto dir = fresh_dir("regular");
    std::string big(300000, '\0');
    for (std::size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>((i * 131) ^ (i >> 9));
    write_text(dir / "big.jar", big);
    set_mtime_millis(dir / "big.jar", 1700000000123);
    auto opened = RegularFile::open(dir / "big.jar");
    ASSERT_TRUE(opened && *opened);
    EXPECT_EQ((*opened)->stamp(), (FileStamp{big.size(), 1700000000123}));
    EXPECT_EQ((*opened)->sha256().value(), sha256_hex(big));
    EXPECT_EQ((*opened)->sha256().value(), sha256_hex(big)); // always from the start

    stdfs::create_directory(dir / "folder.jar");
    stdfs::create_symlink(dir / "big.jar", dir / "link.jar");
    ASSERT_EQ(::mkfifo((dir / "fifo.jar").c_str(), 0600), 0); // must not block
    for (const char* name : {"missing.jar", "folder.jar", "link.jar", "fifo.jar"}) {
        auto none = RegularFile::open(dir / name);
        ASSERT_TRUE(none) << name;
        EXPECT_FALSE(*none) << name;
    }
}

TEST(RemoveManagedFile, RemovesTheFileAndTheFoldersItLeavesEmpty) {
    auto game = fresh_dir("remove") / "game";
    write_text(game / "mods/a/b/x.jar", "x");
    write_text(game / "mods/keep.jar", "k");

    auto removed = remove_managed_file(game, "mods\\a\\b\\x.jar");
    ASSERT_TRUE(removed);
    EXPECT_TRUE(*removed);
    EXPECT_FALSE(stdfs::exists(game / "mods/a"));
    EXPECT_TRUE(stdfs::exists(game / "mods/keep.jar"));

    write_text(game / "only/y.jar", "y");
    EXPECT_TRUE(remove_managed_file(game, "only/y.jar").value());
    EXPECT_FALSE(stdfs::exists(game / "only"));
    EXPECT_TRUE(stdfs::is_directory(game)); // never the game folder itself

    stdfs::create_directories(game / "empty/folder");
    EXPECT_FALSE(remove_managed_file(game, "empty/folder/none.jar").value());
    EXPECT_TRUE(stdfs::is_directory(game / "empty/folder"));

    auto refused = remove_managed_file(game, "../outside.jar");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Unsafe managed path: ../outside.jar");
}

TEST(OwnFiles, WritesInPlaceNeverGoThroughALinkAFifoOrAHardLink) {
    enum class Planted { None, Regular, HardLink, SymbolicLink, Fifo };
    struct Case {
        const char* what;
        Planted planted;
        fs::OtherEntry other;
        bool written; // false: refused, nothing changed
    };
    const Case cases[] = {
        {"no file yet", Planted::None, fs::OtherEntry::Replace, true},
        {"a file of its own", Planted::Regular, fs::OtherEntry::Replace, true},
        {"a hard link", Planted::HardLink, fs::OtherEntry::Replace, true},
        {"a hard link, links refused", Planted::HardLink, fs::OtherEntry::Refuse, true},
        {"a symbolic link", Planted::SymbolicLink, fs::OtherEntry::Replace, true},
        {"a symbolic link, refused", Planted::SymbolicLink, fs::OtherEntry::Refuse, false},
        {"a FIFO", Planted::Fifo, fs::OtherEntry::Replace, true},
        {"a FIFO, refused", Planted::Fifo, fs::OtherEntry::Refuse, false},
    };
    for (const auto& c : cases) {
        for (int flags : {O_WRONLY | O_CREAT | O_TRUNC, O_WRONLY | O_CREAT | O_APPEND}) {
            SCOPED_TRACE(std::string(c.what) + ((flags & O_TRUNC) ? ", truncating" : ", appending"));
            auto dir = fresh_dir("own-file");
            const auto file = dir / "state.json";
            const auto other = dir / "other.json";
            write_text(other, "the other file");
            ASSERT_EQ(::chmod(other.c_str(), 0640), 0);
            if (c.planted == Planted::Regular)
                write_text(file, "old");
            if (c.planted == Planted::HardLink)
                stdfs::create_hard_link(other, file);
            if (c.planted == Planted::SymbolicLink)
                stdfs::create_symlink(other, file);
            FifoWatchdog watchdog(c.planted == Planted::Fifo ? file : dir / "no-fifo");
            if (c.planted == Planted::Fifo) {
                ASSERT_EQ(::mkfifo(file.c_str(), 0644), 0);
            }

            auto fd = fs::open_own_file(file, flags, 0600, c.other);
            if (c.written) {
                ASSERT_TRUE(fd) << fd.error().display();
                ASSERT_TRUE(fs::write_all(*fd, "new"));
                ::close(*fd);
                const bool kept = c.planted == Planted::Regular && (flags & O_APPEND);
                EXPECT_EQ(read_text(file), kept ? "oldnew" : "new");
                EXPECT_EQ(stdfs::hard_link_count(file), 1u);
            } else {
                ASSERT_FALSE(fd);
                EXPECT_TRUE(fd.error().kind() == LauncherError::Kind::Io && fd.error().message() == fs::kNotRegular)
                    << fd.error().display();
            }
            EXPECT_EQ(read_text(other), "the other file");
            struct stat st {};
            ASSERT_EQ(::stat(other.c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0640u);
            EXPECT_FALSE(watchdog.finish()) << "an open blocked";
        }
    }
}

TEST(OwnFiles, ReadsWholeRefuseAFileAboveTheBoundFromItsSize) {
    auto dir = fresh_dir("bounded-read");
    const auto file = dir / "config.json";
    write_text(file, std::string(100, 'x'));
    EXPECT_EQ(fs::read_file(file, 100).value(), std::string(100, 'x'));
    const auto sparse = dir / "sparse.json";
    write_text(sparse, "");
    ASSERT_EQ(::truncate(sparse.c_str(), (off_t{3} << 29)), 0); // 1.5 GiB
    mark_unread(sparse);
    // /proc/self/status reports a size of 0 and holds more: only the bound kept while reading stops it.
    const stdfs::path proc = "/proc/self/status";
    struct Case {
        const char* what;
        stdfs::path path;
        std::size_t limit;
        std::string error;
    };
    const Case cases[] = {
        {"one byte too many", file, 99, "the file is larger than 99 bytes"},
        {"a sparse file of 1.5 GiB", sparse, fs::kOwnFileLimitBytes, "the file is larger than 8 MiB"},
        {"a size that tells less", proc, 100, "the file grew past 100 bytes while it was read"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto refused = fs::read_file(c.path, c.limit);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), "io: " + c.error + " (file " + c.path.string() + ")");
    }
    // Refused from its size, the sparse file was never read.
    if (!reads_leave_a_mark(dir))
        GTEST_SKIP() << "this file system records no reads in access times";
    EXPECT_FALSE(read_since_marked(sparse));
}

TEST(OwnFiles, AnErrorOfTheSystemNamesItsFile) {
    auto dir = fresh_dir("named-errors");
    const auto fifo = dir / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const auto folder = dir / "folder";
    stdfs::create_directories(folder / "inside");
    struct Case {
        const char* what;
        stdfs::path path;
        std::function<Status()> run;
    };
    const std::vector<Case> cases = {
        {"read of a FIFO", fifo,
         [&]() -> Status {
             auto read = fs::read_file(fifo);
             return read ? Status{} : fail(read.error());
         }},
        {"atomic write over a folder", folder, [&]() -> Status { return fs::write_atomic(folder, "x"); }},
        {"write in place over a folder", folder, [&]() -> Status { return fs::write_in_place(folder, "x"); }},
        {"open of a FIFO", fifo,
         [&]() -> Status {
             auto opened = fs::open_regular(fifo, O_RDONLY);
             if (!opened)
                 return fail(opened.error());
             ::close(*opened);
             return {};
         }},
    };
    for (const auto& c : cases) {
        auto result = c.run();
        ASSERT_FALSE(result) << c.what;
        EXPECT_EQ(result.error().kind(), LauncherError::Kind::Io) << c.what;
        EXPECT_TRUE(result.error().display().ends_with(" (file " + c.path.string() + ")"))
            << c.what << ": " << result.error().display();
    }
}

TEST(Leftovers, OnlyTheTemporaryNamesOfTheGivenFilesAreRemoved) {
    auto dir = fresh_dir("leftovers");
    const std::string uuid = Uuid::new_v4().hyphenated();
    const std::vector<std::string> ours = {"config." + uuid + ".tmp", "lib." + Uuid::new_v4().hyphenated() + ".tmp"};
    const std::vector<std::string> kept = {
        "config.json",
        "config.json.tmp",
        "other." + uuid + ".tmp",                                   // another file's
        "config." + text::ascii_uppercase(uuid) + ".tmp",           // not a name the launcher makes
        "config." + uuid.substr(0, 35) + ".tmp",                    // cut short
        "config." + std::string(uuid).replace(14, 1, "1") + ".tmp", // not version 4
        "xconfig." + uuid + ".tmp",
    };
    for (const auto& name : ours)
        write_text(dir / name, "cut");
    for (const auto& name : kept)
        write_text(dir / name, "kept");
    // A folder of such a name is not a leftover; a link of such a name goes, not what it names.
    const auto folder_name = "lib." + Uuid::new_v4().hyphenated() + ".tmp";
    stdfs::create_directories(dir / folder_name);
    write_text(dir / "target.txt", "target");
    const auto link_name = "config." + Uuid::new_v4().hyphenated() + ".tmp";
    stdfs::create_symlink(dir / "target.txt", dir / link_name);

    EXPECT_EQ(remove_leftover_temp_files_beside({dir / "config.json", dir / "lib.jar"}), ours.size() + 1);
    std::vector<std::string> left;
    for (const auto& entry : stdfs::directory_iterator(dir))
        left.push_back(entry.path().filename().string());
    std::sort(left.begin(), left.end());
    std::vector<std::string> expected = kept;
    expected.push_back(folder_name);
    expected.push_back("target.txt");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(read_text(dir / "target.txt"), "target");

    // The names that the atomic write itself makes match.
    std::string made;
    ASSERT_TRUE(fs::write_through_temp(dir / "state.json", [&](int) -> Status {
        for (const auto& entry : stdfs::directory_iterator(dir))
            if (entry.path().filename().string().starts_with("state."))
                made = entry.path().filename().string();
        return {};
    }));
    EXPECT_EQ(fs::temp_name_prefix_of(made).value_or("none"), "state.") << made;
}

namespace {

// Every entry below `folder`, with its contents for files, to tell that nothing there changed.
std::map<std::string, std::string> snapshot(const stdfs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : stdfs::recursive_directory_iterator(folder)) {
        const auto name = entry.path().lexically_relative(folder).string();
        out[name] = entry.is_regular_file() ? read_text(entry.path()) : std::string("<folder>");
    }
    return out;
}

} // namespace

TEST(FolderSwap, AtomicWritesStayInTheirFolderWhileItIsSwappedForALink) {
    const auto dir = fresh_dir("swap-write");
    const auto game = dir / "game";
    const auto outside = dir / "outside";
    stdfs::create_directories(game / "config/velmora");
    write_text(outside / "velmora/modpack-state.json", "outside");
    const auto before = snapshot(outside);
    int written = 0;
    {
        FolderSwapper swapper(game / "config", outside);
        for (int i = 0; i < 2000 || (written < 5 && i < 40000); ++i) {
            if (write_atomic(game / "config/velmora/modpack-state.json", std::to_string(i)))
                ++written;
            swapper.step();
        }
        EXPECT_GT(swapper.swaps(), 0u);
    }
    EXPECT_GT(written, 0) << "no write got through";
    EXPECT_EQ(snapshot(outside), before);
}

TEST(FolderSwap, RemovalsStayInTheirFolderWhileItIsSwappedForALink) {
    const auto dir = fresh_dir("swap-remove");
    const auto game = dir / "game";
    const auto outside = dir / "outside";
    stdfs::create_directories(game / "mods/sub");
    // Keeps the folder from being removed as emptied.
    write_text(game / "mods/keep.txt", "");
    write_text(outside / "zoom-1.3.1.jar", "outside");
    write_text(outside / "sub/zoom-1.3.1.jar", "outside");
    const auto before = snapshot(outside);
    // The file is put back through a descriptor of the real folder, wherever its name points at the moment.
    fs::UniqueFd mods(::open((game / "mods").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(mods);
    auto put_back = [&] {
        for (const char* name : {"zoom-1.3.1.jar", "sub/zoom-1.3.1.jar"}) {
            ::mkdirat(mods.get(), "sub", 0755);
            fs::UniqueFd file(::openat(mods.get(), name, O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
            ASSERT_TRUE(file);
        }
    };
    int removed = 0;
    {
        FolderSwapper swapper(game / "mods", outside);
        for (int i = 0; i < 2000 || (removed < 5 && i < 40000); ++i) {
            put_back();
            for (const char* relative : {"mods/zoom-1.3.1.jar", "mods/sub/zoom-1.3.1.jar"}) {
                auto result = remove_managed_file(game, relative);
                removed += result && *result ? 1 : 0;
            }
            auto found = list_files_beneath(game, "mods");
            if (found)
                for (const auto& raw : *found)
                    if (raw != "mods/keep.txt")
                        removed += remove_file_beneath(game, raw).value_or(false) ? 1 : 0;
            swapper.step();
        }
        EXPECT_GT(swapper.swaps(), 0u);
    }
    EXPECT_GT(removed, 0) << "no removal got through";
    EXPECT_EQ(snapshot(outside), before);
}

TEST(ManagedRemoval, RemovesBeneathTheRootAndTheFoldersItEmpties) {
    const auto game = fresh_dir("remove-beneath");
    write_text(game / "mods/a/b/x.jar", "x");
    write_text(game / "mods/keep.jar", "k");
    write_text(game / "mods/a\\b:c.jar", "odd");
    auto listed = list_files_beneath(game, "mods");
    ASSERT_TRUE(listed) << listed.error().display();
    std::sort(listed->begin(), listed->end());
    EXPECT_EQ(*listed, (std::vector<std::string>{"mods/a/b/x.jar", "mods/a\\b:c.jar", "mods/keep.jar"}));

    EXPECT_EQ(remove_managed_file(game, "mods/a/b/x.jar"), true);
    EXPECT_FALSE(stdfs::exists(game / "mods/a"));
    EXPECT_TRUE(stdfs::exists(game / "mods/keep.jar"));
    EXPECT_EQ(remove_managed_file(game, "mods/a/b/x.jar"), false);
    // A name the managed-path rules refuse goes by the listed path.
    EXPECT_EQ(remove_file_beneath(game, "mods/a\\b:c.jar"), true);
    EXPECT_EQ(remove_file_beneath(game, "gone/none.jar"), false);

    // A link on the way is refused, and what it points to stays.
    const auto outside = fresh_dir("remove-beneath-outside");
    write_text(outside / "x.jar", "outside");
    stdfs::create_directory_symlink(outside, game / "linked");
    auto refused = remove_file_beneath(game, "linked/x.jar");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), LauncherError::Kind::Security);
    auto walked = list_files_beneath(game, "linked");
    ASSERT_FALSE(walked);
    EXPECT_EQ(walked.error().kind(), LauncherError::Kind::Security);
    EXPECT_TRUE(stdfs::exists(outside / "x.jar"));
}

TEST(AtomicWrite, CreatesMissingFoldersWithoutFollowingALink) {
    const auto dir = fresh_dir("make-folder");
    const auto outside = dir / "outside";
    stdfs::create_directories(outside);
    stdfs::create_directories(dir / "game");
    stdfs::create_directory_symlink(outside, dir / "game/config");
    auto refused = fs::make_folder_without_links(dir / "game/config/velmora");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "Filesystem link is not allowed: " + (dir / "game/config/velmora").string());
    EXPECT_FALSE(write_atomic(dir / "game/config/velmora/state.json", "x"));
    EXPECT_TRUE(stdfs::is_empty(outside));

    auto made = fs::make_folder_without_links(dir / "game/other/deep");
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_TRUE(stdfs::is_directory(dir / "game/other/deep"));
    ASSERT_TRUE(write_atomic(dir / "game/more/deep/state.json", "x"));
    EXPECT_EQ(read_text(dir / "game/more/deep/state.json"), "x");
}

// A symbolic link that stands at the target's own name (put there by someone else, before the write or while its
// temporary file is filled) is refused, not replaced: the link stays, what it leads to keeps its bytes, and no
// temporary file is left beside it.
TEST(WriteAtomic, ALinkAtTheTargetsOwnNameIsRefusedAndLeftAsItIs) {
    for (const bool while_written : {false, true})
        for (const bool dangling : {false, true}) {
            SCOPED_TRACE(std::string(while_written ? "put there while written, " : "there before, ") +
                         (dangling ? "dangling" : "to a file"));
            auto dir = fresh_dir("atomic-link-at-name");
            if (!dangling)
                write_text(dir / "elsewhere.json", "the player's own\n");
            auto put_link = [&] { stdfs::create_symlink(dir / "elsewhere.json", dir / "state.json"); };
            if (!while_written)
                put_link();
            auto r = write_through_temp(dir / "state.json", [&](int fd) -> Status {
                if (while_written)
                    put_link();
                return fs::write_all(fd, "x");
            });
            EXPECT_FALSE(r) << "the write went through";
            if (!r) {
                EXPECT_EQ(r.error().kind(), LauncherError::Kind::Security) << r.error().display();
            }
            EXPECT_TRUE(stdfs::is_symlink(dir / "state.json")) << "the link at the target's name was replaced";
            EXPECT_EQ(stdfs::exists(dir / "elsewhere.json"), !dangling);
            if (!dangling) {
                EXPECT_EQ(read_text(dir / "elsewhere.json"), "the player's own\n");
            }
            std::vector<std::string> names;
            for (const auto& entry : stdfs::directory_iterator(dir))
                names.push_back(entry.path().filename().string());
            std::sort(names.begin(), names.end());
            const std::vector<std::string> expected = dangling
                                                          ? std::vector<std::string>{"state.json"}
                                                          : std::vector<std::string>{"elsewhere.json", "state.json"};
            EXPECT_EQ(names, expected);
        }
}
