#pragma once

#include <functional>
#include <httplib.h>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::sync::testing {

// A plain-HTTP file server on 127.0.0.1 that records every requested path.
class FileSite {
public:
    FileSite();
    ~FileSite();
    FileSite(const FileSite&) = delete;
    FileSite& operator=(const FileSite&) = delete;

    void put(const std::string& path, std::string content);
    void remove(const std::string& path);
    // Runs `action` on the server's thread when `path` is requested, before its answer is sent.
    void on_request(const std::string& path, std::function<void()> action);
    std::string url(const std::string& path) const;
    std::string origin() const;
    std::vector<std::string> requests() const;
    std::size_t count(const std::string& path) const;
    void clear_requests();

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> files_;
    std::map<std::string, std::function<void()>> actions_;
    std::vector<std::string> requests_;
};

} // namespace velmora::sync::testing
