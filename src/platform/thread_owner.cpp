#include "platform/thread_owner.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <unistd.h>

namespace velmora::platform {

ThreadOwner::~ThreadOwner() {
    std::list<Worker> all;
    {
        std::lock_guard lock(mutex_);
        for (auto& worker : workers_)
            worker.thread.request_stop();
        all.splice(all.end(), workers_);
    }
    // Each jthread joins as the list goes; a job finishing meanwhile still marks its own node, under our mutex.
}

void ThreadOwner::take_finished_locked(std::list<Worker>& out) {
    for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->finished)
            out.splice(out.end(), workers_, it);
        it = next;
    }
}

void ThreadOwner::start(Job job) {
    std::list<Worker> done;
    {
        std::lock_guard lock(mutex_);
        take_finished_locked(done);
        workers_.emplace_back();
        auto self = std::prev(workers_.end());
        // The thread is stored under the lock, before the job can mark itself finished.
        self->thread = std::jthread([this, self, job = std::move(job)](std::stop_token stop) mutable {
            job(std::move(stop));
            std::lock_guard lock(mutex_);
            self->finished = true;
            finished_cv_.notify_all();
        });
    }
    // Finished threads have left their jobs: joining them (as `done` goes) only collects them.
}

bool ThreadOwner::join_for(std::chrono::steady_clock::duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::list<Worker> done;
    bool all_joined = false;
    {
        std::unique_lock lock(mutex_);
        for (auto& worker : workers_)
            worker.thread.request_stop();
        finished_cv_.wait_until(lock, deadline, [&] { return std::ranges::all_of(workers_, &Worker::finished); });
        take_finished_locked(done);
        all_joined = workers_.empty();
    }
    return all_joined;
}

std::size_t ThreadOwner::running() const {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::ranges::count(workers_, false, &Worker::finished));
}

std::size_t ThreadOwner::held() const {
    std::lock_guard lock(mutex_);
    return workers_.size();
}

StopFd::StopFd(std::stop_token stop) : source_(LauncherError::cancelled()) {
    if (source_.fd() < 0)
        std::abort();
    on_stop_.emplace(std::move(stop), Raise{&source_});
}

ThreadOwner& background_threads() {
    // Never destroyed: a thread past the exit bound may still report to it while the process ends. A process that
    // ends through exit() joins it there; the hosts end with _Exit and join it on their exit path.
    static ThreadOwner* const owner = [] {
        std::atexit([] { (void)finish_background_threads(); });
        return new ThreadOwner;
    }();
    return *owner;
}

bool finish_background_threads(std::chrono::steady_clock::duration bound) {
    return background_threads().join_for(bound);
}

} // namespace velmora::platform
