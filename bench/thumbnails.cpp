// Previews a folder of 400 full-HD screenshots with one burst of 400 screenshots_thumbnail commands, as the
// screenshots page does, and prints the time per preview and the peak memory beside the time of a plain libpng
// decode of the same files (as many at once); then the peak memory of previewing one 8000 x 8000 PNG.
// Usage: thumbnails [count] [scratch folder]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <png.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "ipc/app_state.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/outbox.hpp"
#include "screenshots/screenshots.hpp"

namespace stdfs = std::filesystem;
using namespace velmora;
using Steady = std::chrono::steady_clock;

namespace {

double seconds_since(Steady::time_point start) {
    return std::chrono::duration<double>(Steady::now() - start).count();
}

// The process's peak resident memory since the last reset_peak_rss() (VmHWM).
double peak_rss_mib() {
    std::ifstream status("/proc/self/status");
    std::string key;
    double kib = 0;
    while (status >> key) {
        if (key == "VmHWM:" && status >> kib)
            return kib / 1024.0;
        status.ignore(1 << 20, '\n');
    }
    return 0;
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// The reference: libpng reading the whole picture as stored, nothing else.
bool plain_png_decode(const stdfs::path& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (!file)
        return false;
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::vector<png_byte> pixels;
    std::vector<png_bytep> rows;
    bool ok = false;
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, file);
        png_read_info(png, info);
        const png_uint_32 height = png_get_image_height(png, info);
        const std::size_t row_bytes = png_get_rowbytes(png, info);
        pixels.resize(row_bytes * height);
        rows.resize(height);
        for (png_uint_32 y = 0; y < height; ++y)
            rows[y] = pixels.data() + y * row_bytes;
        png_read_image(png, rows.data());
        ok = true;
    }
    png_destroy_read_struct(&png, &info, nullptr);
    std::fclose(file);
    return ok;
}

// Seconds for decoding every file with `workers` threads at once.
double plain_decode_burst(const stdfs::path& shots, int count, int workers) {
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    auto start = Steady::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < workers; ++t)
        threads.emplace_back([&] {
            for (int i = next++; i < count; i = next++)
                if (!plain_png_decode(shots / fmt::format("shot-{:04}.png", i)))
                    failed = true;
        });
    for (auto& thread : threads)
        thread.join();
    if (failed) {
        std::fprintf(stderr, "plain decode failed\n");
        std::exit(1);
    }
    return seconds_since(start);
}

// Previews one picture in a child process (forked before any thread exists) and gives the child's peak RSS.
double preview_peak_rss_mib(const stdfs::path& game_data, const std::string& id) {
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(screenshots::make_thumbnail(game_data, id) ? 0 : 1);
    int status = 0;
    rusage usage{};
    ::wait4(child, &status, 0, &usage);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "preview of %s failed\n", id.c_str());
        std::exit(1);
    }
    return double(usage.ru_maxrss) / 1024.0;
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

    // A large picture, previewed alone in a child process: its memory must not follow its size.
    auto big_game = scratch / "big game";
    stdfs::create_directories(big_game / "screenshots");
    run(fmt::format("convert -size 8000x8000 gradient:navy-orange -attenuate 0.2 +noise Uniform '{}'",
                    (big_game / "screenshots" / "big.png").string()));
    const double big_peak = preview_peak_rss_mib(big_game, "big.png");
    const double small_peak = preview_peak_rss_mib(scratch / "game data", "shot-0000.png");

    const auto slots = static_cast<int>(ipc::preview_slot_count());
    // Reference: libpng decoding the same files, as many at once as the previews; warmed once.
    (void)plain_decode_burst(shots, std::min(count, 8), slots);
    double reference_cpu = cpu_seconds();
    double reference = plain_decode_burst(shots, count, slots) / count;
    reference_cpu = (cpu_seconds() - reference_cpu) / count;

    ipc::AppState app;
    app.paths.game_data = scratch / "game data";
    reset_peak_rss();
    double base_rss = peak_rss_mib();
    ipc::QueueOutbox outbox;
    int failures = 0;
    double elapsed = 0;
    double burst_cpu = cpu_seconds();
    {
        ipc::Dispatcher dispatcher(app, nullptr, outbox);
        auto start = Steady::now();
        for (int i = 0; i < count; ++i)
            dispatcher.invoke("screenshots_thumbnail", json::Value{{"id", fmt::format("shot-{:04}.png", i)}},
                              ipc::CallId(i + 1));
        dispatcher.wait_idle();
        elapsed = seconds_since(start);
    }
    burst_cpu = (cpu_seconds() - burst_cpu) / count;
    for (auto& message : outbox.take_all())
        if (auto* reply = std::get_if<ipc::ReplyMessage>(&message); reply && !reply->ok)
            ++failures;

    double per_preview = elapsed / count;
    // Each decode slot holds a few rows and the preview (under 1 MiB); the replies of all previews (base64 JPEG)
    // wait in the outbox; the rest is thread stacks and the allocator's slack.
    double bound = base_rss + double(slots) * 4.0 + count * 0.1 + 32.0;
    std::printf("previews: %d of 1920x1080 in one burst, %d decoded at once, %d failed\n", count, slots, failures);
    std::printf("time per preview: %.2f ms (wall %.2f s); plain libpng decode, %d at once: %.2f ms a file; "
                "ratio %.2f  goal <= 1.5\n",
                per_preview * 1000, elapsed, slots, reference * 1000, per_preview / reference);
    std::printf("CPU per preview: %.2f ms; plain libpng decode: %.2f ms a file; ratio %.2f\n", burst_cpu * 1000,
                reference_cpu * 1000, burst_cpu / reference_cpu);
    std::printf("peak RSS: %.1f MiB (%.1f MiB before the burst; stated bound %.1f MiB): %s\n", peak_rss_mib(), base_rss,
                bound, peak_rss_mib() <= bound ? "within" : "OVER");
    std::printf("one preview alone, peak RSS of the process: 1920x1080 %.1f MiB, 8000x8000 %.1f MiB  goal < 100 MiB\n",
                small_peak, big_peak);
    stdfs::remove_all(scratch);
    return failures == 0 ? 0 : 1;
}
