// A first sync (runtime, then modpack) killed with SIGKILL at random moments: the next sync must complete, and no
// state file or disabled-mods.txt may ever be found cut.

#include <csignal>
#include <gtest/gtest.h>
#include <random>
#include <spawn.h>
#include <sys/wait.h>

#include "core/fs.hpp"
#include "files/files.hpp"
#include "modpack_support.hpp"
#include "sync/modpack_state.hpp"
#include "sync/optional_mods.hpp"
#include "sync/runtime.hpp"
#include "sync/runtime_state.hpp"

extern char** environ;

using namespace velmora;
using namespace velmora::sync;
using namespace velmora::sync::testing;

namespace {

constexpr const char* kChildVariable = "VELMORA_CRASH_CHILD";

std::string body_of(const std::string& name, std::size_t size) {
    std::string body(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        body[i] = static_cast<char>('a' + (i * 7 + name.size()) % 26);
    return body;
}

struct Folders {
    stdfs::path game, shared, downloads;
    explicit Folders(const stdfs::path& root)
        : game(root / "game"), shared(root / "shared"), downloads(root / "cache" / "downloads") {}
};

// The runtime of the test, served by the parent at `origin`.
backend::RuntimeManifest runtime_manifest(const std::string& origin) {
    backend::RuntimeManifest m;
    m.runtime_id = "crash";
    m.version_id = "1.20.1";
    m.runtime_sha256 = std::string(64, 'c');
    for (int i = 0; i < 12; ++i) {
        std::string path = "libraries/lib" + std::to_string(i) + ".jar";
        std::string body = body_of(path, 40000 + i * 90000);
        m.files.push_back({path, body.size(), sha256_hex(body), "", "libraries", origin + "/runtime/" + path, {}});
    }
    return m;
}

net::DownloadTiming quick_timing() {
    net::DownloadTiming timing;
    timing.pause = [](std::chrono::milliseconds) {};
    timing.now = [] { return std::chrono::steady_clock::now(); };
    return timing;
}

Status full_sync(const std::string& origin, const Folders& folders, const std::string& key) {
    net::HttpClientOptions options;
    options.site_base_url = origin;
    VELMORA_TRY(auto client, net::build_http_client(options));
    state::NullEventSink events;
    const backend::RuntimeManifest runtime = runtime_manifest(origin);
    VELMORA_TRY_VOID(
        sync_runtime({folders.game, folders.shared, folders.downloads}, client, runtime, events, quick_timing()));
    std::mutex lock;
    VELMORA_TRY_VOID(sync_modpack(folders.game, client, key, runtime.files, events, lock, quick_timing()));
    return {};
}

pid_t spawn_child(const std::string& config) {
    std::vector<std::string> env_text;
    for (char** e = environ; *e != nullptr; ++e)
        env_text.emplace_back(*e);
    env_text.push_back(std::string(kChildVariable) + "=" + config);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string exe = stdfs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=ModpackCrash.ChildSync";
    char* argv[] = {exe.data(), filter.data(), nullptr};
    pid_t pid = 0;
    EXPECT_EQ(::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv, envp.data()), 0);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return status;
}

// The child's half: runs one full sync with the folders and site the parent names. It is registered only in the
// child (where the variable is set), so it never shows among the listed tests.
class ChildSync : public ::testing::Test {
public:
    void TestBody() override {
        std::string text = std::getenv(kChildVariable);
        auto bar = text.find('|');
        auto bar2 = text.find('|', bar + 1);
        Folders folders(text.substr(bar + 1, bar2 - bar - 1));
        auto done = full_sync(text.substr(0, bar), folders, text.substr(bar2 + 1));
        ASSERT_TRUE(done) << done.error().display();
    }
};

[[maybe_unused]] const bool kChildRegistered = [] {
    if (std::getenv(kChildVariable) != nullptr)
        ::testing::RegisterTest("ModpackCrash", "ChildSync", nullptr, nullptr, __FILE__, __LINE__,
                                []() -> ::testing::Test* { return new ChildSync; });
    return true;
}();

} // namespace

TEST(ModpackCrash, KilledFirstSyncsRecover) {
    ModpackFixture f("crash");
    const backend::RuntimeManifest runtime = runtime_manifest(f.site.origin());
    for (const auto& file : runtime.files)
        f.site.put("/runtime/" + file.relative_path, body_of(file.relative_path, file.size));
    f.policy("mods", "SYNC");
    for (int i = 0; i < 30; ++i) {
        std::string path = "mods/m" + std::to_string(i) + ".jar";
        f.add({path, body_of(path, 1024 + (i * 97 * 1024) % (1536 * 1024))});
    }
    f.add({"mods/zoom.jar", "zoom", "OPTIONAL", std::nullopt, "zoom", true});
    f.add({"mods/.optional_mods/extra-1.0.jar", "parked", "OPTIONAL", std::nullopt, "extra"});
    f.add({"config/seed.toml", "seed = 1\n"});
    f.publish();
    const std::string key = velmora::testing::TestKey::get().spki_base64;
    const auto outside = tree(f.outside);
    const Folders folders(f.root);

    // How long one uninterrupted first sync takes in a child.
    auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(wait_for(spawn_child(f.site.origin() + "|" + f.root.string() + "|" + key)), 0);
    const auto whole = std::chrono::steady_clock::now() - started;

    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    for (int round = 0; round < 20; ++round) {
        stdfs::remove_all(f.root / "game");
        stdfs::remove_all(f.root / "shared");
        stdfs::remove_all(f.root / "cache");
        stdfs::create_directories(folders.shared);
        auto delay = std::chrono::duration_cast<std::chrono::microseconds>(whole) *
                     std::uniform_real_distribution<double>(0.0, 1.0)(random);
        pid_t child = spawn_child(f.site.origin() + "|" + f.root.string() + "|" + key);
        std::this_thread::sleep_for(delay);
        ::kill(child, SIGKILL);
        wait_for(child);

        // Whatever the moment, the launcher's own files are either absent or whole.
        if (auto text = fs::read_file(folders.game / kModpackStateFile)) {
            EXPECT_TRUE(parse_modpack_state(*text)) << "round " << round << ": " << *text;
        }
        if (auto text = fs::read_file(folders.shared / kRuntimeStateFile)) {
            EXPECT_TRUE(parse_runtime_state(*text)) << "round " << round;
        }
        if (auto text = fs::read_file(folders.game / kDisabledModsFile)) {
            EXPECT_EQ(*text, "zoom\n") << "round " << round;
        }

        auto next = full_sync(f.site.origin(), folders, key);
        ASSERT_TRUE(next) << "round " << round << ": " << next.error().display();
        auto state = load_modpack_state(folders.game);
        ASSERT_TRUE(state) << "round " << round;
        // zoom.jar is placed by the first run that sees its key, and only then.
        const bool zoom_placed = stdfs::exists(folders.game / "mods/zoom.jar");
        EXPECT_EQ(state->files.size(), zoom_placed ? 32u : 31u);
        for (const auto& file : state->files)
            EXPECT_EQ(files::hash_file(folders.game / file.relative_path).value_or(""), file.sha256)
                << file.relative_path;
        for (const auto& file : runtime.files)
            EXPECT_EQ(files::hash_file(folders.game / file.relative_path).value_or(""), file.sha256)
                << file.relative_path;
        EXPECT_EQ(read_text(folders.game / kDisabledModsFile), "zoom\n");
        EXPECT_EQ(read_text(folders.game / "config/seed.toml"), "seed = 1\n");
        EXPECT_EQ(read_text(folders.game / "mods/extra-1.0.jar"), "parked");
        EXPECT_EQ(tree(f.outside), outside);
    }
}
