// The launcher installed like a desktop application into a fresh prefix, then started from there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

#include "common/test_files.hpp"
#include "xprobe.hpp"

namespace velmora::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs a program to completion within two minutes; a failed run becomes a non-fatal expectation
// failure and a default-constructed output, so the test still reaches its own checks on the
// status.
platform::CapturedOutput run(const fs::path& program, std::vector<std::string> args) {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = std::move(args);
    auto result = platform::run_and_capture(spec, 120s);
    EXPECT_TRUE(result) << program << ": " << (result ? "" : result.error().display());
    return result ? *result : platform::CapturedOutput{};
}

// Gives what follows the first "key=" line in the file. For "Exec=velmora" and key "Exec",
// substr(5) gives "velmora". It gives an empty string when no line matches or the file cannot be
// read; the "=" keeps "Exec" from matching a line such as "ExecX=".
std::string entry_value(const fs::path& desktop, const std::string& key) {
    std::ifstream in(desktop);
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(key + "="))
            return line.substr(key.size() + 1);
    return {};
}

TEST(Install, AFreshPrefixHoldsTheLauncherItsDesktopEntryAndIconsAndTheInstalledLauncherStarts) {
    // The space in the prefix checks that the installed paths and the entry hold up with it.
    auto prefix = velmora::testing::fresh_dir("install") / "prefix with space";

    auto installed = run(VELMORA_CMAKE_COMMAND, {"--install", VELMORA_BINARY_DIR, "--prefix", prefix.string()});
    ASSERT_TRUE(installed.status && installed.status->code() == 0) << installed.stdout_text << installed.stderr_text;

    auto binary = prefix / "bin" / "velmora";
    auto desktop = prefix / "share" / "applications" / "velmora.desktop";
    EXPECT_EQ(::access(binary.c_str(), X_OK), 0) << binary;
    // Each icon sits in the folder of its own size (docks and menus pick 48 and 64 px ones).
    for (int size : {32, 48, 64, 128, 256}) {
        // Gives folder names such as "48x48".
        auto name = std::to_string(size) + "x" + std::to_string(size);
        auto icon = prefix / "share" / "icons" / "hicolor" / name / "apps" / "velmora.png";
        int width = 0, height = 0;
        // On a missing or unreadable file this gives null and leaves width and height at 0, so the
        // size check below fails as well.
        EXPECT_NE(gdk_pixbuf_get_file_info(icon.c_str(), &width, &height), nullptr) << icon;
        EXPECT_EQ(std::pair(width, height), std::pair(size, size)) << icon;
    }
    ASSERT_TRUE(fs::is_regular_file(desktop));

    // The validator can print warnings and still exit 0, which is why its output must also be
    // empty.
    auto valid = run("/usr/bin/desktop-file-validate", {desktop.string()});
    EXPECT_TRUE(valid.status && valid.status->code() == 0 && valid.stdout_text.empty())
        << valid.stdout_text << valid.stderr_text;
    // The entry names what was installed: the program, its icon, and the window class docks match it by.
    EXPECT_EQ(entry_value(desktop, "Exec"), "velmora");
    EXPECT_EQ(entry_value(desktop, "Icon"), "velmora");
    EXPECT_EQ(entry_value(desktop, "StartupWMClass"), "Velmora");

    // A separate 1600x900 X server, so the on-screen check does not depend on the test's own
    // display.
    auto x = xprobe::XServer::start(1600, 900);
    ASSERT_TRUE(x) << x.error().display();
    platform::ProcessSpec spec;
    spec.program = binary;
    spec.stdout_mode = spec.stderr_mode = platform::ChildOutput::Null;
    // The launcher's home sits beside the prefix inside the fresh folder, so the install leaves no
    // trace elsewhere.
    auto launcher =
        xprobe::spawn_with_env(spec, xprobe::quiet_launcher_env((prefix.parent_path() / "home").string(), x->name()));
    ASSERT_TRUE(launcher) << launcher.error().display();
    // Looked for again at each window mapped, moved or gone on the screen.
    const auto deadline = std::chrono::steady_clock::now() + 90s;
    std::optional<xprobe::Sighting> seen;
    // Checks first, then blocks for the next window event; when the deadline passes, wait gives
    // false and the loop ends with the last sighting.
    for (xprobe::Events events(x->display());;) {
        seen = xprobe::find_window(x->display(), "Velmora");
        if ((seen && seen->on_screen(1600, 900)) || !events.wait(deadline))
            break;
    }
    // Killed before the assertions, so a failing check does not leave the launcher running.
    launcher->kill();
    (void)launcher->wait();
    ASSERT_TRUE(seen && seen->on_screen(1600, 900)) << "the installed launcher showed no window";
    // The size the window opens at, the same as in the interface test.
    EXPECT_EQ(seen->width, 1180);
    EXPECT_EQ(seen->height, 720);
}

// The updater starts a new executable this way to see that it runs: no display and no data folder are needed.
TEST(Install, TheLauncherAnswersItsVersionWithoutADisplayOrDataFolder) {
    auto dir = velmora::testing::fresh_dir("version");
    // The shell drops both display variables, reads stdin from /dev/null and writes out and err
    // into the fresh folder, which is also the working directory.
    const std::string command = "cd '" + dir.string() + "' && env -u DISPLAY -u WAYLAND_DISPLAY AppData='" +
                                (dir / "roaming").string() + "' LocalAppData='" + (dir / "local").string() + "' '" +
                                (fs::path(VELMORA_BINARY_DIR) / "velmora").string() +
                                "' --version < /dev/null > out 2> err";
    int status = std::system(command.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto read = [&](const char* name) {
        std::ifstream in(dir / name);
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    EXPECT_EQ(read("out"), "Velmora 1.0.7\n");
    EXPECT_EQ(read("err"), "");
    // Answering the version must not create the data folders it was pointed at.
    EXPECT_FALSE(fs::exists(dir / "roaming"));
    EXPECT_FALSE(fs::exists(dir / "local"));
    fs::remove_all(dir);
}

} // namespace
} // namespace velmora::test
