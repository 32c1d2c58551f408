// A stand-in game writes a long stream without a line feed (512 MiB by default); the output pump forwards it to a
// counting event sink. Prints the pump's extra peak memory (the goal: under 64 MiB) and its throughput against a
// plain read loop over the same stream (the reference), and checks that every byte arrived.
// Usage: game_output [MiB]
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "launch/game_process.hpp"
#include "platform/process.hpp"
#include "state/game_slot.hpp"

using namespace velmora;
using Steady = std::chrono::steady_clock;

namespace {

// Counts what the pump sends; keeps nothing.
class CountingSink final : public state::EventSink {
public:
    bool emit(std::string_view, const json::Value& payload) override {
        bytes += payload.get_ref<const std::string&>().size();
        ++lines;
        return true;
    }
    std::uint64_t bytes = 0;
    std::uint64_t lines = 0;
};

long peak_rss_kib() {
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

platform::Child start_writer(std::uint64_t mib) {
    platform::ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", fmt::format("head -c {} /dev/zero | tr '\\0' x", mib << 20)};
    spec.stderr_mode = platform::ChildOutput::Inherit;
    auto child = platform::spawn_process(spec);
    if (!child) {
        fmt::print(stderr, "cannot start the writer: {}\n", child.error().message());
        std::exit(1);
    }
    return std::move(*child);
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;

    // Reference: the same stream read and dropped.
    auto reference = start_writer(mib);
    auto fd = reference.take_stdout();
    auto started = Steady::now();
    std::uint64_t read_bytes = 0;
    char buf[8192];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
        read_bytes += static_cast<std::uint64_t>(n);
    double reference_s = std::chrono::duration<double>(Steady::now() - started).count();
    (void)reference.wait();

    const long before = peak_rss_kib();
    auto game = start_writer(mib);
    auto sink = std::make_shared<CountingSink>();
    started = Steady::now();
    auto session_end = state::game_signal(); // as a game's session pumps: with its end signal, never raised here
    launch::pump_game_output(game.take_stdout(), sink, Stop(session_end.get()));
    double pump_s = std::chrono::duration<double>(Steady::now() - started).count();
    (void)game.wait();
    const long extra_mib = (peak_rss_kib() - before) / 1024;

    fmt::print("stream: {} MiB without a line feed\n", mib);
    fmt::print("pump: {} bytes in {} events, {:.2f} s; reference read loop: {} bytes, {:.2f} s; ratio {:.2f}\n",
               sink->bytes, sink->lines, pump_s, read_bytes, reference_s, pump_s / reference_s);
    fmt::print("extra peak memory of the pump: {} MiB (goal: under 64 MiB)\n", extra_mib);
    bool whole = sink->bytes == (mib << 20);
    fmt::print("every byte arrived: {}\n", whole ? "yes" : "NO");
    return whole && extra_mib < 64 ? 0 : 1;
}
