#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/fs.hpp"
#include "core/stop.hpp"

namespace velmora::platform {

using fs::UniqueFd;

enum class ChildOutput { Null, Pipe, Inherit };

enum class ChildGrouping {
    // setsid: own session and process group, no controlling terminal; survives the launcher (the game).
    Session,
    // Own process group inside our session, so a kill reaches everything it started (the Java probes).
    ProcessGroup,
};

struct ProcessSpec {
    // Run as given (no PATH search); argv[0] is the program's text.
    std::filesystem::path program;
    std::vector<std::string> args;
    std::optional<std::filesystem::path> working_directory;
    ChildOutput stdout_mode = ChildOutput::Pipe;
    ChildOutput stderr_mode = ChildOutput::Pipe;
    ChildGrouping grouping = ChildGrouping::ProcessGroup;
    // A descriptor of ours the child gets as its descriptor 3 (a lock it keeps for its life); -1: none.
    int inherit_fd = -1;
};

// How a child ended. Exit codes are 0..255 on Linux; a death by signal N is reported as code 128 + N (the shell's
// convention), so -1 stays free for "waiting failed".
struct ExitStatus {
    enum class Kind { Exited, Signaled };
    Kind kind = Kind::Exited;
    int value = 0; // exit status, or the signal number

    static ExitStatus from_wait_status(int status);
    std::int32_t code() const { return kind == Kind::Exited ? value : 128 + value; }
    friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// A started child. Dropping it neither kills nor waits for the process (the game outlives the launcher); an unreaped
// child stays a zombie until the launcher ends, so every user waits.
class Child {
public:
    Child() = default;
    ~Child() = default;
    Child(Child&& other) noexcept { *this = std::move(other); }
    Child& operator=(Child&& other) noexcept {
        pid_ = std::exchange(other.pid_, -1);
        reaped_ = std::exchange(other.reaped_, true);
        pidfd_ = std::move(other.pidfd_);
        stdout_ = std::move(other.stdout_);
        stderr_ = std::move(other.stderr_);
        return *this;
    }

    pid_t pid() const { return pid_; }
    bool reaped() const { return reaped_; }
    UniqueFd take_stdout() { return std::move(stdout_); }
    UniqueFd take_stderr() { return std::move(stderr_); }

    // Blocks until the child ends, then reaps it (waitpid on this pid only). Io on failure.
    Result<ExitStatus> wait();
    // Waits until the child ends (reaped, status returned), `stop` is raised, or the deadline passes (both: nullopt,
    // child left running). When the exit and the stop come together, the exit wins.
    Result<std::optional<ExitStatus>> wait_until(const Stop& stop,
                                                 std::optional<std::chrono::steady_clock::time_point> deadline = {});
    // SIGKILL to the child's process group (its own group or session). Nothing once it has been reaped, so a
    // recycled pid is never hit.
    void kill();

private:
    friend Result<Child> spawn_process(const ProcessSpec& spec);
    friend struct CaptureRun;
    Result<std::optional<ExitStatus>> reap(bool block);

    pid_t pid_ = -1;
    bool reaped_ = true;
    UniqueFd pidfd_; // pidfd_open when the kernel has it; else waits poll with a short tick
    UniqueFd stdout_;
    UniqueFd stderr_;
};

// posix_spawn with stdin from /dev/null, the requested stdout/stderr (pipes are O_CLOEXEC on our side), every other
// descriptor closed in the child but `inherit_fd`, default signal dispositions and an empty signal mask. Failure: Io
// with the system's text (ENOENT, EACCES, ENOEXEC, ...).
Result<Child> spawn_process(const ProcessSpec& spec);

struct CapturedOutput {
    std::optional<ExitStatus> status; // nullopt when the time limit or the stop ended the run
    std::string stdout_text;
    std::string stderr_text;
    bool stopped = false; // `stop` ended the run
    bool timed_out() const { return !status.has_value() && !stopped; }
};

// Runs a short-lived helper (a Java probe) in its own process group and collects both outputs. The run ends when the
// helper itself has exited and what it wrote is read, even while something it left behind still holds its outputs.
// When the time limit passes or `stop` is raised (its descriptors wake the wait), the whole group is killed
// and reaped. Of each output only the
// first `keep_bytes` are kept; the rest is read and dropped, so a helper that writes without end costs time (up to
// the limit), not memory.
Result<CapturedOutput> run_and_capture(ProcessSpec spec, std::chrono::milliseconds limit,
                                       std::size_t keep_bytes = SIZE_MAX, const Stop& stop = {});

// When the process `pid` started (clock ticks since boot): with the pid, it names one process for good, since a pid
// is reused only by a process started later. nullopt when no such process runs (an ended one waiting to be reaped
// counts as gone; one whose first thread has ended while others run on still runs).
std::optional<std::uint64_t> process_start_time(pid_t pid);

} // namespace velmora::platform
