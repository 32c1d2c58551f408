#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <mutex>
#include <stdio.h>
#include <stop_token>
#include <string>
#include <thread>

namespace velmora::testing {

// Swaps `folder` with a link to `outside` (placed beside it as "<folder>-link") again and again on its own thread
// until destroyed: for the races of code that checks a path and then acts on it. The code under test calls `step()`
// after each attempt.
class FolderSwapper {
public:
    FolderSwapper(const std::filesystem::path& folder, const std::filesystem::path& outside)
        : folder_(folder.string()), link_(folder.string() + "-link") {
        std::filesystem::create_directory_symlink(outside, link_);
        thread_ = std::jthread([this](std::stop_token stop) {
            while (!stop.stop_requested())
                if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0 &&
                    ++swaps_ % 32 == 0) {
                    // Now and then the folder stays in its place (an even count of swaps) until one whole attempt
                    // has run meanwhile (the one under way may have begun during the swaps), so that the code under
                    // test also gets through whole however slow the machine is.
                    std::unique_lock lock(mutex_);
                    const std::uint64_t seen = steps_;
                    stepped_.wait(lock, stop, [&] { return steps_ >= seen + 2; });
                }
        });
    }
    ~FolderSwapper() { stop(); }
    // One attempt of the code under test has ended.
    void step() {
        {
            std::lock_guard lock(mutex_);
            ++steps_;
        }
        stepped_.notify_all();
    }
    // Stops swapping and leaves the folder in its place.
    void stop() {
        if (!thread_.joinable())
            return;
        thread_.request_stop();
        thread_.join();
        if (std::filesystem::is_symlink(folder_))
            ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
    }
    std::uint64_t swaps() const { return swaps_.load(); }

private:
    std::string folder_;
    std::string link_;
    std::atomic<std::uint64_t> swaps_{0};
    std::mutex mutex_;
    std::condition_variable_any stepped_;
    std::uint64_t steps_ = 0;
    std::jthread thread_;
};

} // namespace velmora::testing
