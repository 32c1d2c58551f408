// Previews a folder of 400 full-HD screenshots with one burst of 400 screenshots_thumbnail commands, as the
// screenshots page does, and prints the time per preview and the peak memory beside ImageMagick's time for the same
// preview. Usage: thumbnails [count] [scratch folder]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

#include "ipc/dispatcher.hpp"
#include "ipc/outbox.hpp"
#include "state/app_state.hpp"

namespace stdfs = std::filesystem;
using namespace velmora;
using Steady = std::chrono::steady_clock;

namespace {

double seconds_since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return double(usage.ru_maxrss) / 1024.0;
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

} // namespace

int main(int argc, char** argv) {
    int count = argc > 1 ? std::atoi(argv[1]) : 400;
    stdfs::path scratch = argc > 2 ? stdfs::path(argv[2]) : stdfs::temp_directory_path() / "velmora-bench-thumbnails";
    stdfs::remove_all(scratch);
    auto shots = scratch / "game data" / "screenshots";
    stdfs::create_directories(shots);

    // One busy 1920x1080 picture (a gradient under coloured noise compresses like a game screenshot), copied.
    auto first = shots / "shot-0000.png";
    run(fmt::format("convert -size 1920x1080 gradient:navy-orange -attenuate 0.3 +noise Gaussian '{}'",
                    first.string()));
    for (int i = 1; i < count; ++i)
        stdfs::copy_file(first, shots / fmt::format("shot-{:04}.png", i));

    // Reference: ImageMagick making the same preview once, as a separate process.
    auto reference_start = Steady::now();
    constexpr int kReferenceRounds = 5;
    for (int i = 0; i < kReferenceRounds; ++i)
        run(fmt::format("convert '{}' -resize 640x360 -quality 82 '{}'", first.string(),
                        (scratch / "ref.jpg").string()));
    double reference = seconds_since(reference_start) / kReferenceRounds;

    state::AppState app;
    app.paths.game_data = scratch / "game data";
    double base_rss = peak_rss_mib();
    ipc::QueueOutbox outbox;
    int failures = 0;
    double elapsed = 0;
    {
        ipc::Dispatcher dispatcher(app, nullptr, outbox);
        auto start = Steady::now();
        for (int i = 0; i < count; ++i)
            dispatcher.invoke("screenshots_thumbnail", json::Value{{"id", fmt::format("shot-{:04}.png", i)}},
                              ipc::CallId(i + 1));
        dispatcher.wait_idle();
        elapsed = seconds_since(start);
    }
    for (auto& message : outbox.take_all())
        if (auto* reply = std::get_if<ipc::ReplyMessage>(&message); reply && !reply->ok)
            ++failures;

    double per_preview = elapsed / count;
    // Each decode slot holds one decoded picture (RGB, 6 MiB) and its row-scaled copy (about 8 MiB); the replies of
    // all previews (base64 JPEG) wait in the outbox; the rest is thread stacks and the allocator's slack.
    double bound = base_rss + double(state::preview_slot_count()) * 16.0 + count * 0.1 + 64.0;
    std::printf("previews: %d of 1920x1080 in one burst, %ld decoded at once, %d failed\n", count,
                static_cast<long>(state::preview_slot_count()), failures);
    std::printf("time per preview: %.2f ms (wall %.2f s); ImageMagick alone: %.2f ms a preview (ratio %.2f)\n",
                per_preview * 1000, elapsed, reference * 1000, per_preview / reference);
    std::printf("peak RSS: %.1f MiB (%.1f MiB before the burst; stated bound %.1f MiB): %s\n", peak_rss_mib(), base_rss,
                bound, peak_rss_mib() <= bound ? "within" : "OVER");
    stdfs::remove_all(scratch);
    return failures == 0 ? 0 : 1;
}
