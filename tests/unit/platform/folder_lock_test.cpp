#include <gtest/gtest.h>

#include <chrono>
#include <fcntl.h>
#include <functional>
#include <sys/file.h>
#include <utility>

#include "common/test_files.hpp"
#include "platform/folder_lock.hpp"
#include "platform/process.hpp"

using namespace velmora;
using namespace velmora::platform;
using namespace std::chrono_literals;

namespace {

// flock(1) from another process: does it get the lock without waiting?
bool other_process_can_lock(const std::filesystem::path& file) {
    ProcessSpec spec;
    spec.program = "/usr/bin/flock";
    spec.args = {"-n", file.string(), "true"};
    auto run = run_and_capture(spec, 20s);
    EXPECT_TRUE(run && run->status) << (run ? run->stderr_text : run.error().display());
    return run && run->status && run->status->code() == 0;
}

} // namespace

TEST(FolderLock, OneHolderAtATimeUntilItIsDropped) {
    auto file = velmora::testing::fresh_dir("folder-lock") / "velmora.lock";
    {
        auto first = FolderLock::try_take(file);
        ASSERT_TRUE(first && first->has_value()) << (first ? "held elsewhere" : first.error().display());
        // Another open of the file, in this process or another one, is refused at once.
        auto second = FolderLock::try_take(file);
        ASSERT_TRUE(second) << second.error().display();
        EXPECT_FALSE(second->has_value());
        EXPECT_FALSE(other_process_can_lock(file));
        // Moving the lock keeps it held.
        FolderLock moved = std::move(**first);
        EXPECT_FALSE(other_process_can_lock(file));
    }
    EXPECT_TRUE(other_process_can_lock(file));
    auto again = FolderLock::try_take(file);
    ASSERT_TRUE(again && again->has_value());
}

TEST(FolderLock, AFileThatCannotBeCreatedIsAnErrorNamingIt) {
    auto file = velmora::testing::fresh_dir("folder-lock-missing") / "missing" / "velmora.lock";
    auto taken = FolderLock::try_take(file);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().display(),
              "io: cannot open the lock file " + file.string() + ": No such file or directory (os error 2)");
}

namespace {

template <int Error> int lock_refused(int, int) {
    errno = Error;
    return -1;
}

} // namespace

TEST(FolderLock, AFileSystemWithoutLocksGivesTheOpenFileUnlockedAndOtherRefusalsAreErrors) {
    struct Case {
        const char* name;
        LockCall lock_call;
        const char* outcome; // "unlocked", "held elsewhere" or the error's text after the file name
    };
    const Case cases[] = {
        {"ENOLCK", lock_refused<ENOLCK>, "unlocked"},
        {"EOPNOTSUPP", lock_refused<EOPNOTSUPP>, "unlocked"},
        {"EWOULDBLOCK", lock_refused<EWOULDBLOCK>, "held elsewhere"},
        {"EIO", lock_refused<EIO>, ": Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto file = velmora::testing::fresh_dir("folder-lock-refused") / "velmora.lock";
        auto taken = FolderLock::try_take(file, c.lock_call);
        if (std::string_view(c.outcome) == "unlocked") {
            ASSERT_TRUE(taken && taken->has_value());
            EXPECT_FALSE((*taken)->locked());
            EXPECT_GE((*taken)->fd(), 0);
            EXPECT_TRUE(other_process_can_lock(file)) << "nothing is locked";
        } else if (std::string_view(c.outcome) == "held elsewhere") {
            ASSERT_TRUE(taken);
            EXPECT_FALSE(taken->has_value());
        } else {
            ASSERT_FALSE(taken);
            EXPECT_EQ(taken.error().display(), "io: cannot lock " + file.string() + c.outcome);
        }
    }
    // The real call locks.
    auto file = velmora::testing::fresh_dir("folder-lock-real") / "velmora.lock";
    auto real = FolderLock::try_take(file);
    ASSERT_TRUE(real && real->has_value());
    EXPECT_TRUE((*real)->locked());
}

// The self-update's restart lets go of the data folder's lock for the new copy and, when the restart fails, takes the
// same file again: refused while the other still holds it.
TEST(FolderLock, ALockLetGoOfIsFreeForOthersAndTakenAgainOnceTheyLetGo) {
    auto file = velmora::testing::fresh_dir("folder-lock-let-go") / "velmora.lock";
    auto taken = FolderLock::try_take(file);
    ASSERT_TRUE(taken && taken->has_value());
    FolderLock& lock = **taken;
    lock.let_go();
    {
        auto other = FolderLock::try_take(file);
        ASSERT_TRUE(other && other->has_value()) << "the lock was not let go of";
        auto again = lock.take_again();
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().display(), LauncherError::io(EWOULDBLOCK).display());
    }
    ASSERT_TRUE(lock.take_again());
    EXPECT_FALSE(other_process_can_lock(file));

    // Where nothing was locked, both leave it so.
    auto unlocked = FolderLock::try_take(file.parent_path() / "unlocked.lock", lock_refused<ENOLCK>);
    ASSERT_TRUE(unlocked && unlocked->has_value());
    (*unlocked)->let_go(lock_refused<EIO>);
    EXPECT_TRUE((*unlocked)->take_again(lock_refused<EIO>));
}

// Work in progress and its clean-up: a folder held (by this process or another) is never claimed; once the hold is
// gone it is; a file system without locks claims nothing.
TEST(WorkInProgress, AClaimPassesOverWhatIsHeldAndOverEverythingWithoutLocks) {
    auto dir = velmora::testing::fresh_dir("work-in-progress");
    std::filesystem::create_directories(dir / "java");
    fs::UniqueFd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(parent);
    {
        auto held = hold_folder_in_use(dir / "java");
        ASSERT_TRUE(held) << held.error().display();
        EXPECT_EQ(claim_entry(parent.get(), "java", true).claim, Claim::Busy);
        // Another worker shares the folder.
        auto second = hold_folder_in_use(dir / "java");
        ASSERT_TRUE(second) << second.error().display();
        held->reset();
        EXPECT_EQ(claim_entry(parent.get(), "java", true).claim, Claim::Busy);
    }
    {
        // Held by a claim: a worker waits for the clean-up to let go, and is then the holder.
        auto claimed = claim_entry(parent.get(), "java", true);
        ASSERT_EQ(claimed.claim, Claim::Held);
        EXPECT_EQ(claim_entry(parent.get(), "java", true).claim, Claim::Busy);
    }
    EXPECT_EQ(claim_entry(parent.get(), "java", true).claim, Claim::Held);
    EXPECT_EQ(claim_entry(parent.get(), "java", true, lock_refused<ENOLCK>).claim, Claim::NoLocks);
    EXPECT_EQ(claim_entry(parent.get(), "java", true, lock_refused<EOPNOTSUPP>).claim, Claim::NoLocks);
    EXPECT_EQ(claim_entry(parent.get(), "missing", true).claim, Claim::Busy);
    // A link in the entry's place is not what it leads to.
    std::filesystem::create_directory_symlink(dir / "java", dir / "linked");
    EXPECT_EQ(claim_entry(parent.get(), "linked", true).claim, Claim::Busy);
    auto unlocked = hold_folder_in_use(dir / "java", lock_refused<ENOLCK>);
    EXPECT_TRUE(unlocked) << "a file system without locks does not stop the work";
}

namespace {

// What happens to the entry in the moment between the claim's open and its lock.
std::function<void()> meanwhile;

const char* claim_name(Claim claim) {
    return claim == Claim::Held ? "Held" : claim == Claim::Busy ? "Busy" : "NoLocks";
}

int lock_after_meanwhile(int fd, int operation) {
    if (auto run = std::exchange(meanwhile, {}))
        run();
    return ::flock(fd, operation);
}

} // namespace

// The entry opened is removed, or removed and made again under its name, before the lock lands: the lock holds what
// no name leads to any more, so the claim is not held (a clean-up would otherwise remove what stands there now).
TEST(WorkInProgress, AClaimIsHeldOnlyWhileTheNameStillNamesWhatWasLocked) {
    namespace stdfs = std::filesystem;
    struct Case {
        const char* name;
        bool folder;
        std::function<void(const stdfs::path&)> change;
    };
    const auto make = [](const stdfs::path& at, bool folder) {
        if (folder)
            stdfs::create_directory(at);
        else
            velmora::testing::write_text(at, "x");
    };
    const Case cases[] = {
        {"folder made again", true,
         [&](const stdfs::path& at) {
             stdfs::rename(at, at.string() + ".old");
             make(at, true);
         }},
        {"folder removed", true, [](const stdfs::path& at) { stdfs::remove(at); }},
        {"file made again", false,
         [&](const stdfs::path& at) {
             stdfs::rename(at, at.string() + ".old");
             make(at, false);
         }},
        {"file removed", false, [](const stdfs::path& at) { stdfs::remove(at); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto dir = velmora::testing::fresh_dir("claim-swapped");
        make(dir / "item", c.folder);
        fs::UniqueFd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(parent);
        meanwhile = [&] { c.change(dir / "item"); };
        auto claimed = claim_entry(parent.get(), "item", c.folder, lock_after_meanwhile);
        EXPECT_FALSE(meanwhile) << "the lock was never asked for";
        EXPECT_STREQ(claim_name(claimed.claim), "Busy");
        // What stands at the name now is another entry, free to be claimed on its own.
        if (stdfs::exists(dir / "item")) {
            EXPECT_EQ(claim_entry(parent.get(), "item", c.folder).claim, Claim::Held);
        }
    }
}
