#pragma once

#include <chrono>
#include <cstddef>
#include <sys/types.h>
#include <utility>

// Looks at other processes through /proc, for the process and game tests.
namespace velmora::testing {

// Fields 5 (process group) and 6 (session) of /proc/<pid>/stat; {0, 0} when the process is gone.
std::pair<long, long> group_and_session(pid_t pid);
// Waits up to five seconds for the process to be gone, or a zombie waiting for a parent that is not us.
bool process_gone(pid_t pid);

// Threads of this process (the entries of /proc/self/task).
std::size_t thread_count();
// Threads of this process that have not begun to exit, counted right away. A joined thread may stay listed a moment
// after its join returns, but it is already exiting then; a thread that still runs (one left detached) is counted.
std::size_t live_thread_count();
// The live threads once the runtime's own helpers run: ThreadSanitizer starts a background thread with the process's
// first thread, so one thread is started and joined first. Take the figure a test compares with from here.
std::size_t baseline_thread_count();
// Waits up to five seconds for this process to be down to `count` threads: a joined thread leaves the list a moment
// after its join returns, a thread still running never does.
bool threads_down_to(std::size_t count);
// Waits until the thread `tid` of this process is blocked in poll() (its wait has begun and needs a wake to end
// early), or `bound` has passed. Nothing announces that a thread went to sleep, so its state is looked at again
// after each yield; the bound only ends a hang.
bool blocked_in_poll(pid_t tid, std::chrono::milliseconds bound);

} // namespace velmora::testing
