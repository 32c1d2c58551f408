#include "launch/game_process.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <fmt/format.h>
#include <limits>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/log.hpp"
#include "core/text.hpp"
#include "launch/game_run.hpp"
#include "launch/output_lines.hpp"
#include "playtime/playtime.hpp"

namespace velmora::launch {

namespace {

constexpr std::string_view kTarget = "velmora_lib::launch::process";
constexpr std::size_t kReadBuffer = 65536;

enum class Woken { Readable, Wake, Drain };

// Waits until `stream` has something to read, `leave` is raised (first), or `drain` is.
Woken wait_for_output(int stream, const Stop& leave, const Stop& drain) {
    std::array<pollfd, 1 + 2 * Stop::kMostSources> fds{};
    nfds_t n = 0;
    fds[n++] = {stream, POLLIN, 0};
    for (int fd : leave.fds())
        if (fd >= 0)
            fds[n++] = {fd, POLLIN, 0};
    const nfds_t drain_from = n;
    for (int fd : drain.fds())
        if (fd >= 0)
            fds[n++] = {fd, POLLIN, 0};
    auto any_ready = [&](nfds_t from, nfds_t to) {
        return std::any_of(fds.begin() + from, fds.begin() + to, [](const pollfd& fd) { return fd.revents != 0; });
    };
    for (;;) {
        int ready = ::poll(fds.data(), n, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return Woken::Readable; // let the read report it
        if (any_ready(1, drain_from))
            return Woken::Wake;
        return any_ready(drain_from, n) ? Woken::Drain : Woken::Readable;
    }
}

// The lock file's text: "<pid> <start time>" of the last started game.
void record_game(int lock_fd, pid_t pid) {
    auto started = platform::process_start_time(pid);
    auto text = started ? fmt::format("{} {}\n", pid, *started) : std::string();
    bool written = ::ftruncate(lock_fd, 0) == 0;
    written = written && ::pwrite(lock_fd, text.data(), text.size(), 0) == static_cast<ssize_t>(text.size());
    if (!written) {
        int error = errno;
        log::warn(kTarget, "the started game could not be recorded beside the game folder's lock",
                  {{"error", LauncherError::io(error).message()}});
    }
}

bool recorded_game_runs(int lock_fd) {
    char buf[64];
    ssize_t n = ::pread(lock_fd, buf, sizeof buf - 1, 0);
    if (n <= 0)
        return false;
    std::string_view text(buf, static_cast<std::size_t>(n));
    long long pid = 0;
    std::uint64_t started = 0;
    auto [after_pid, pid_error] = std::from_chars(text.data(), text.data() + text.size(), pid);
    if (pid_error != std::errc() || after_pid == text.data() + text.size() || *after_pid != ' ')
        return false;
    auto [after_start, start_error] = std::from_chars(after_pid + 1, text.data() + text.size(), started);
    if (start_error != std::errc() || pid <= 0 || pid > std::numeric_limits<pid_t>::max())
        return false;
    // The same pid with another start time is a later process that reused it.
    return platform::process_start_time(static_cast<pid_t>(pid)) == started;
}

bool stop_requested(state::GameSlotCell& cell) {
    std::lock_guard lock(cell.mutex);
    return cell.slot.state == state::GameSlot::State::StopRequested;
}

} // namespace

void ExitGate::open() {
    std::lock_guard lock(mutex_);
    opened_ = true;
    changed_.notify_all();
}

void ExitGate::leave() {
    std::lock_guard lock(mutex_);
    leaving_ = true;
    changed_.notify_all();
}

bool ExitGate::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return opened_ || leaving_; });
    return !leaving_;
}

StartedGame& StartedGame::operator=(StartedGame&& other) noexcept {
    if (this != &other) {
        if (gate_)
            gate_->open();
        pid_ = other.pid_;
        gate_ = std::move(other.gate_);
    }
    return *this;
}

StartedGame::~StartedGame() {
    if (gate_)
        gate_->open();
}

bool emit_game_log(state::EventSink& events, std::string line) {
    return events.emit_owned(kGameLogEvent, json::Value(std::move(line)));
}

void OutputDrain::report() {
    std::lock_guard lock(mutex_);
    --pending_;
    changed_.notify_all();
}

void OutputDrain::wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return pending_ <= 0; });
}

void pump_game_output(platform::UniqueFd stream, std::shared_ptr<state::EventSink> events, const Stop& leave,
                      std::shared_ptr<OutputDrain> drain) {
    OutputLines lines;
    char buf[kReadBuffer];
    auto send = [&](std::string_view line) {
        (void)emit_game_log(*events, text::is_valid_utf8(line) ? std::string(line) : text::utf8_lossy(line));
    };
    // Reports once: when what the stream held at the request is read, or when the pump ends.
    struct Report {
        std::shared_ptr<OutputDrain> drain;
        void now() {
            if (auto d = std::exchange(drain, nullptr))
                d->report();
        }
        ~Report() { now(); }
    } report{std::move(drain)};
    bool draining = false;
    std::size_t owed = 0; // while draining: the bytes still to read
    for (;;) {
        if (draining && owed == 0) {
            // The game has ended: a last line without its line feed goes out before the exit too, even while a
            // child it left behind keeps the pipe open.
            lines.finish(send);
            report.now();
            draining = false;
        }
        if (!draining) {
            Woken woken = wait_for_output(stream.get(), leave, report.drain ? report.drain->requested() : Stop());
            if (woken == Woken::Wake)
                return; // the run ends: what is left unread stays so
            if (woken == Woken::Drain) {
                int pending = 0;
                if (::ioctl(stream.get(), FIONREAD, &pending) != 0 || pending < 0)
                    pending = 0;
                owed = static_cast<std::size_t>(pending);
                draining = true;
                continue;
            }
        }
        ssize_t n = ::read(stream.get(), buf, draining ? std::min(sizeof buf, owed) : sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return; // a read failure ends the pump; a partial line is not a line
        if (n == 0)
            break;
        if (draining)
            owed -= static_cast<std::size_t>(n);
        lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), send);
    }
    lines.finish(send);
}

void request_game_stop(state::GameSlotCell& cell) {
    std::lock_guard lock(cell.mutex);
    if (cell.slot.state != state::GameSlot::State::Running || !cell.slot.stop)
        return;
    auto stop = std::move(cell.slot.stop);
    cell.slot.stop.reset();
    cell.slot.state = state::GameSlot::State::StopRequested;
    stop->raise();
}

Result<StartedGame> spawn_game(const SpawnContext& context, std::uint64_t generation, LaunchCommand command,
                               const std::vector<std::string>& required_resourcepacks,
                               const LinkCheck& ensure_no_filesystem_links) {
    // The last game's threads (that game has ended) are joined on the way out, after both locks.
    std::unique_ptr<state::GameThreads> previous;
    auto account = context.account.lock();
    if (account->sign_in_generation != generation)
        return fail(LauncherError::auth("The account changed. Retry with the current account."));
    if (!required_resourcepacks.empty())
        VELMORA_TRY_VOID(
            enable_required_resourcepacks(context.paths.game_data, required_resourcepacks, ensure_no_filesystem_links));

    platform::ProcessSpec spec;
    spec.program = command.program;
    spec.args = std::move(command.args);
    spec.working_directory = command.working_directory;
    spec.stdout_mode = platform::ChildOutput::Pipe;
    spec.stderr_mode = platform::ChildOutput::Pipe;
    // Its own session: the game outlives the launcher and its terminal.
    spec.grouping = platform::ChildGrouping::Session;
    auto child = platform::spawn_process(spec);
    if (!child)
        return fail(LauncherError::launch(
            fmt::format("Could not start Minecraft ({}): {}", command.program.string(), child.error().message())));
    // From now on the record says a game runs here, for as long as this process lives (not what it leaves behind).
    if (context.game_lock && *context.game_lock) {
        record_game((*context.game_lock)->fd(), child->pid());
        context.game_lock->reset();
    }

    auto stop = state::game_signal();
    auto gate = std::make_shared<ExitGate>();
    const pid_t pid = child->pid();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    auto run = std::make_unique<GameRun>(GameWatch{std::move(*child), stop, &context.game, context.events,
                                                   context.paths.shared_data, context.clock,
                                                   std::chrono::steady_clock::now(), nullptr},
                                         std::move(out), std::move(err), gate);
    {
        std::lock_guard slot_lock(context.game.mutex);
        context.game.slot = state::GameSlot{state::GameSlot::State::Running, stop};
        previous = std::exchange(context.game.run, std::move(run));
    }
    return StartedGame(pid, std::move(gate));
}

namespace {

// What stands at the lock file's name when it is not the launcher's own file; none when it is.
std::optional<std::string_view> foreign_entry_kind(const struct stat& st) {
    switch (st.st_mode & S_IFMT) {
    case S_IFREG:
        return st.st_nlink == 1 ? std::nullopt : std::optional<std::string_view>("a link to another file");
    case S_IFIFO:
        return "a FIFO";
    case S_IFDIR:
        return "a folder";
    case S_IFCHR:
    case S_IFBLK:
        return "a device";
    case S_IFLNK:
        return "a symbolic link";
    case S_IFSOCK:
        return "a socket";
    default:
        return "not a regular file";
    }
}

} // namespace

Result<std::optional<platform::FolderLock>> take_game_lock(const std::filesystem::path& game_data,
                                                           platform::LockCall lock_call) {
    std::error_code ignored; // the launcher made the folder at start-up; the open below reports what is wrong
    std::filesystem::create_directories(game_data, ignored);
    const auto file = game_data / kGameLockFile;
    auto refused = [&](std::string_view kind) {
        return fail(LauncherError::io_message(fmt::format(
            "the game folder's lock file {} is not the launcher's own ({}); remove it", file.string(), kind)));
    };
    // Looked at before it is opened: a device or a FIFO is never opened, a folder or a link is named as what it is.
    struct stat st {};
    if (::lstat(file.c_str(), &st) == 0)
        if (auto kind = foreign_entry_kind(st))
            return refused(*kind);
    VELMORA_TRY(auto lock, platform::FolderLock::try_take(file, lock_call));
    if (!lock)
        return lock; // another launcher is starting a game here
    // The game's record is written through this descriptor: never into a file that has other names too (checked
    // again on what was opened, which may have been put there since).
    if (::fstat(lock->fd(), &st) != 0)
        return fail(LauncherError::io(errno).about("file " + file.string()));
    if (auto kind = foreign_entry_kind(st))
        return refused(*kind);
    if (!lock->locked())
        log::warn(kTarget, "the file system does not support locks; going on without the game folder's lock",
                  {{"file", file.string()}});
    if (recorded_game_runs(lock->fd()))
        return std::optional<platform::FolderLock>();
    return lock;
}

void start_exit_watcher(StartedGame game) {
    if (auto gate = std::move(game.gate_))
        gate->open();
}

std::optional<std::int32_t> watch_game_exit(GameWatch watch) {
    std::int32_t code = -1;
    auto waited = watch.child.wait_until(Stop(watch.stop.get()));
    if (!waited) {
        code = -1;
    } else if (*waited) {
        code = (*waited)->code();
    } else if (!stop_requested(*watch.slot)) {
        return std::nullopt; // the launcher is leaving; the game outlives it
    } else {
        // Stopped from the launcher: kill the game's whole session group and wait for it to be gone.
        watch.child.kill();
        (void)watch.child.wait();
        code = 0;
    }
    {
        std::lock_guard lock(watch.slot->mutex);
        watch.slot->slot = state::GameSlot{};
    }
    log::info(kTarget, "minecraft exited", {{"code", code}});
    // What the game printed before it ended goes out before its exit.
    if (watch.drain) {
        watch.drain->request();
        watch.drain->wait();
    }

    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - watch.started);
    auto seconds = static_cast<std::uint64_t>(std::max<std::int64_t>(0, elapsed.count()));
    if (auto added = playtime::add_session_playtime(watch.shared_data, seconds, watch.clock); !added) {
        auto text = added.error().display();
        log::warn(kTarget, "the session could not be added to the playtime", {{"error", text}});
    }
    (void)watch.events->emit(kGameExitEvent, json::Value(code));
    return code;
}

} // namespace velmora::launch
