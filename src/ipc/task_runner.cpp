#include "ipc/task_runner.hpp"

namespace velmora::ipc {

TaskRunner::~TaskRunner() {
    wait_idle();
}

void TaskRunner::reap_locked(std::vector<std::thread>& out) {
    for (auto it : finished_) {
        out.push_back(std::move(*it));
        threads_.erase(it);
    }
    finished_.clear();
}

void TaskRunner::spawn(std::function<void()> job) {
    std::vector<std::thread> done;
    {
        std::lock_guard lock(mutex_);
        reap_locked(done);
        ++running_;
        threads_.emplace_back();
        auto self = std::prev(threads_.end());
        // The thread object is filled in under the lock, before the task can report itself finished.
        *self = std::thread([this, self, job = std::move(job)] {
            job();
            {
                std::lock_guard lock(mutex_);
                finished_.push_back(self);
                --running_;
            }
            idle_cv_.notify_all();
        });
    }
    // A finished thread has already left its job; joining it only collects it.
    for (auto& t : done)
        t.join();
}

void TaskRunner::wait_idle() {
    std::vector<std::thread> done;
    {
        std::unique_lock lock(mutex_);
        idle_cv_.wait(lock, [&] { return running_ == 0; });
        reap_locked(done);
    }
    for (auto& t : done)
        t.join();
}

std::size_t TaskRunner::running() const {
    std::lock_guard lock(mutex_);
    return running_;
}

} // namespace velmora::ipc
