#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "core/stop.hpp"
#include "platform/process.hpp"

namespace velmora::platform {

// Owns background threads: each job runs on a thread of its own with a stop token; finished threads are joined as
// new jobs start and in join_for(); the destructor asks every job to stop and joins them all. A job that cannot be
// interrupted (a getaddrinfo) keeps its owner waiting until it returns, so such a job keeps only data of its own.
class ThreadOwner {
public:
    using Job = std::move_only_function<void(std::stop_token)>;

    ThreadOwner() = default;
    ThreadOwner(const ThreadOwner&) = delete;
    ThreadOwner& operator=(const ThreadOwner&) = delete;
    ~ThreadOwner();

    // Thread-safe.
    void start(Job job);
    // Asks every job to stop and joins those that end before `bound` passes. True when none is left.
    bool join_for(std::chrono::steady_clock::duration bound);
    // Jobs not yet finished.
    std::size_t running() const;
    // Threads not yet joined, finished or not.
    std::size_t held() const;

private:
    struct Worker {
        std::jthread thread;
        bool finished = false;
    };
    void take_finished_locked(std::list<Worker>& out);

    mutable std::mutex mutex_;
    std::condition_variable finished_cv_;
    std::list<Worker> workers_;
};

// The stop of a job that waits in poll(), raised once its thread's `stop` is requested.
class StopFd {
public:
    explicit StopFd(std::stop_token stop);
    int fd() const { return source_.fd(); } // readable once raised
    Stop stop() const { return Stop(&source_); }

private:
    struct Raise {
        StopSource* source;
        void operator()() const { source->raise(); }
    };
    StopSource source_;
    std::optional<std::stop_callback<Raise>> on_stop_;
};

// How long the exit path waits for the background threads.
inline constexpr std::chrono::seconds kBackgroundExitBound{1};

// The process's owner of the short background threads below the task runner: the status ping's name lookups and
// the reaping of xdg-open. It is never destroyed: the hosts' exit path joins it with finish_background_threads(),
// and a lookup still inside getaddrinfo past the bound ends with the process (it touches only its own data).
ThreadOwner& background_threads();
// Stops and joins the background threads, waiting at most `bound`; true when all were joined.
bool finish_background_threads(std::chrono::steady_clock::duration bound = kBackgroundExitBound);

} // namespace velmora::platform
