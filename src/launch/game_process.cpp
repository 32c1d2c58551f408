#include "launch/game_process.hpp"

#include <algorithm>
#include <cerrno>
#include <fmt/format.h>
#include <thread>
#include <unistd.h>

#include "config/log.hpp"
#include "core/text.hpp"
#include "launch/output_lines.hpp"
#include "playtime/playtime.hpp"

namespace velmora::launch {

namespace {

constexpr std::string_view kTarget = "velmora_lib::launch::process";
constexpr std::size_t kReadBuffer = 65536;

void start_pump(platform::UniqueFd stream, std::shared_ptr<state::EventSink> events) {
    std::thread(pump_game_output, std::move(stream), std::move(events)).detach();
}

} // namespace

StartedGame& StartedGame::operator=(StartedGame&& other) noexcept {
    if (this != &other) {
        if (watch_)
            start_exit_watcher(StartedGame(std::move(watch_)));
        watch_ = std::move(other.watch_);
    }
    return *this;
}

StartedGame::~StartedGame() {
    if (watch_)
        start_exit_watcher(StartedGame(std::move(watch_)));
}

bool emit_game_log(state::EventSink& events, std::string line) {
    return events.emit_owned(kGameLogEvent, json::Value(std::move(line)));
}

void pump_game_output(platform::UniqueFd stream, std::shared_ptr<state::EventSink> events) {
    OutputLines lines;
    char buf[kReadBuffer];
    auto send = [&](std::string_view line) {
        (void)emit_game_log(*events, text::is_valid_utf8(line) ? std::string(line) : text::utf8_lossy(line));
    };
    for (;;) {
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

    start_pump(child->take_stdout(), context.events);
    start_pump(child->take_stderr(), context.events);

    auto stop = std::make_shared<state::OneShot>();
    {
        std::lock_guard slot_lock(context.game->mutex);
        context.game->slot = state::GameSlot{state::GameSlot::State::Running, stop};
    }
    auto watch = std::make_unique<GameWatch>(GameWatch{std::move(*child), std::move(stop), context.game, context.events,
                                                       context.paths.shared_data, context.clock,
                                                       std::chrono::steady_clock::now()});
    return StartedGame(std::move(watch));
}

void start_exit_watcher(StartedGame game) {
    auto watch = std::move(game.watch_);
    if (!watch)
        return;
    std::thread([w = std::move(watch)]() mutable { (void)watch_game_exit(std::move(*w)); }).detach();
}

std::int32_t watch_game_exit(GameWatch watch) {
    std::int32_t code = -1;
    auto waited = watch.child.wait_until(watch.stop->fd());
    if (!waited) {
        code = -1;
    } else if (*waited) {
        code = (*waited)->code();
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
