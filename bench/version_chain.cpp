// Version chains with one library per file (a loader stacked on a loader, taken to the extreme): the chain of N files
// is resolved and turned into a command line, against one file naming the same N libraries (the reference). Both
// do the same work per library, so the ratio stays near 1 when the chain costs what its libraries cost; it grows
// with N when each file re-walks what its ancestors brought.
// Usage: version_chain [files]
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <unistd.h>

#include "launch/arguments.hpp"
#include "launch/version.hpp"

using namespace velmora;
using Steady = std::chrono::steady_clock;

namespace {

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string library(int i) {
    return fmt::format(R"({{"name":"g:l{0}:1","downloads":{{"artifact":{{"path":"g/l{0}.jar"}}}}}})", i);
}

// Resolves `id` and builds its command line; answers the seconds taken and the class path's entry count.
std::pair<double, std::size_t> launch_of(const std::filesystem::path& game, const std::string& id) {
    const auto start = Steady::now();
    auto version = launch::load_launch_version(game / "versions", id, platform::PlatformTraits::linux_x64());
    if (!version) {
        fmt::print(stderr, "{}\n", version.error().display());
        std::exit(1);
    }
    launch::LaunchAccount account;
    account.username = "Steve";
    config::Settings settings;
    auto command = launch::build_launch_args(launch::LaunchInputs{
        .version = *version,
        .account = account,
        .java = "/usr/bin/java",
        .settings = settings,
        .game_folder = game,
        .versions_folder = game / "versions",
        .libraries_folder = game / "libraries",
        .natives_folder = game / "versions" / (id + "-natives"),
        .agent_jar = "/data/authlib-injector.jar",
        .auth_server = "https://site.example/api/yggdrasil",
        .monitor = std::nullopt,
        .launcher_version = "1.0.7",
        .traits = platform::PlatformTraits::linux_x64(),
        // Nothing is started here: the line is built whole, past what the kernel would take, to time the build.
        .argument_limits = std::pair{SIZE_MAX, SIZE_MAX},
        .stop = {},
    });
    if (!command) {
        fmt::print(stderr, "{}\n", command.error().display());
        std::exit(1);
    }
    const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
    return {seconds, version->libraries.size()};
}

} // namespace

int main(int argc, char** argv) {
    const int files = argc > 1 ? std::atoi(argv[1]) : 40'000;
    const auto game = std::filesystem::temp_directory_path() / fmt::format("velmora-version-chain-{}", ::getpid());
    write(game / "versions/base/base.json", R"({"id":"base"})");
    write(game / "versions/base/base.jar", "jar");
    std::string flat = R"({"inheritsFrom":"base","libraries":[)";
    for (int i = 0; i < files; ++i) {
        write(game / fmt::format("libraries/g/l{}.jar", i), "");
        const std::string parent = i == 0 ? "base" : fmt::format("c{}", i - 1);
        write(game / fmt::format("versions/c{0}/c{0}.json", i),
              fmt::format(R"({{"inheritsFrom":"{}","libraries":[{}]}})", parent, library(i)));
        flat += (i == 0 ? "" : ",") + library(i);
    }
    write(game / "versions/flat/flat.json", flat + "]}");

    auto [reference, flat_libraries] = launch_of(game, "flat");
    auto [chain, chain_libraries] = launch_of(game, fmt::format("c{}", files - 1));
    fmt::print("one file naming {} libraries: {:.3f} s\n", flat_libraries, reference);
    fmt::print("a chain of {} files, one library each: {:.3f} s ({} libraries)\n", files, chain, chain_libraries);
    fmt::print("ratio chain / one file: {:.2f}\n", chain / reference);
    std::error_code ignored;
    std::filesystem::remove_all(game, ignored);
    return 0;
}
