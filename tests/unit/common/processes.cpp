#include "common/processes.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/syscall.h>

#include "common/file_events.hpp"
#include "core/fs.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace velmora::testing {

namespace {
std::string stat_line(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    return line;
}
} // namespace

std::pair<long, long> group_and_session(pid_t pid) {
    std::string line = stat_line(pid);
    if (line.empty())
        return {0, 0};
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    rest >> state >> ppid >> pgrp >> session;
    return {pgrp, session};
}

bool process_gone(pid_t pid) {
    // A pidfd turns readable as the process ends, whoever its parent is; none is left of a process already reaped.
    fs::UniqueFd process(open_pidfd(pid));
    if (!process)
        return errno == ESRCH;
    pollfd ended{process.get(), POLLIN, 0};
    return ::poll(&ended, 1, 5000) == 1;
}

std::size_t thread_count() {
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

std::size_t live_thread_count() {
    constexpr unsigned long kExiting = 0x4; // PF_EXITING: set as the thread's exit begins, before its join returns
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(entry.path() / "stat");
        std::string line;
        if (!std::getline(in, line))
            continue; // gone meanwhile
        // After the name: state, ppid, pgrp, session, tty, tpgid, flags.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string field;
        for (int i = 0; i < 6; ++i)
            rest >> field;
        unsigned long flags = 0;
        rest >> flags;
        if (!(flags & kExiting))
            ++count;
    }
    return count;
}

std::size_t baseline_thread_count() {
    std::thread([] {}).join();
    return live_thread_count();
}

bool threads_down_to(std::size_t count) {
    for (int i = 0; i < 500; ++i) {
        if (thread_count() <= count)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool blocked_in_poll(pid_t tid, std::chrono::milliseconds bound) {
    const std::string path = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    const auto end = std::chrono::steady_clock::now() + bound;
    do {
        std::ifstream in(path);
        long call = -1;
        if (in >> call && (call == SYS_poll || call == SYS_ppoll))
            return true;
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

} // namespace velmora::testing
