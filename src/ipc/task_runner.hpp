#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

namespace velmora::ipc {

// Runs each task on a thread of its own and joins every thread: finished ones as new tasks start, the rest in
// wait_idle() and in the destructor. Tasks are plain blocking code.
class TaskRunner {
public:
    TaskRunner() = default;
    TaskRunner(const TaskRunner&) = delete;
    TaskRunner& operator=(const TaskRunner&) = delete;
    ~TaskRunner();

    // Thread-safe; may also be called from a task.
    void spawn(std::function<void()> job);
    // Blocks until no task runs (tasks spawned meanwhile included). Not to be called from a task.
    void wait_idle();
    std::size_t running() const;

private:
    void reap_locked(std::vector<std::thread>& out);

    mutable std::mutex mutex_;
    std::condition_variable idle_cv_;
    std::list<std::thread> threads_;
    std::vector<std::list<std::thread>::iterator> finished_;
    std::size_t running_ = 0;
};

} // namespace velmora::ipc
