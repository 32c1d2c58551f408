#pragma once

#include <condition_variable>
#include <httplib.h>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace velmora::testing {

// Runs the accept loop of `server`, bound already, on a thread of its own, and gives that thread once the loop runs:
// a stop() before then would be ignored and leave the loop running for good. Told by the server itself, which makes
// its task queue right after it has marked itself running.
inline std::thread listen_in_background(httplib::Server& server) {
    struct Started {
        std::mutex mutex;
        std::condition_variable cv;
        bool started = false;
    };
    auto started = std::make_shared<Started>();
    server.new_task_queue = [started, make = server.new_task_queue] {
        {
            std::lock_guard lock(started->mutex);
            started->started = true;
        }
        started->cv.notify_all();
        return make();
    };
    std::thread thread([&server] { server.listen_after_bind(); });
    {
        std::unique_lock lock(started->mutex);
        started->cv.wait(lock, [&] { return started->started; });
    }
    if (!server.is_running())
        throw std::logic_error("the server made its task queue before it ran");
    return thread;
}

} // namespace velmora::testing
