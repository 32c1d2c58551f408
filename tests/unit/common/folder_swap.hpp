#pragma once

#include <atomic>
#include <cstdint>
#include <fcntl.h>
#include <filesystem>
#include <linux/fs.h>
#include <poll.h>
#include <random>
#include <stdio.h>
#include <stop_token>
#include <string>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <thread>
#include <unistd.h>

#include "core/fs.hpp"

namespace velmora::testing {

// Swaps `folder` with a link to `outside` (placed beside it as "<folder>-link") again and again on its own thread
// until destroyed: for the races of code that checks a path and then acts on it. The code under test calls `step()`
// after each attempt.
//
// The swaps come in bursts of an even count (the folder back in its place after each); between two bursts the folder
// stays in place for a few of the file operations the code under test makes in it, so the next burst meets that code
// anywhere on its way. Every eighth attempt asks for the folder to stay in place until one whole attempt has run, so
// the code under test also gets through whole however slow the machine is.
class FolderSwapper {
public:
    FolderSwapper(const std::filesystem::path& folder, const std::filesystem::path& outside)
        : folder_(folder.string()), link_(folder.string() + "-link"),
          inotify_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)), wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {
        std::filesystem::create_directory_symlink(outside, link_);
        // The watch stays on the folder itself, wherever its name points.
        ::inotify_add_watch(inotify_.get(), folder_.c_str(), IN_ALL_EVENTS | IN_ONLYDIR);
        thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
    }
    ~FolderSwapper() { stop(); }
    // One attempt of the code under test has ended.
    void step() {
        const std::uint64_t ended = ++steps_;
        if (ended % 8 == 0)
            quiet_from_ = ended;
        wake();
    }
    // Stops swapping and leaves the folder in its place.
    void stop() {
        if (!thread_.joinable())
            return;
        thread_.request_stop();
        wake();
        thread_.join();
        if (std::filesystem::is_symlink(folder_))
            ::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE);
    }
    std::uint64_t swaps() const { return swaps_.load(); }

private:
    void run(const std::stop_token& stop) {
        std::minstd_rand random(std::random_device{}());
        while (!stop.stop_requested()) {
            const int burst = 2 * std::uniform_int_distribution<int>(1, 32)(random);
            for (int done = 0; done < burst && !stop.stop_requested();)
                if (::renameat2(AT_FDCWD, folder_.c_str(), AT_FDCWD, link_.c_str(), RENAME_EXCHANGE) == 0) {
                    ++swaps_;
                    ++done;
                }
            (void)take_events(); // the swaps' own
            const std::uint64_t operations = std::uniform_int_distribution<std::uint64_t>(1, 16)(random);
            std::uint64_t seen = 0;
            wait(stop, [&] {
                seen += take_events();
                return seen >= operations || quiet_from_.load() != 0;
            });
            if (const std::uint64_t from = quiet_from_.exchange(0); from != 0)
                // The attempt under way when it was asked for may have begun during the swaps: the next one is whole.
                wait(stop, [&] { return steps_.load() >= from + 2; });
        }
    }
    // Sleeps on the file events, the steps and the stop until `done` holds or the stop is asked for.
    template <typename Done> void wait(const std::stop_token& stop, Done done) {
        while (!stop.stop_requested() && !done()) {
            pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            ::poll(fds, 2, -1);
            std::uint64_t count = 0;
            (void)!::read(wake_.get(), &count, sizeof count);
        }
    }
    std::uint64_t take_events() {
        alignas(inotify_event) char buffer[4096];
        std::uint64_t count = 0;
        for (ssize_t n; (n = ::read(inotify_.get(), buffer, sizeof buffer)) > 0;)
            for (ssize_t at = 0; at < n; ++count)
                at += static_cast<ssize_t>(sizeof(inotify_event) + reinterpret_cast<inotify_event*>(buffer + at)->len);
        return count;
    }
    void wake() {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }

    std::string folder_;
    std::string link_;
    fs::UniqueFd inotify_;
    fs::UniqueFd wake_;
    std::atomic<std::uint64_t> swaps_{0};
    std::atomic<std::uint64_t> steps_{0};
    std::atomic<std::uint64_t> quiet_from_{0};
    std::jthread thread_;
};

} // namespace velmora::testing
