#include "launch/game_process.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <poll.h>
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

// Waits until `stream` has something to read (true) or `wake_fd` becomes readable (false).
bool readable_before_wake(int stream, int wake_fd) {
    for (;;) {
        pollfd fds[2] = {{stream, POLLIN, 0}, {wake_fd, POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            return true; // let the read report it
        return fds[1].revents == 0;
    }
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

void pump_game_output(platform::UniqueFd stream, std::shared_ptr<state::EventSink> events, int wake_fd) {
    OutputLines lines;
    char buf[kReadBuffer];
    auto send = [&](std::string_view line) {
        (void)emit_game_log(*events, text::is_valid_utf8(line) ? std::string(line) : text::utf8_lossy(line));
    };
    for (;;) {
        if (wake_fd >= 0 && !readable_before_wake(stream.get(), wake_fd))
            return; // the run ends: what is left unread stays so
        ssize_t n = ::read(stream.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return; // a read failure ends the pump; a partial line is not a line
        if (n == 0)
            break;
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
    stop->send();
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
    if (context.game_lock && *context.game_lock)
        spec.inherit_fd = (*context.game_lock)->fd();
    auto child = platform::spawn_process(spec);
    if (!child)
        return fail(LauncherError::launch(
            fmt::format("Could not start Minecraft ({}): {}", command.program.string(), child.error().message())));
    // The game holds the lock now; it goes when the game (and whatever it started) has ended.
    if (context.game_lock)
        context.game_lock->reset();

    auto stop = std::make_shared<state::OneShot>();
    auto gate = std::make_shared<ExitGate>();
    const pid_t pid = child->pid();
    auto out = child->take_stdout();
    auto err = child->take_stderr();
    auto run =
        std::make_unique<GameRun>(GameWatch{std::move(*child), stop, &context.game, context.events,
                                            context.paths.shared_data, context.clock, std::chrono::steady_clock::now()},
                                  std::move(out), std::move(err), gate);
    {
        std::lock_guard slot_lock(context.game.mutex);
        context.game.slot = state::GameSlot{state::GameSlot::State::Running, stop};
        previous = std::exchange(context.game.run, std::move(run));
    }
    return StartedGame(pid, std::move(gate));
}

Result<std::optional<platform::FolderLock>> take_game_lock(const std::filesystem::path& game_data) {
    std::error_code ignored; // the launcher made the folder at start-up; the open below reports what is wrong
    std::filesystem::create_directories(game_data, ignored);
    return platform::FolderLock::try_take(game_data / kGameLockFile);
}

void start_exit_watcher(StartedGame game) {
    if (auto gate = std::move(game.gate_))
        gate->open();
}

std::optional<std::int32_t> watch_game_exit(GameWatch watch) {
    std::int32_t code = -1;
    auto waited = watch.child.wait_until(watch.stop->fd());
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
