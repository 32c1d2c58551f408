// A parked optional mod of 2 GiB switched on: its active copy is made beside it in the mods folder. Prints the
// process's peak memory (VmHWM) before and after, and how long the copy and a second pass (both files hashed, nothing
// to copy) took. Usage: parked_copy [GiB] [scratch folder]
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "sync/modpack_state.hpp"
#include "sync/optional_mods.hpp"

namespace stdfs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

double vm_hwm_mib() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("VmHWM:"))
            return std::atof(line.c_str() + 6) / 1024.0;
    return 0;
}

// `bytes` of data that is not all zero (a sparse file would be read from no disk at all).
void write_big_file(const stdfs::path& file, std::uint64_t bytes) {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = static_cast<char>(i * 131 + 7);
    for (std::uint64_t written = 0; written < bytes; written += block.size()) {
        block[0] = static_cast<char>(written >> 20);
        out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

} // namespace

int main(int argc, char** argv) {
    const std::uint64_t gib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 2;
    const stdfs::path scratch = argc > 2 ? stdfs::path(argv[2]) : stdfs::temp_directory_path() / "velmora-parked-copy";
    stdfs::remove_all(scratch);
    const auto game = scratch / "game data";
    stdfs::create_directories(game / "mods" / ".optional_mods");
    const std::string parked = "mods/.optional_mods/Big-1.0.jar";
    write_big_file(game / parked, gib << 30);

    sync::LocalModpackState state;
    state.files.push_back({parked, std::string(64, '0'), gib << 30, 0});
    state.sync_roots = {"mods"};
    const double before = vm_hwm_mib();

    auto start = Clock::now();
    auto placed = sync::reconcile_optional_mods(game, state);
    const double copy_s = seconds_since(start);
    if (!placed) {
        fmt::print(stderr, "parked_copy: {}\n", placed.error().display());
        return 1;
    }
    const double after_copy = vm_hwm_mib();
    start = Clock::now();
    auto again = sync::reconcile_optional_mods(game, state);
    const double again_s = seconds_since(start);
    const bool whole = stdfs::file_size(game / "mods" / "Big-1.0.jar") == (gib << 30);
    stdfs::remove_all(scratch);
    if (!again || !whole) {
        fmt::print(stderr, "parked_copy: the active copy is {}\n", whole ? again.error().display() : "not whole");
        return 1;
    }
    fmt::print("parked_copy: {} GiB parked mod: VmHWM {:.1f} MiB before, {:.1f} MiB after the copy ({:.1f} s), "
               "{:.1f} MiB after a second pass ({:.1f} s) (goal: under 100 MiB)\n",
               gib, before, after_copy, copy_s, vm_hwm_mib(), again_s);
    return 0;
}
