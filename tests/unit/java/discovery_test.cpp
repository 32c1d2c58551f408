#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <future>
#include <map>
#include <poll.h>
#include <set>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/fs.hpp"
#include "java/discovery.hpp"
#include "support.hpp"

using namespace velmora;
using namespace velmora::java;
using namespace velmora::java::testing;

namespace {

// Lines written into a FIFO by the stand-ins, read as they come: the reader keeps the FIFO open for writing too, so it
// never sees its end between two writers.
class EventPipe {
public:
    explicit EventPipe(const stdfs::path& path) {
        if (::mkfifo(path.c_str(), 0600) == 0)
            fd_.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    }
    bool ok() const { return static_cast<bool>(fd_); }
    // The next line; empty when nothing came within the test's safety bound.
    std::string next() {
        for (;;) {
            if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
                std::string line = buffer_.substr(0, nl);
                buffer_.erase(0, nl + 1);
                return line;
            }
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 60'000) != 1)
                return {};
            char chunk[256];
            const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
            if (n <= 0)
                return {};
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }

private:
    velmora::fs::UniqueFd fd_;
    std::string buffer_;
};

std::vector<std::string> relative_to(const std::vector<stdfs::path>& paths, const stdfs::path& base) {
    std::vector<std::string> out;
    for (const auto& p : paths)
        out.push_back(p.lexically_relative(base).string());
    return out;
}

} // namespace

TEST(JavaDiscovery, SearchOrderLayoutsAndDeduplication) {
    auto dir = fresh_dir("search");
    // /usr/lib/jvm stand-in: a real folder, a link alias to it, a folder without java.
    fake_java_home(dir / "jvm/jdk-a", "17.0.1");
    stdfs::create_directory_symlink("jdk-a", dir / "jvm/jdk-alias");
    stdfs::create_directories(dir / "jvm/no-java/bin");
    // The game launcher's runtime/<component>/<platform>/<component>; a component without platforms gives nothing.
    fake_java_home(dir / "mc/java-runtime-gamma/linux/java-runtime-gamma", "17.0.8");
    stdfs::create_directories(dir / "mc/empty-component");
    // Managed layouts: the folder itself, package, package/top, jre and Contents/Home, and a hidden folder still
    // being unpacked.
    auto managed = dir / "runtime";
    fake_java_home(managed, "21.0.0");
    fake_java_home(managed / "pkg-flat", "21.0.1");
    fake_java_home(managed / "pkg-top/jdk-21", "21.0.2");
    fake_java_home(managed / "pkg-jre/jre", "21.0.3");
    fake_java_home(managed / "pkg-mac/Contents/Home", "21.0.4");
    fake_java_home(managed / "pkg-deep/a/b", "21.0.5"); // three levels down: not searched
    fake_java_home(managed / ".pkg-new.0000.partial/jdk-21", "21.0.6");
    fake_java_home(managed / ".pkg-new.0001.partial", "21.0.7");
    // Each package the installation finished carries its mark; one without it (cut short, or from an earlier
    // version) is passed over, and so is a mark that is a folder.
    for (const char* package : {"pkg-flat", "pkg-top", "pkg-jre", "pkg-mac", "pkg-deep"})
        write_text(managed / package / std::string(kInstalledMark), "");
    fake_java_home(managed / "pkg-cut/jdk-21", "21.0.8");
    fake_java_home(managed / "pkg-odd-mark", "21.0.9");
    stdfs::create_directories(managed / "pkg-odd-mark" / std::string(kInstalledMark));
    // PATH entries: a bin with a trailing '/', BIN in capitals, a bin without java, the first home again through a
    // link, and the relative path text of the first home.
    fake_java_home(dir / "path-a", "11.0.1");
    fake_java_home(dir / "caps/x", "11.0.2");
    stdfs::rename(dir / "caps/x/bin", dir / "caps/x/BIN");
    stdfs::create_directories(dir / "nojava/bin");
    stdfs::create_directory_symlink(dir / "jvm/jdk-a/bin", dir / "linked-bin");
    fake_java_home(dir / "path-b", "11.0.3");

    JavaSearchPlaces places;
    places.jvm_roots = {dir / "jvm"};
    places.minecraft_runtime_root = dir / "mc";
    places.path_variable = (dir / "path-a/bin/").string() + "::" + (dir / "caps/x/BIN").string() + ":" +
                           (dir / "nojava/bin").string() + ":" + (dir / "linked-bin").string() + ":" +
                           (dir / "jvm/jdk-alias/bin").string() + ":" + (dir / "path-b/bin").string();

    auto found = relative_to(java_executables(managed, places), dir);
    ASSERT_EQ(found.size(), 9u) << ::testing::PrintToString(found);
    EXPECT_EQ(std::vector<std::string>(found.begin(), found.begin() + 3),
              (std::vector<std::string>{"jvm/jdk-a/bin/java", "mc/java-runtime-gamma/linux/java-runtime-gamma/bin/java",
                                        "runtime/bin/java"}));
    // Inside the managed folder the file system's listing order decides: compare those as a set.
    std::vector<std::string> packages(found.begin() + 3, found.begin() + 7);
    std::sort(packages.begin(), packages.end());
    EXPECT_EQ(packages,
              (std::vector<std::string>{"runtime/pkg-flat/bin/java", "runtime/pkg-jre/jre/bin/java",
                                        "runtime/pkg-mac/Contents/Home/bin/java", "runtime/pkg-top/jdk-21/bin/java"}));
    EXPECT_EQ(std::vector<std::string>(found.begin() + 7, found.end()),
              (std::vector<std::string>{"path-a/bin/java", "path-b/bin/java"}));
}

TEST(JavaDiscovery, NothingFoundIsAnEmptyList) {
    auto dir = fresh_dir("none");
    JavaSearchPlaces places;
    places.jvm_roots = {dir / "missing"};
    places.minecraft_runtime_root = dir / "also-missing";
    places.path_variable = "";
    EXPECT_TRUE(java_executables(dir / "runtime", places).empty());
    EXPECT_TRUE(discover_java_candidates(dir / "runtime", places).empty());
}

TEST(JavaDiscovery, ManagedIsDecidedOnCanonicalPaths) {
    auto dir = fresh_dir("managed");
    fake_java_home(dir / "real-runtime/pkg/top", "21.0.2");
    write_text(dir / "real-runtime/pkg" / std::string(kInstalledMark), "");
    stdfs::create_directory_symlink(dir / "real-runtime", dir / "runtime-link");
    fake_java_home(dir / "real-runtime-other/top", "17.0.1"); // a text prefix of the managed folder, not a component
    JavaSearchPlaces places;
    places.path_variable =
        (dir / "real-runtime/pkg/top/bin").string() + ":" + (dir / "real-runtime-other/top/bin").string();

    auto found = discover_java_candidates(dir / "runtime-link", places);
    ASSERT_EQ(found.size(), 2u);
    std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.major > b.major; });
    // Found first through the managed folder's own (linked) path text, which it keeps.
    EXPECT_EQ(found[0].path, dir / "runtime-link/pkg/top/bin/java");
    EXPECT_TRUE(found[0].managed);
    EXPECT_EQ(found[0].vendor, "Test Vendor");
    EXPECT_EQ(found[1].path, dir / "real-runtime-other/top/bin/java");
    EXPECT_FALSE(found[1].managed);
}

TEST(JavaDiscovery, TheMachinesJvmFolderListsEachRealJdkOnce) {
    JavaSearchPlaces places;
    places.jvm_roots = {"/usr/lib/jvm"};
    places.path_variable = "/usr/bin:/bin";
    auto found = java_executables("/nonexistent-runtime", places);
    EXPECT_EQ(std::count(found.begin(), found.end(), stdfs::path("/usr/lib/jvm/java-17-openjdk-amd64/bin/java")), 1);
    for (const auto& path : found) {
        EXPECT_NE(path, "/usr/lib/jvm/java-1.17.0-openjdk-amd64/bin/java");
        EXPECT_NE(path, "/usr/bin/java");
    }
}

// Many candidates are inspected a few at a time. Each stand-in java says when it starts, holds until the test lets it
// go through a FIFO of its own, and says when it ends; the test lets them go one by one. The most that ran at once is
// read from the order of those events: a worker starts its next inspection only after the last one ended.
TEST(JavaDiscovery, OnlyAFewInspectionsRunAtOnce) {
    auto dir = fresh_dir("workers");
    const auto released = dir / "released";
    stdfs::create_directories(released);
    EventPipe events(dir / "events");
    ASSERT_TRUE(events.ok());
    constexpr std::size_t candidates = kInspectionWorkers * 3;
    for (std::size_t i = 0; i < candidates; ++i) {
        const std::string name = "j" + std::to_string(i);
        ASSERT_EQ(::mkfifo((released / name).c_str(), 0600), 0);
        const std::string say = " >" + shell_quote((dir / "events").string());
        write_script(dir / "jvm" / name / "bin/java",
                     "echo start " + name + say + "\nread _ <" + shell_quote((released / name).string()) +
                         "\necho end " + name + say + "\n" + properties_script("17.0." + std::to_string(i)));
    }
    JavaSearchPlaces places;
    places.jvm_roots = {dir / "jvm"};
    auto discovery = std::async(std::launch::async, [&] { return discover_java_candidates(dir / "runtime", places); });

    std::set<std::string> running;
    std::size_t peak = 0;
    // Applies one event; false when none came.
    auto take = [&] {
        const std::string line = events.next();
        if (line.starts_with("start "))
            running.insert(line.substr(6));
        else if (line.starts_with("end "))
            running.erase(line.substr(4));
        else
            return false;
        peak = std::max(peak, running.size());
        return true;
    };
    for (std::size_t let_go = 0; let_go < candidates; ++let_go) {
        while (running.size() < std::min(kInspectionWorkers, candidates - let_go))
            ASSERT_TRUE(take()) << "after " << let_go << " were let go, " << running.size() << " run";
        const std::string next = *running.begin();
        write_text(released / next, "\n"); // opens the FIFO: the stand-in's read returns
        while (running.contains(next))
            ASSERT_TRUE(take()) << "no end of " << next;
    }
    auto found = discovery.get();
    EXPECT_EQ(found.size(), candidates);
    EXPECT_EQ(peak, kInspectionWorkers);
}

// Once the stop has come, no new inspection starts: the candidates left are never run. Each stand-in java is watched
// for being opened (the kernel reports the open of every program it starts, before the start returns, so even a probe
// killed at once is seen); the first few hold until the stop comes.
TEST(JavaDiscovery, NoInspectionStartsAfterTheStop) {
    auto dir = fresh_dir("stopped");
    EventPipe events(dir / "events");
    ASSERT_TRUE(events.ok());
    constexpr std::size_t candidates = kInspectionWorkers * 3;
    velmora::fs::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    ASSERT_TRUE(watch);
    std::map<int, std::string> watched;
    for (std::size_t i = 0; i < candidates; ++i) {
        const std::string name = "j" + std::to_string(i);
        const auto java = dir / "jvm" / name / "bin/java";
        // Says it started, then holds until it is killed.
        write_script(java, "echo start " + name + " >" + shell_quote((dir / "events").string()) + "\nexec sleep 600\n");
        const int wd = ::inotify_add_watch(watch.get(), java.c_str(), IN_OPEN);
        ASSERT_GE(wd, 0);
        watched[wd] = name;
    }
    JavaSearchPlaces places;
    places.jvm_roots = {dir / "jvm"};
    StopSource stop(LauncherError::cancelled());
    auto discovery =
        std::async(std::launch::async, [&] { return discover_java_candidates(dir / "runtime", places, Stop(&stop)); });
    std::set<std::string> started;
    while (started.size() < kInspectionWorkers) {
        const std::string line = events.next();
        ASSERT_TRUE(line.starts_with("start ")) << "after " << started.size() << " started: '" << line << "'";
        started.insert(line.substr(6));
    }
    stop.raise();
    EXPECT_TRUE(discovery.get().empty());

    // Every start the discovery made has been reported by now: each returned only once its program ran.
    std::set<std::string> opened;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(watch.get(), buffer, sizeof buffer)) > 0;)
        for (ssize_t at = 0; at < n;) {
            const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
            if (watched.contains(event->wd))
                opened.insert(watched[event->wd]);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    EXPECT_EQ(opened, started) << "a probe started after the stop";
}
