#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <sys/types.h>

// Waits on what the file system reports (inotify) instead of looking again on a clock.
namespace velmora::testing {

enum class WaitEnd {
    ready,     // `ready` held
    other,     // the extra descriptor became readable first (a process's pidfd: it ended)
    timed_out, // the bound passed: the test fails on a hang, it measures nothing
};

// Looks at `ready` once, then again at each change inside the folder that holds `path` (or, while that folder does
// not exist yet, inside the nearest folder on its way that does): created, written, closed after a write, moved in,
// removed. `also` (-1 for none) is a descriptor that ends the wait when it becomes readable, after one last look.
WaitEnd wait_for_file_change(const std::filesystem::path& path, const std::function<bool()>& ready,
                             std::chrono::milliseconds bound, int also = -1);

// A pidfd for the child `pid`, readable once it has ended (closed by its owner); -1 on failure.
int open_pidfd(pid_t pid);

} // namespace velmora::testing
