// Re-verifies an installed runtime of generated files and compares the time with `openssl dgst -sha256` over the
// same bytes. Usage: sync_verify [files] [scratch folder]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <openssl/evp.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "core/text.hpp"
#include "files/files.hpp"
#include "net/http_client.hpp"
#include "state/events.hpp"
#include "sync/runtime.hpp"

namespace stdfs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

// Seven rounds give an odd sample count, so median() returns the fourth smallest time (index 3).
constexpr int kRounds = 7;

// Xorshift step that updates the caller's state in place, so one seed yields the same sequence on
// every run; a zero state would stay zero.
std::uint64_t next_random(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

// One-shot SHA-256 through EVP; `length` comes back as 32, so the hex text is 64 characters, the
// same length as runtime_sha256 below.
std::string sha256_hex(const void* data, std::size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data, size, digest, &length, EVP_sha256(), nullptr);
    return text::to_hex(digest, length);
}

// Library-like files (never under assets/objects/, so every one is hashed on each launch).
backend::RuntimeManifest generate_runtime(const stdfs::path& game, std::size_t count, std::uint64_t& total_bytes) {
    backend::RuntimeManifest manifest;
    manifest.runtime_id = "bench";
    manifest.version_id = "1.20.1-forge-47.2.0";
    manifest.runtime_sha256 = std::string(64, 'a');
    manifest.platform = "linux-x64";
    // One stream feeds both the sizes and the contents of all files, so a given count always
    // produces identical bytes.
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    std::vector<std::uint64_t> block;
    for (std::size_t i = 0; i < count; ++i) {
        // Mostly small files with a tail of larger ones, as in a real runtime.
        std::size_t size = 1024 + next_random(seed) % (i % 10 == 0 ? 600'000 : 96'000);
        // Rounds up to whole words so the block covers `size` bytes: size 1030 gives 129 words
        // (1032 bytes), and only the first 1030 are written and hashed. Every tenth file draws its
        // size from 1024 to 601,023 bytes, the others from 1024 to 97,023.
        block.resize(size / 8 + 1);
        for (auto& word : block)
            word = next_random(seed);
        // For example, i = 123 gives "libraries/group03/artifact00123/artifact-123.jar", with
        // files spread over 40 group folders.
        std::string rel = fmt::format("libraries/group{:02}/artifact{:05}/artifact-{}.jar", i % 40, i, i);
        stdfs::create_directories((game / rel).parent_path());
        // The temporary stream closes at the end of the statement, so each file is complete on
        // disk before any sync reads it.
        std::ofstream(game / rel, std::ios::binary)
            .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
        backend::RuntimeFile file;
        file.relative_path = rel;
        file.size = size;
        // The digest covers exactly the bytes written, so the sync finds every file already
        // matching and counts it as reused instead of fetching download_url.
        file.sha256 = sha256_hex(block.data(), size);
        file.download_url = "https://unused.invalid/" + rel;
        manifest.files.push_back(std::move(file));
        total_bytes += size;
    }
    return manifest;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// User plus system CPU seconds of this process or of its waited-for children.
double cpu_seconds(int who) {
    // RUSAGE_CHILDREN counts only children that have ended and been waited for; std::system waits,
    // so each openssl run is included once it returns.
    struct rusage usage {};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Takes the vector by value so that sorting leaves the caller's samples in round order; for an
// even size it picks the upper middle.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 3000;
    const stdfs::path base = argc > 2
                                 ? stdfs::path(argv[2])
                                 : stdfs::temp_directory_path() / fmt::format("velmora-sync-verify-{}", ::getpid());
    // Clears what an earlier run left in the same folder, so every file is freshly generated.
    stdfs::remove_all(base);
    const stdfs::path game = base / "game", shared = base / "shared", downloads = base / "downloads";
    stdfs::create_directories(shared);
    // As at start-up: the launcher's own folder is where the link checks begin.
    files::set_trusted_link_roots({stdfs::weakly_canonical(base)});

    std::uint64_t total_bytes = 0;
    // Built under the canonical base, the same path that folders.game names, so manifest paths and
    // the link roots agree.
    auto manifest = generate_runtime(stdfs::weakly_canonical(base) / "game", count, total_bytes);

    net::HttpClientOptions options;
    options.site_base_url = "https://unused.invalid";
    auto client = net::build_http_client(options);
    if (!client) {
        std::fprintf(stderr, "client: %s\n", client.error().display().c_str());
        return 1;
    }
    state::NullEventSink events;
    const sync::RuntimeSyncFolders folders{stdfs::weakly_canonical(game), shared, downloads};

    // One relative path per line for xargs; the shell command first changes into the game folder,
    // so these paths resolve there.
    std::string list_path = (base / "files.txt").string();
    {
        std::ofstream list(list_path);
        for (const auto& f : manifest.files)
            list << f.relative_path << '\n';
    }
    const std::string reference =
        fmt::format("cd '{}' && xargs openssl dgst -sha256 < '{}' > /dev/null", game.string(), list_path);

    // The first sync writes runtime-state.json; every later one re-verifies with it, as each launch does.
    auto first = sync::sync_runtime(folders, *client, manifest, events);
    // Any reused count below `count` means the sync fetched something, and that is treated as a
    // failed setup.
    if (!first || first->reused != count) {
        std::fprintf(stderr, "setup sync failed: %s\n",
                     first ? "files were downloaded" : first.error().display().c_str());
        return 1;
    }
    // Runs openssl once before timing so that both sides start with the files in the page cache.
    if (std::system(reference.c_str()) != 0) {
        std::fprintf(stderr, "openssl dgst failed\n");
        return 1;
    }

    // Rounds alternate so that both sides see the same machine load; CPU time is less sensitive to that load.
    std::vector<double> ours, theirs, ours_cpu, theirs_cpu;
    // Each round times our sync first and then openssl, which keeps the two sides' samples close
    // together in time.
    for (int round = 0; round < kRounds; ++round) {
        double cpu = cpu_seconds(RUSAGE_SELF);
        auto start = Clock::now();
        auto r = sync::sync_runtime(folders, *client, manifest, events);
        ours.push_back(seconds_since(start));
        ours_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu);
        if (!r || r->reused != count) {
            std::fprintf(stderr, "re-verification failed\n");
            return 1;
        }
        cpu = cpu_seconds(RUSAGE_CHILDREN);
        start = Clock::now();
        if (std::system(reference.c_str()) != 0)
            return 1;
        theirs.push_back(seconds_since(start));
        theirs_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu);
    }

    // The best time is the run least disturbed by other load; the medians are printed beside it.
    const double ours_best = *std::min_element(ours.begin(), ours.end());
    const double theirs_best = *std::min_element(theirs.begin(), theirs.end());
    std::printf("sync_verify: %zu files, %.1f MiB\n", count, static_cast<double>(total_bytes) / (1024.0 * 1024.0));
    std::printf("  runtime re-verify    best %.3f s  median %.3f s\n", ours_best, median(ours));
    std::printf("  openssl dgst -sha256 best %.3f s  median %.3f s\n", theirs_best, median(theirs));
    std::printf("  CPU time             ours %.3f s  openssl %.3f s (medians)\n", median(ours_cpu), median(theirs_cpu));
    std::printf("  ratio (best wall) %.3f  ratio (median wall) %.3f  ratio (median CPU) %.3f  goal <= 1.05\n",
                ours_best / theirs_best, median(ours) / median(theirs), median(ours_cpu) / median(theirs_cpu));
    // Removes the generated tree only on success; the early returns leave it for inspection.
    stdfs::remove_all(base);
    return 0;
}
