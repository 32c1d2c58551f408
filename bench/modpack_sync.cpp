// A fresh modpack sync of a few hundred files (about 1 GiB in all) from nginx on loopback, beside curl fetching the
// same files one after the other into the same kind of folder; then the time of a second sync with nothing to fetch
// and the bytes it read. Each side starts with nothing left to write back; which one goes first alternates. Usage:
// modpack_sync [files] [total MiB] [scratch folder]
#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <spawn.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "backend/modpack_manifest.hpp"
#include "backend/signing.hpp"
#include "core/base64.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "files/files.hpp"
#include "net/http_client.hpp"
#include "state/events.hpp"
#include "sync/modpack.hpp"

extern char** environ;

namespace stdfs = std::filesystem;
using namespace velmora;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;

std::uint64_t next_random(std::uint64_t& state) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return state;
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::uint64_t bytes_read_by_process() {
    std::ifstream io("/proc/self/io");
    std::string key;
    std::uint64_t value = 0;
    while (io >> key >> value)
        if (key == "rchar:")
            return value;
    return 0;
}

// User plus system CPU seconds of this process or of its waited-for children.
double cpu_seconds(int who) {
    struct rusage usage {};
    ::getrusage(who, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

int free_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

struct File {
    std::string path;
    std::uint64_t size = 0;
    std::string sha256;
};

// Sizes from a few KiB to tens of MiB, scaled so that they add up to about `total`.
std::vector<File> generate_files(const stdfs::path& www, std::size_t count, std::uint64_t total) {
    std::uint64_t seed = 0x9E3779B97F4A7C15ULL;
    std::vector<double> weights;
    for (std::size_t i = 0; i < count; ++i) {
        double u = static_cast<double>(next_random(seed) % 1'000'000) / 1'000'000.0;
        weights.push_back(std::pow(u, 4.0) + 0.0004); // many small, a few large
    }
    double sum = 0;
    for (double w : weights)
        sum += w;
    std::vector<File> files;
    std::vector<std::uint64_t> block;
    for (std::size_t i = 0; i < count; ++i) {
        File f;
        f.path = fmt::format("mods/group{:02}/mod-{:04}.jar", i % 12, i);
        f.size =
            std::max<std::uint64_t>(2048, static_cast<std::uint64_t>(weights[i] / sum * static_cast<double>(total)));
        block.resize(f.size / 8 + 1);
        for (auto& word : block)
            word = next_random(seed);
        stdfs::create_directories((www / "files" / f.path).parent_path());
        std::ofstream(www / "files" / f.path, std::ios::binary)
            .write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(f.size));
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        EVP_Digest(block.data(), f.size, digest, &length, EVP_sha256(), nullptr);
        f.sha256 = text::to_hex(digest, length);
        files.push_back(std::move(f));
    }
    return files;
}

// The manifest signed with a fresh key; gives the key in the form the launcher takes.
std::string write_manifest(const stdfs::path& www, const std::vector<File>& files) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    json::Value list = json::Value::array();
    std::string lines = backend::signed_payload("policy", {"mods", "SYNC", "Mods", ""});
    for (const auto& f : files) {
        std::string url = "/files/" + f.path;
        std::string size = std::to_string(f.size);
        lines += "\n" + backend::signed_payload("file", {f.path, f.sha256, size, "REQUIRED", "SYNC", "", "false", url});
        list.push_back(json::Value{{"relativePath", f.path},
                                   {"size", f.size},
                                   {"sha256", f.sha256},
                                   {"updatedAt", ""},
                                   {"bucket", "REQUIRED"},
                                   {"syncMode", "SYNC"},
                                   {"downloadUrl", url},
                                   {"disabledByDefault", false}});
    }
    const std::string digest = backend::integrity_digest(lines);
    const std::string count = std::to_string(files.size());
    const std::string summary = backend::signed_payload("modpack", {digest, "bench", count});
    unsigned char signature[crypto_sign_BYTES];
    crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(summary.data()), summary.size(),
                         sk);
    json::Value manifest{
        {"generatedAt", "bench"},
        {"fileCount", files.size()},
        {"manifestSha256", digest},
        {"signature", base64::encode(std::string_view(reinterpret_cast<char*>(signature), sizeof signature))},
        {"policies", json::Value::array({json::Value{{"label", "Mods"}, {"relativePath", "mods"}, {"mode", "SYNC"}}})},
        {"files", list}};
    stdfs::create_directories(www / "modpack/public");
    std::ofstream(www / "modpack/public/manifest") << manifest.dump();
    return base64::encode(std::string_view(reinterpret_cast<char*>(pk), sizeof pk));
}

pid_t start_nginx(const stdfs::path& dir, const stdfs::path& www, int port) {
    const std::string d = dir.string();
    stdfs::create_directories(dir / "temp");
    std::ofstream(dir / "nginx.conf") << fmt::format(
        "daemon off;\nmaster_process off;\nworker_processes 1;\npid {0}/nginx.pid;\nerror_log {0}/error.log;\n"
        "events {{ worker_connections 64; }}\nhttp {{\n access_log off;\n sendfile on;\n"
        " client_body_temp_path {0}/temp/body;\n proxy_temp_path {0}/temp/proxy;\n fastcgi_temp_path {0}/temp/fcgi;\n"
        " uwsgi_temp_path {0}/temp/uwsgi;\n scgi_temp_path {0}/temp/scgi;\n types {{ }}\n"
        " default_type application/octet-stream;\n server {{\n  listen 127.0.0.1:{1};\n  root {2};\n }}\n}}\n",
        d, port, www.string());
    std::string binary = "/usr/sbin/nginx", conf = (dir / "nginx.conf").string(), err = (dir / "error.log").string();
    std::vector<std::string> args{binary, "-p", d, "-c", conf, "-e", err};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (::posix_spawn(&pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return pid;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 300;
    const std::uint64_t total = (argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024) << 20;
    const stdfs::path base = argc > 3
                                 ? stdfs::path(argv[3])
                                 : stdfs::temp_directory_path() / fmt::format("velmora-modpack-sync-{}", ::getpid());
    if (sodium_init() < 0 || ::access("/usr/sbin/nginx", X_OK) != 0) {
        std::fprintf(stderr, "needs libsodium and nginx\n");
        return 1;
    }
    stdfs::remove_all(base);
    const stdfs::path www = stdfs::weakly_canonical(base) / "www";
    files::set_trusted_link_roots({stdfs::weakly_canonical(base)});
    const std::vector<File> files = generate_files(www, count, total);
    std::uint64_t bytes = 0;
    for (const auto& f : files)
        bytes += f.size;
    const std::string key = write_manifest(www, files);
    const int port = free_port();
    const pid_t nginx = start_nginx(base / "nginx", www, port);
    const std::string origin = fmt::format("http://127.0.0.1:{}", port);

    net::HttpClientOptions options;
    options.site_base_url = origin;
    auto client = net::build_http_client(options);
    if (!client || nginx < 0) {
        std::fprintf(stderr, "setup failed\n");
        return 1;
    }
    {
        std::ofstream list(base / "curl.txt");
        for (const auto& f : files)
            list << "url = \"" << origin << "/files/" << f.path << "\"\noutput = \""
                 << (base / "curl" / f.path).string() << "\"\n";
    }
    const std::string curl = fmt::format("curl -s --fail --create-dirs -K '{}'", (base / "curl.txt").string());

    state::NullEventSink events;
    std::mutex lock;
    std::vector<double> ours, theirs, ours_cpu, ours_main_cpu, theirs_cpu;
    double second = 0;
    std::uint64_t second_read = 0;
    // Each side starts from an empty folder with nothing left to write back (the files just generated, the last
    // run's output and its removal), and the side that goes first alternates.
    auto settle = [&](const stdfs::path& folder) {
        stdfs::remove_all(folder);
        ::sync();
    };
    auto run_ours = [&]() -> bool {
        settle(base / "game");
        double cpu = cpu_seconds(RUSAGE_SELF), main_cpu = cpu_seconds(RUSAGE_THREAD);
        auto start = Clock::now();
        auto r = sync::sync_modpack(base / "game", *client, key, {}, events, lock);
        ours.push_back(seconds_since(start));
        ours_cpu.push_back(cpu_seconds(RUSAGE_SELF) - cpu);
        ours_main_cpu.push_back(cpu_seconds(RUSAGE_THREAD) - main_cpu);
        if (!r || r->downloaded != count) {
            std::fprintf(stderr, "sync failed: %s\n", r ? "not every file was fetched" : r.error().display().c_str());
            return false;
        }
        return true;
    };
    auto run_curl = [&]() -> bool {
        settle(base / "curl");
        double cpu = cpu_seconds(RUSAGE_CHILDREN);
        auto start = Clock::now();
        if (std::system(curl.c_str()) != 0) {
            std::fprintf(stderr, "curl failed\n");
            return false;
        }
        theirs.push_back(seconds_since(start));
        theirs_cpu.push_back(cpu_seconds(RUSAGE_CHILDREN) - cpu);
        return true;
    };
    for (int round = 0; round < kRounds; ++round) {
        const bool ours_first = round % 2 == 0;
        if (!(ours_first ? run_ours() && run_curl() : run_curl() && run_ours())) {
            ::kill(nginx, SIGTERM);
            return 1;
        }
    }
    {
        const std::uint64_t read_before = bytes_read_by_process();
        auto start = Clock::now();
        auto r = sync::sync_modpack(base / "game", *client, key, {}, events, lock);
        second = seconds_since(start);
        second_read = bytes_read_by_process() - read_before;
        if (!r || r->reused != count) {
            std::fprintf(stderr, "second sync fetched files\n");
            ::kill(nginx, SIGTERM);
            return 1;
        }
    }
    ::kill(nginx, SIGTERM);
    ::waitpid(nginx, nullptr, 0);

    const double ours_best = *std::min_element(ours.begin(), ours.end());
    const double theirs_best = *std::min_element(theirs.begin(), theirs.end());
    std::printf("modpack_sync: %zu files, %.1f MiB, %d rounds\n", count, static_cast<double>(bytes) / 1048576.0,
                kRounds);
    std::printf("  fresh modpack sync   best %.3f s  median %.3f s\n", ours_best, median(ours));
    std::printf("  curl, one by one     best %.3f s  median %.3f s\n", theirs_best, median(theirs));
    std::printf("  CPU time             ours %.3f s (%.3f s on the transfer's thread)  curl %.3f s (medians; nginx not "
                "counted)\n",
                median(ours_cpu), median(ours_main_cpu), median(theirs_cpu));
    std::printf("  ratio (best wall) %.3f  ratio (median wall) %.3f  goal <= 1.10\n", ours_best / theirs_best,
                median(ours) / median(theirs));
    std::printf("  second sync, nothing to fetch: %.3f s, %.1f KiB read (files hold %.1f MiB)\n", second,
                static_cast<double>(second_read) / 1024.0, static_cast<double>(bytes) / 1048576.0);
    stdfs::remove_all(base);
    return 0;
}
