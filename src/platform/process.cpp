#include "platform/process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <string_view>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace velmora::platform {

namespace {

using Clock = std::chrono::steady_clock;

// Without a pidfd the wait polls the wake descriptor with this tick and checks the child in between.
constexpr int kFallbackTickMs = 20;

// Where the child finds ProcessSpec::inherit_fd.
constexpr int kInheritedFd = 3;

int remaining_ms(std::optional<Clock::time_point> deadline) {
    if (!deadline)
        return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

struct SpawnResources {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    bool actions_ok = false;
    bool attr_ok = false;
    ~SpawnResources() {
        if (actions_ok)
            posix_spawn_file_actions_destroy(&actions);
        if (attr_ok)
            posix_spawnattr_destroy(&attr);
    }
};

// Connects child descriptor `target` according to `mode`; on Pipe, `ours` receives the launcher's read end and
// `theirs` keeps the child's write end alive until the spawn is done.
int plan_output(posix_spawn_file_actions_t* actions, int target, ChildOutput mode, UniqueFd& ours, UniqueFd& theirs) {
    switch (mode) {
    case ChildOutput::Inherit:
        return 0;
    case ChildOutput::Null:
        return posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
    case ChildOutput::Pipe: {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return errno;
        ours.reset(fds[0]);
        theirs.reset(fds[1]);
        // dup2 clears close-on-exec on the child's copy only.
        return posix_spawn_file_actions_adddup2(actions, fds[1], target);
    }
    }
    return EINVAL;
}

} // namespace

ExitStatus ExitStatus::from_wait_status(int status) {
    if (WIFSIGNALED(status))
        return {Kind::Signaled, WTERMSIG(status)};
    return {Kind::Exited, WEXITSTATUS(status)};
}

Result<Child> spawn_process(const ProcessSpec& spec) {
    SpawnResources res;
    if (int rc = posix_spawn_file_actions_init(&res.actions); rc != 0)
        return fail(LauncherError::io(rc));
    res.actions_ok = true;
    if (int rc = posix_spawnattr_init(&res.attr); rc != 0)
        return fail(LauncherError::io(rc));
    res.attr_ok = true;

    Child child;
    UniqueFd out_theirs, err_theirs;
    int rc = posix_spawn_file_actions_addopen(&res.actions, 0, "/dev/null", O_RDONLY, 0);
    if (rc == 0)
        rc = plan_output(&res.actions, 1, spec.stdout_mode, child.stdout_, out_theirs);
    if (rc == 0)
        rc = plan_output(&res.actions, 2, spec.stderr_mode, child.stderr_, err_theirs);
    // A copy above the child's low descriptors, so the dup2 below never meets itself or a pipe it needs.
    UniqueFd inherited;
    if (rc == 0 && spec.inherit_fd >= 0) {
        inherited.reset(::fcntl(spec.inherit_fd, F_DUPFD_CLOEXEC, 10));
        rc = inherited ? posix_spawn_file_actions_adddup2(&res.actions, inherited.get(), kInheritedFd) : errno;
    }
    // Nothing else of the launcher (sockets, lock files, other children's pipes) leaks into the child.
    if (rc == 0)
        rc = posix_spawn_file_actions_addclosefrom_np(&res.actions, inherited ? kInheritedFd + 1 : kInheritedFd);
    if (rc == 0 && spec.working_directory)
        rc = posix_spawn_file_actions_addchdir_np(&res.actions, spec.working_directory->c_str());
    if (rc != 0)
        return fail(LauncherError::io(rc));

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    flags |= spec.grouping == ChildGrouping::Session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
    sigset_t empty, all;
    sigemptyset(&empty);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&res.attr, &empty);
    // Ignored signals (SIGPIPE in particular) would otherwise stay ignored in the child.
    posix_spawnattr_setsigdefault(&res.attr, &all);
    if (spec.grouping == ChildGrouping::ProcessGroup)
        posix_spawnattr_setpgroup(&res.attr, 0);
    posix_spawnattr_setflags(&res.attr, flags);

    std::vector<std::string> argv_text;
    argv_text.reserve(spec.args.size() + 1);
    argv_text.push_back(spec.program.string());
    argv_text.insert(argv_text.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    rc = posix_spawn(&pid, spec.program.c_str(), &res.actions, &res.attr, argv.data(), environ);
    if (rc != 0)
        return fail(LauncherError::io(rc));
    child.pid_ = pid;
    child.reaped_ = false;
    // Called through syscall(): glibc 2.36's <sys/pidfd.h> lacks C linkage for C++.
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd >= 0) {
        ::fcntl(pidfd, F_SETFD, FD_CLOEXEC);
        child.pidfd_.reset(pidfd);
    }
    return child;
}

Result<std::optional<ExitStatus>> Child::reap(bool block) {
    if (reaped_)
        return fail(LauncherError::io(ECHILD));
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
        if (r == pid_) {
            reaped_ = true;
            pidfd_.reset();
            return ExitStatus::from_wait_status(status);
        }
        if (r == 0)
            return std::optional<ExitStatus>{};
        if (errno == EINTR)
            continue;
        int e = errno;
        // ECHILD: someone else reaped it (or SIGCHLD is ignored); it is gone either way.
        if (e == ECHILD)
            reaped_ = true;
        return fail(LauncherError::io(e));
    }
}

Result<ExitStatus> Child::wait() {
    VELMORA_TRY(auto status, reap(true));
    return *status;
}

Result<std::optional<ExitStatus>> Child::wait_until(const Stop& stop, std::optional<Clock::time_point> deadline) {
    if (reaped_)
        return fail(LauncherError::io(ECHILD));
    const auto stop_fds = stop.fds();
    for (;;) {
        std::array<pollfd, 1 + Stop::kMostSources> fds{};
        nfds_t n = 0;
        int child_index = -1;
        if (pidfd_) {
            fds[n] = {pidfd_.get(), POLLIN, 0};
            child_index = static_cast<int>(n++);
        }
        const nfds_t wake_from = n;
        for (int fd : stop_fds)
            if (fd >= 0)
                fds[n++] = {fd, POLLIN, 0};
        int timeout = remaining_ms(deadline);
        if (!pidfd_ && (timeout < 0 || timeout > kFallbackTickMs))
            timeout = kFallbackTickMs;
        int r = ::poll(fds.data(), n, timeout);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return fail(LauncherError::io(errno));
        }
        bool child_ready = child_index >= 0 && fds[child_index].revents != 0;
        if (child_ready || !pidfd_) {
            VELMORA_TRY(auto status, reap(child_ready));
            if (status)
                return status;
        }
        for (nfds_t k = wake_from; k < n; ++k)
            if (fds[k].revents != 0)
                return std::optional<ExitStatus>{};
        if (deadline && Clock::now() >= *deadline)
            return std::optional<ExitStatus>{};
    }
}

void Child::kill() {
    if (reaped_ || pid_ <= 0)
        return;
    // The child leads its own group; an unreaped leader keeps the group id from being reused.
    if (::kill(-pid_, SIGKILL) != 0)
        ::kill(pid_, SIGKILL);
}

// run_and_capture watches the child's pidfd beside its pipes.
struct CaptureRun {
    static int exit_fd(const Child& child) { return child.pidfd_ ? child.pidfd_.get() : -1; }
};

namespace {

// Reads once from `pipe` into `sink`, keeping at most `keep_bytes` in all; closes the pipe at its end or on failure.
void read_into(UniqueFd& pipe, std::string& sink, std::size_t keep_bytes) {
    char buf[8192];
    ssize_t got = ::read(pipe.get(), buf, sizeof buf);
    if (got > 0)
        sink.append(buf, std::min(static_cast<std::size_t>(got), keep_bytes - std::min(keep_bytes, sink.size())));
    else if (got == 0 || errno != EINTR)
        pipe.reset();
}

// Reads what the pipes hold now, without waiting for more: once the child has exited, what it wrote is all there,
// and whatever it left running may keep the pipes open for long.
void read_what_is_there(std::array<UniqueFd, 2>& pipes, const std::array<std::string*, 2>& sinks,
                        std::size_t keep_bytes, Clock::time_point deadline) {
    while (Clock::now() < deadline) {
        std::array<pollfd, 2> fds{};
        std::array<int, 2> which{};
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i)
            if (pipes[i]) {
                fds[n] = {pipes[i].get(), POLLIN, 0};
                which[n++] = i;
            }
        if (n == 0)
            return;
        int r = ::poll(fds.data(), n, 0);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return;
        for (nfds_t k = 0; k < n; ++k)
            if (fds[k].revents != 0)
                read_into(pipes[which[k]], *sinks[which[k]], keep_bytes);
    }
}

} // namespace

Result<CapturedOutput> run_and_capture(ProcessSpec spec, std::chrono::milliseconds limit, std::size_t keep_bytes,
                                       const Stop& stop) {
    spec.stdout_mode = ChildOutput::Pipe;
    spec.stderr_mode = ChildOutput::Pipe;
    spec.grouping = ChildGrouping::ProcessGroup;
    const auto deadline = Clock::now() + limit;
    CapturedOutput out;
    if (stop.requested()) {
        out.stopped = true;
        return out;
    }
    VELMORA_TRY(Child child, spawn_process(spec));
    std::array<UniqueFd, 2> pipes{child.take_stdout(), child.take_stderr()};
    std::array<std::string*, 2> sinks{&out.stdout_text, &out.stderr_text};
    const int exit_fd = CaptureRun::exit_fd(child);
    constexpr int kExit = 2;

    constexpr int kStopped = 3;
    const auto stop_fds = stop.fds();

    std::optional<ExitStatus> exited;
    for (;;) {
        if (stop.requested()) {
            out.stopped = true;
            break;
        }
        int timeout = remaining_ms(deadline);
        if (timeout == 0)
            break;
        if (exit_fd < 0)
            timeout = std::min(timeout, kFallbackTickMs);
        std::array<pollfd, 3 + Stop::kMostSources> fds{};
        std::array<int, 3 + Stop::kMostSources> which{};
        nfds_t n = 0;
        for (int i = 0; i < 2; ++i)
            if (pipes[i]) {
                fds[n] = {pipes[i].get(), POLLIN, 0};
                which[n++] = i;
            }
        if (exit_fd >= 0) {
            fds[n] = {exit_fd, POLLIN, 0};
            which[n++] = kExit;
        }
        // A raise wakes the wait; the loop's first check then ends the run.
        for (int fd : stop_fds)
            if (fd >= 0) {
                fds[n] = {fd, POLLIN, 0};
                which[n++] = kStopped;
            }
        int r = ::poll(fds.data(), n, timeout);
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0) {
            int e = errno;
            child.kill();
            (void)child.wait();
            return fail(LauncherError::io(e));
        }
        // Without a pidfd the child is asked on every round.
        bool may_have_exited = exit_fd < 0;
        for (nfds_t k = 0; k < n; ++k) {
            if (fds[k].revents == 0)
                continue;
            if (which[k] == kExit)
                may_have_exited = true;
            else if (which[k] != kStopped)
                read_into(pipes[which[k]], *sinks[which[k]], keep_bytes);
        }
        if (may_have_exited) {
            auto status = child.wait_until({}, Clock::now());
            if (!status) {
                child.kill();
                (void)child.wait();
                return fail(status.error());
            }
            if (*status) {
                exited = **status;
                break;
            }
        }
    }
    if (exited) {
        read_what_is_there(pipes, sinks, keep_bytes, deadline);
        out.status = exited;
        return out;
    }
    child.kill();
    (void)child.wait();
    return out;
}

namespace {

// The state letter and the fields after it of a /proc stat text; none when it cannot be read.
std::optional<std::string_view> stat_fields(std::string_view stat) {
    // The name in parentheses may hold anything, spaces and ')' too: the fields start after its last ')'.
    auto close = stat.rfind(')');
    if (close == std::string_view::npos || close + 2 >= stat.size())
        return std::nullopt;
    return stat.substr(close + 2);
}

std::optional<std::string> read_small(int dir, const char* path) {
    UniqueFd fd(::openat(dir, path, O_RDONLY | O_CLOEXEC));
    if (!fd)
        return std::nullopt;
    char buf[1024];
    ssize_t n;
    do
        n = ::read(fd.get(), buf, sizeof buf - 1);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return std::nullopt;
    return std::string(buf, static_cast<std::size_t>(n));
}

bool ended_state(char state) {
    return state == 'Z' || state == 'X';
}

// A thread group whose first thread has ended shows that thread as a zombie while its other threads run on: it has
// ended only when none of its threads is left running.
bool any_thread_runs(int proc_dir) {
    auto tasks = fs::FolderEntries::open(UniqueFd(::openat(proc_dir, "task", O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
    if (!tasks)
        return false;
    while (auto entry = tasks->next()) {
        if (entry->name.front() < '0' || entry->name.front() > '9')
            continue;
        const std::string stat_path = std::string(entry->name) + "/stat";
        auto text = read_small(tasks->fd(), stat_path.c_str());
        if (!text)
            continue; // that thread has just gone
        auto fields = stat_fields(*text);
        if (fields && !ended_state(fields->front()))
            return true;
    }
    return false;
}

} // namespace

std::optional<std::uint64_t> process_start_time(pid_t pid) {
    if (pid <= 0)
        return std::nullopt;
    UniqueFd proc(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!proc)
        return std::nullopt;
    auto stat = read_small(proc.get(), "stat");
    if (!stat)
        return std::nullopt;
    auto fields = stat_fields(*stat);
    if (!fields)
        return std::nullopt;
    std::string_view rest = *fields;
    if (ended_state(rest.front()) && !any_thread_runs(proc.get()))
        return std::nullopt;
    // The fields after the name: state is the 1st, starttime the 20th.
    for (int field = 1; field < 20; ++field) {
        auto space = rest.find(' ');
        if (space == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(space + 1);
    }
    std::uint64_t start = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), start);
    if (ec != std::errc() || end == rest.data())
        return std::nullopt;
    return start;
}

} // namespace velmora::platform
