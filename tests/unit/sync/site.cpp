/*
 * A loopback HTTP server for tests that answers every GET from an in-memory map of path to bytes
 * and logs each requested path, found or not. The constructor registers one catch-all handler,
 * binds a port the OS picks and listens on a background thread; the destructor stops the server
 * and then joins that thread. One mutex guards the file map, the per-path hooks and the request
 * log, which the server thread and the test thread both touch.
 */
#include "site.hpp"

#include "common/http_listen.hpp"

#include <chrono>

namespace velmora::sync::testing {

FileSite::FileSite() {
    server_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
        // The hook is copied under the lock and run outside it, so it may itself call put, remove
        // or on_request without deadlocking on the mutex.
        std::function<void()> action;
        {
            std::lock_guard lock(mutex_);
            if (auto it = actions_.find(req.path); it != actions_.end())
                action = it->second;
        }
        if (action)
            action();
        std::lock_guard lock(mutex_);
        requests_.push_back(req.path);
        auto it = files_.find(req.path);
        if (it == files_.end()) {
            res.status = 404;
            res.set_content("missing", "text/plain");
            return;
        }
        res.status = 200;
        res.set_content(it->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = velmora::testing::listen_in_background(server_);
}

FileSite::~FileSite() {
    server_.stop();
    thread_.join();
}

void FileSite::put(const std::string& path, std::string content) {
    std::lock_guard lock(mutex_);
    files_[path] = std::move(content);
}

void FileSite::on_request(const std::string& path, std::function<void()> action) {
    std::lock_guard lock(mutex_);
    actions_[path] = std::move(action);
}

void FileSite::remove(const std::string& path) {
    std::lock_guard lock(mutex_);
    files_.erase(path);
}

std::string FileSite::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

std::string FileSite::url(const std::string& path) const {
    return origin() + path;
}

std::vector<std::string> FileSite::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t FileSite::count(const std::string& path) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    for (const auto& r : requests_)
        n += r == path ? 1 : 0;
    return n;
}

void FileSite::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

} // namespace velmora::sync::testing
