#include "common/file_events.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/fs.hpp"

namespace velmora::testing {

namespace {

constexpr std::uint32_t kChanges =
    IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE | IN_ATTRIB | IN_DELETE_SELF;

// Watches the folder that holds `path`, or the nearest existing folder on its way; the watch moves down as folders
// appear (adding one again is harmless).
void watch_nearest(int inotify, const std::filesystem::path& path) {
    for (auto folder = path.parent_path(); !folder.empty(); folder = folder.parent_path()) {
        if (::inotify_add_watch(inotify, folder.c_str(), kChanges | IN_ONLYDIR) >= 0)
            return;
        if (folder == folder.root_path())
            return;
    }
}

void drain(int inotify) {
    alignas(inotify_event) char buffer[4096];
    while (::read(inotify, buffer, sizeof buffer) > 0) {
    }
}

} // namespace

WaitEnd wait_for_file_change(const std::filesystem::path& path, const std::function<bool()>& ready,
                             std::chrono::milliseconds bound, int also) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + bound;
    fs::UniqueFd inotify(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify)
        return ready() ? WaitEnd::ready : WaitEnd::timed_out;
    const auto absolute = std::filesystem::absolute(path);
    while (true) {
        // Watched before the look: a change between the two still wakes the poll below.
        watch_nearest(inotify.get(), absolute);
        if (ready())
            return WaitEnd::ready;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return WaitEnd::timed_out;
        pollfd fds[2] = {{inotify.get(), POLLIN, 0}, {also, POLLIN, 0}};
        const int polled = ::poll(fds, also >= 0 ? 2 : 1, static_cast<int>(left.count()));
        if (polled < 0 && errno != EINTR)
            return ready() ? WaitEnd::ready : WaitEnd::timed_out;
        if (also >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR)))
            return ready() ? WaitEnd::ready : WaitEnd::other;
        drain(inotify.get());
    }
}

int open_pidfd(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

} // namespace velmora::testing
