/*
 * Tests how a launch command is assembled from a resolved version, an account and settings: memory
 * and agent options first, then JVM arguments (the version's or the player's), the main class and
 * the game arguments, with placeholders filled, a classpath built and checked from library files,
 * and the line held to size bounds. The Game fixture writes a client jar and two libraries into a
 * scratch folder and calls build_launch_args with its current fields, so each test edits fields
 * and builds again. Helpers for splitting, substitution, ignore lists, masking and logging are
 * tested on their own.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fmt/format.h>
#include <limits>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "launch/arguments.hpp"
#include "scratch.hpp"

using namespace velmora;
using namespace velmora::launch;
using platform::PlatformTraits;

namespace {

LaunchAccount account() {
    LaunchAccount a;
    a.username = "Steve";
    // Parsed from uppercase hex without dashes; --uuid comes out lowercase and undashed, while the
    // identifier keeps its dashes as --clientId.
    a.uuid = *Uuid::parse("0123456789abcdef0123456789ABCDEF");
    a.identifier = *Uuid::parse("11111111-2222-4333-8444-555555555555");
    a.access_token = "acc-TOKEN";
    a.web_token = "web-TOKEN";
    // Both servers have the id "main": the first has a blank address and the second a real one,
    // which the quick play test uses to show blanks are passed over.
    a.servers = {{"main", "Main", "  ", true}, {"main", "Main 2", "play.example:25566", false}};
    return a;
}

// A game folder with the client jar and two libraries (one with a known size).
struct Game {
    std::filesystem::path root = scratch_dir("game");
    ResolvedVersion version;
    LaunchAccount acc = account();
    config::Settings settings;
    std::optional<MonitorSize> monitor;

    Game() {
        version.id = "1.21.1-fabric";
        version.jar = "1.21.1";
        version.main_class = "net.fabricmc.loader.impl.launch.knot.KnotClient";
        version.assets = "17";
        version.type = "release";
        // a.jar declares 4 bytes and is written as "aaaa"; b.jar declares 0 yet holds one byte and
        // still builds, so a size of 0 is not checked.
        version.libraries = {{{}, "org/a/a.jar", 4}, {{}, "org/b/b.jar", 0}};
        write_text(root / "versions/1.21.1/1.21.1.jar", "jar");
        write_text(root / "libraries/org/a/a.jar", "aaaa");
        write_text(root / "libraries/org/b/b.jar", "b");
    }
    // When limits is empty the build holds the line to kernel_argument_limits(), as the test at
    // the kernel's bound shows.
    std::optional<std::pair<std::size_t, std::size_t>> limits;
    Stop stop;
    Result<LaunchCommand> build(const PlatformTraits& traits = PlatformTraits::linux_x64()) {
        return build_launch_args(LaunchInputs{
            .version = version,
            .account = acc,
            .java = "/usr/bin/java",
            .settings = settings,
            .game_folder = root,
            .versions_folder = root / "versions",
            .libraries_folder = root / "libraries",
            .natives_folder = root / "versions" / (version.id + "-natives"),
            .agent_jar = "/data/authlib-injector.jar",
            .auth_server = "https://site.example/api/yggdrasil",
            .monitor = monitor,
            .traits = traits,
            .argument_limits = limits,
            .stop = stop,
        });
    }
    std::string lib(std::string_view p) const { return (root / "libraries" / p).string(); }
    std::string client() const { return (root / "versions/1.21.1/1.21.1.jar").string(); }
};

ResolvedArgument arg(std::string value, std::vector<ResolvedRule> rules = {}) {
    return {std::move(rules), std::move(value)};
}

ResolvedRule feature_rule(std::string name) {
    ResolvedRule r;
    r.features[std::move(name)] = true;
    return r;
}

bool contains(const std::vector<std::string>& args, std::string_view what) {
    return std::find(args.begin(), args.end(), what) != args.end();
}

} // namespace

TEST(LaunchArguments, MemoryOptions) {
    struct Case {
        std::uint32_t mb;
        const char* xmx;
        const char* xms;
    };
    // -Xms is half of -Xmx rounded down (1025 gives 512, 1026 gives 513) but not below 512, so 100
    // still gets -Xms512M. In each case the agent option follows at index 2, joining the jar and
    // the server URL with '='.
    const Case cases[] = {{4096, "-Xmx4096M", "-Xms2048M"}, {2048, "-Xmx2048M", "-Xms1024M"},
                          {1024, "-Xmx1024M", "-Xms512M"},  {1025, "-Xmx1025M", "-Xms512M"},
                          {1026, "-Xmx1026M", "-Xms513M"},  {100, "-Xmx100M", "-Xms512M"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mb);
        Game g;
        g.settings.memory_mb = c.mb;
        auto cmd = g.build();
        ASSERT_TRUE(cmd);
        EXPECT_EQ(cmd->args[0], c.xmx);
        EXPECT_EQ(cmd->args[1], c.xms);
        EXPECT_EQ(cmd->args[2], "-javaagent:/data/authlib-injector.jar=https://site.example/api/yggdrasil");
    }
}

TEST(LaunchArguments, FullCommandWithVersionJvmArguments) {
    Game g;
    g.version.jvm_arguments = {arg("-Djava.library.path=${natives_directory}"), arg("-cp"), arg("${classpath}"),
                               arg("-DignoreList=bootstraplauncher,${version_name}.jar")};
    g.version.game_arguments = {arg("--username"),
                                arg("${auth_player_name}"),
                                arg("--uuid"),
                                arg("${auth_uuid}"),
                                arg("--accessToken"),
                                arg("${auth_access_token}"),
                                arg("--clientId"),
                                arg("${clientid}"),
                                arg("--width"),
                                arg("${resolution_width}", {feature_rule("has_custom_resolution")}),
                                arg("--demo", {feature_rule("is_demo_user")})};
    // The player's options are set, yet the expected line lacks -Dplayer=1: by default the
    // version's JVM arguments are used instead.
    g.settings.jvm_args = "-Dplayer=1";
    auto cmd = g.build();
    ASSERT_TRUE(cmd) << cmd.error().display();
    // Libraries in declared order, then the client jar, joined by ':' for Linux.
    std::string cp = g.lib("org/a/a.jar") + ":" + g.lib("org/b/b.jar") + ":" + g.client();
    // ${version_name} takes the version id, the client jar's file name joins the ignore list, the
    // main class sits between JVM and game arguments, --width gets 854 because
    // has_custom_resolution holds for the default settings, and --demo is dropped since its
    // feature is false.
    std::vector<std::string> expected{
        "-Xmx4096M",
        "-Xms2048M",
        "-javaagent:/data/authlib-injector.jar=https://site.example/api/yggdrasil",
        "-Djava.library.path=" + (g.root / "versions/1.21.1-fabric-natives").string(),
        "-cp",
        cp,
        "-DignoreList=bootstraplauncher,1.21.1-fabric.jar,1.21.1.jar",
        "net.fabricmc.loader.impl.launch.knot.KnotClient",
        "--username",
        "Steve",
        "--uuid",
        "0123456789abcdef0123456789abcdef",
        "--accessToken",
        "acc-TOKEN",
        "--clientId",
        "11111111-2222-4333-8444-555555555555",
        "--width",
        "854",
    };
    EXPECT_EQ(cmd->args, expected);
    EXPECT_EQ(cmd->program, "/usr/bin/java");
    EXPECT_EQ(cmd->working_directory, g.root);
}

TEST(LaunchArguments, PlayerJvmOptionsReplaceTheVersionsNeverMix) {
    Game g;
    g.version.jvm_arguments = {arg("-Dversion"), arg("-cp"), arg("${classpath}")};
    g.settings.use_version_jvm_args = false;
    g.settings.jvm_args = "-Dfoo=\"a b\" -Xss2M";
    auto cmd = g.build();
    ASSERT_TRUE(cmd);
    EXPECT_FALSE(contains(cmd->args, "-Dversion"));
    // The player's options are split like a shell line and placed right after the three fixed
    // options, followed by the -cp the launcher adds because none of them names a classpath.
    EXPECT_EQ(std::vector<std::string>(cmd->args.begin() + 3, cmd->args.begin() + 6),
              (std::vector<std::string>{"-Dfoo=a b", "-Xss2M", "-cp"}));
    EXPECT_EQ(std::count(cmd->args.begin(), cmd->args.end(), "-cp"), 1);

    // Switching back drops the player's options entirely and adds no second -cp.
    g.settings.use_version_jvm_args = true;
    cmd = g.build();
    ASSERT_TRUE(cmd);
    EXPECT_FALSE(contains(cmd->args, "-Dfoo=a b"));
    EXPECT_TRUE(contains(cmd->args, "-Dversion"));
    EXPECT_EQ(std::count(cmd->args.begin(), cmd->args.end(), "-cp"), 1); // the version's own -cp counts
}

TEST(LaunchArguments, ClasspathFlagsThatCountAndDoNot) {
    // -classpath is taken as the version's own classpath flag, so nothing is added; --class-path
    // is not, so the launcher still adds one -cp.
    for (auto [flag, extra_cp] : {std::pair{"-classpath", 0}, std::pair{"--class-path", 1}}) {
        SCOPED_TRACE(flag);
        Game g;
        g.version.jvm_arguments = {arg(flag), arg("${classpath}")};
        auto cmd = g.build();
        ASSERT_TRUE(cmd);
        EXPECT_EQ(std::count(cmd->args.begin(), cmd->args.end(), "-cp"), extra_cp) << flag;
    }
}

TEST(LaunchArguments, SplitJvmArgs) {
    struct Case {
        const char* text;
        std::vector<std::string> expected;
    };
    // Double or single quotes group text and are removed, tabs and the ideographic space U+3000
    // separate like spaces, an empty quoted pair yields nothing, an unclosed quote runs to the
    // end, and backslashes stay literal.
    const Case cases[] = {
        {"-Dfoo=\"a b\" -Xss2M", {"-Dfoo=a b", "-Xss2M"}},
        {"   ", {}},
        {"\"it's\"", {"it's"}},
        {"'say \"hi\"'", {"say \"hi\""}},
        {"a\t\tb\u3000c", {"a", "b", "c"}},
        {"x \"\" y", {"x", "y"}},
        {"\"open quote runs on", {"open quote runs on"}},
        {"C:\\path\\x", {"C:\\path\\x"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(split_jvm_args(c.text), c.expected) << c.text;
}

TEST(LaunchArguments, PlaceholdersInOnePass) {
    // The key "a${b" shows that a name runs from "${" to the first '}', whatever lies between.
    PlaceholderMap map{{"auth_player_name", "Steve"}, {"classpath", "${auth_player_name}"}, {"a${b", "odd"}};
    struct Case {
        const char* text;
        const char* expected;
    };
    // Unknown and unclosed placeholders stay as written; in "$${...}}" the first '$' has no '{'
    // after it, so it is copied, and the trailing '}' stays literal.
    const Case cases[] = {
        {"${auth_player_name}x${missing}", "Stevex${missing}"},
        {"pre ${unclosed", "pre ${unclosed"},
        {"${classpath}", "${auth_player_name}"}, // an inserted value is never scanned again
        {"${a${b}", "odd"},
        {"$${auth_player_name}}", "$Steve}"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(substitute_placeholders(c.text, map), c.expected) << c.text;
}

TEST(LaunchArguments, IgnoreListGainsTheClientJarOnce) {
    // An empty list gets the name with no comma; entries are compared after trimming spaces, so "
    // 1.21.1.jar " already counts; other -D options are left alone.
    std::vector<std::string> args{"-DignoreList=", "-DignoreList=a.jar , 1.21.1.jar ", "-DignoreList=a,b", "-Dother="};
    add_to_ignore_lists(args, "1.21.1.jar");
    EXPECT_EQ(args, (std::vector<std::string>{"-DignoreList=1.21.1.jar", "-DignoreList=a.jar , 1.21.1.jar ",
                                              "-DignoreList=a,b,1.21.1.jar", "-Dother="}));
}

TEST(LaunchArguments, ClasspathChecks) {
    {
        Game g;
        std::filesystem::remove(g.root / "libraries/org/b/b.jar");
        auto cmd = g.build();
        ASSERT_FALSE(cmd);
        EXPECT_EQ(cmd.error().display(), "Minecraft library is missing: " + g.lib("org/b/b.jar"));
    }
    {
        Game g;
        // One byte more than the 4 written to a.jar.
        g.version.libraries[0].size = 5;
        auto cmd = g.build();
        ASSERT_FALSE(cmd);
        EXPECT_EQ(cmd.error().display(), "Minecraft library has invalid size: " + g.lib("org/a/a.jar"));
    }
    {
        Game g;
        std::filesystem::remove(g.root / "versions/1.21.1/1.21.1.jar");
        auto cmd = g.build();
        ASSERT_FALSE(cmd);
        EXPECT_EQ(cmd.error().display(), "Minecraft client jar is missing: " + g.client());
    }
    {
        // Libraries of another platform are never looked at; repeated paths give one entry; the client jar is last
        // even when a library names the same file.
        Game g;
        ResolvedRule windows_only;
        windows_only.os_name = "windows";
        // This jar is absent on disk, which matters only for the Windows build below.
        g.version.libraries.push_back({{windows_only}, "org/win/only.jar", 0});
        g.version.libraries.push_back({{}, "org/a/a.jar", 0});
        // The repeated org/a/a.jar adds nothing; this path reaches the client jar through ".." but
        // differs as text, so it stays in and the client jar is still appended last.
        g.version.libraries.push_back({{}, "../versions/1.21.1/1.21.1.jar", 0});
        auto cmd = g.build();
        ASSERT_TRUE(cmd) << cmd.error().display();
        auto cp = std::find(cmd->args.begin(), cmd->args.end(), "-cp")[1];
        EXPECT_EQ(cp, g.lib("org/a/a.jar") + ":" + g.lib("org/b/b.jar") + ":" + g.lib("../versions/1.21.1/1.21.1.jar") +
                          ":" + g.client());
        // Built for Windows the rule matches, so the absent jar is reported.
        auto win = g.build(PlatformTraits::windows_x64());
        ASSERT_FALSE(win);
        EXPECT_EQ(win.error().display(), "Minecraft library is missing: " + g.lib("org/win/only.jar"));
    }
}

TEST(LaunchArguments, ResolutionAndFullscreen) {
    struct Case {
        bool fullscreen;
        std::uint32_t width, height;
        std::optional<MonitorSize> monitor;
        std::string resolution; // "" when the placeholders stay unfilled
    };
    // Windowed uses the settings' size unless a dimension is 0; fullscreen uses the monitor's size
    // and leaves the placeholders unfilled when the monitor is unknown or has a 0 width.
    const Case cases[] = {
        {false, 854, 480, std::nullopt, "854x480"}, {false, 0, 480, MonitorSize{1920, 1080}, ""},
        {true, 854, 480, std::nullopt, ""},         {true, 854, 480, MonitorSize{2560, 1440}, "2560x1440"},
        {true, 854, 480, MonitorSize{0, 1440}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << (c.fullscreen ? "fullscreen " : "windowed ") << c.width << "x" << c.height << ", monitor "
                     << (c.monitor ? std::to_string(c.monitor->width) + "x" + std::to_string(c.monitor->height)
                                   : "unknown"));
        Game g;
        g.settings.fullscreen = c.fullscreen;
        g.settings.window_width = c.width;
        g.settings.window_height = c.height;
        g.monitor = c.monitor;
        g.version.game_arguments = {arg("${resolution_width}x${resolution_height}")};
        auto cmd = g.build();
        ASSERT_TRUE(cmd);
        auto main = std::find(cmd->args.begin(), cmd->args.end(), g.version.main_class);
        EXPECT_EQ(main[1], c.resolution.empty() ? "${resolution_width}x${resolution_height}" : c.resolution);
        // Fullscreen adds --fullscreen as the very last argument.
        EXPECT_EQ(cmd->args.back() == "--fullscreen", c.fullscreen);
        // The features map holds six entries in every case, and has_custom_resolution is true
        // exactly when the placeholders were filled.
        auto features = launch_features(g.settings, c.monitor, false);
        EXPECT_EQ(features.at("has_custom_resolution"), !c.resolution.empty());
        EXPECT_EQ(features.size(), 6u);
    }
}

TEST(LaunchArguments, QuickPlayServer) {
    auto servers = account().servers;
    config::Settings s;
    EXPECT_EQ(find_quick_play_server(servers, s), nullptr);
    // Server ids match case-sensitively.
    s.server = "MAIN";
    EXPECT_EQ(find_quick_play_server(servers, s), nullptr);
    s.server = "main"; // the first with a blank address is passed over
    ASSERT_NE(find_quick_play_server(servers, s), nullptr);
    EXPECT_EQ(find_quick_play_server(servers, s)->address, "play.example:25566");

    Game g;
    g.version.game_arguments = {arg("--quickPlayMultiplayer"), arg("${quickPlayMultiplayer}")};
    // The address keeps its spaces; an unknown server id leaves the placeholder in place.
    g.acc.servers = {{"solo", "Solo", " host ", false}};
    g.settings.server = "solo";
    auto cmd = g.build();
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->args.back(), " host "); // used exactly as stored
    g.settings.server = "other";
    cmd = g.build();
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->args.back(), "${quickPlayMultiplayer}");
}

TEST(LaunchArguments, LoggingArgumentNamesTheConfigFile) {
    Game g;
    g.version.logging = ResolvedLogging{"-Dlog4j.configurationFile=${path}", "client-1.12.xml"};
    auto cmd = g.build();
    ASSERT_TRUE(cmd);
    EXPECT_TRUE(
        contains(cmd->args, "-Dlog4j.configurationFile=" + (g.root / "assets/log_configs/client-1.12.xml").string()));
    // An empty logging argument adds nothing, so index 3 is the launcher's -cp right after the
    // memory and agent options.
    g.version.logging = ResolvedLogging{"", "client.xml"};
    cmd = g.build();
    ASSERT_TRUE(cmd);
    EXPECT_EQ(cmd->args[3], "-cp");
}

TEST(LaunchArguments, MaskedCommandLineHidesTokens) {
    LaunchCommand cmd{
        "/usr/bin/java", {"--accessToken", "acc-TOKEN", "-Dx=acc-TOKENacc-TOKEN", "web-TOKEN", "a b"}, "/game"};
    // Each occurrence becomes ***, also inside a longer argument (two in a row give ******);
    // arguments with spaces are printed without quotes, and empty tokens mask nothing.
    EXPECT_EQ(masked_command_line(cmd, "acc-TOKEN", "web-TOKEN"), "/usr/bin/java --accessToken *** -Dx=****** *** a b");
    EXPECT_EQ(masked_command_line(cmd, "", ""),
              "/usr/bin/java --accessToken acc-TOKEN -Dx=acc-TOKENacc-TOKEN web-TOKEN a b");
}

// The kernel's bounds are known before anything is expanded: a command line past them is refused without being
// built, whatever the placeholders would grow to.
TEST(LaunchArguments, CommandLinePastTheKernelsBoundsIsRefused) {
    struct Case {
        const char* name;
        std::size_t total, each;
        std::size_t copies;
        const char* message;
    };
    // With 2000 copies of the classpath the total passes 64 KiB; with 64 bytes per argument a
    // single classpath is already too long, and the message gives 63, the longest length that
    // leaves room for the closing NUL.
    const Case cases[] = {
        {"many class paths", 64 * 1024, 32 * 1024, 2000,
         "The game's command line would be longer than the system allows (65536 bytes)"},
        {"one argument too long", 1 << 20, 64, 1,
         "An argument of the game's command line would be longer than the system allows (63 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Game g;
        g.limits = std::pair{c.total, c.each};
        for (std::size_t i = 0; i < c.copies; ++i)
            g.version.game_arguments.push_back(arg("${classpath}"));
        auto cmd = g.build();
        ASSERT_FALSE(cmd);
        EXPECT_EQ(cmd.error().kind(), LauncherError::Kind::Launch);
        EXPECT_EQ(cmd.error().message(), c.message);
    }
    // The same line within the bounds is built.
    Game g;
    g.limits = std::pair{std::size_t{64 * 1024}, std::size_t{32 * 1024}};
    // Twenty copies stay under the same 64 KiB total.
    for (int i = 0; i < 20; ++i)
        g.version.game_arguments.push_back(arg("${classpath}"));
    ASSERT_TRUE(g.build());
    // What the kernel allows here, less the environment.
    auto [total, each] = kernel_argument_limits();
    EXPECT_GT(total, 0u);
    EXPECT_LE(total, static_cast<std::size_t>(::sysconf(_SC_ARG_MAX)));
    // 32 pages matches the Linux cap on one exec argument string.
    EXPECT_EQ(each, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)) * 32);
}

TEST(LaunchArguments, SubstitutedLengthMatchesTheSubstitution) {
    const PlaceholderMap map{{"a", "12345"}, {"empty", ""}};
    for (const char* text : {"", "plain", "${a}", "x${a}y${a}", "${empty}", "${unknown}", "${a", "${}", "$${a}}"}) {
        SCOPED_TRACE(text);
        // The length is computed without building the string and must agree on every edge case,
        // including unknown, unclosed and empty names.
        EXPECT_EQ(substituted_length(text, map), substitute_placeholders(text, map).size());
    }
}

TEST(LaunchArguments, LoggedCommandLineIsBounded) {
    LaunchAccount acc = account();
    LaunchCommand small{"/usr/bin/java", {"--accessToken", "acc-TOKEN"}, "/game"};
    EXPECT_EQ(logged_command_line(small, acc), "/usr/bin/java --accessToken ***");
    // A long line is cut at a character's edge (a two-byte character straddles the cut).
    std::string filler(kLoggedCommandLineLimit - std::string("/usr/bin/java ").size() - 1, 'x');
    LaunchCommand big{"/usr/bin/java", {filler + "\xC3\xA9" + std::string(100000, 'y')}, "/game"};
    const std::string logged = logged_command_line(big, acc);
    EXPECT_LE(logged.size(), kLoggedCommandLineLimit + 40);
    EXPECT_EQ(logged, "/usr/bin/java " + filler + " … (100002 more bytes)");
}

// The client jar's name that joins an ignore list is counted before the line is built: the grown list is one
// argument, held to the bound on each (exactly at it is refused, one byte below it is built), and the line to the
// bound on all.
TEST(LaunchArguments, TheJarNameJoiningAnIgnoreListIsCountedAgainstTheBounds) {
    const std::string prefix = "-DignoreList=bootstraplauncher";
    const std::size_t grows_by = std::string(",1.21.1.jar").size();
    constexpr std::size_t each = 512;
    struct Case {
        std::size_t grown; // the list's length once the jar's name has joined it
        bool built;
    } cases[] = {{each - 1, true}, {each, false}, {each + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.grown);
        Game g;
        g.settings.use_version_jvm_args = true;
        g.limits = std::pair{std::size_t{1} << 20, each};
        // Sized so the list plus ",1.21.1.jar" is exactly c.grown bytes: for 511, 500 bytes before
        // the name joins.
        const std::string list = prefix + std::string(c.grown - grows_by - prefix.size(), 'x');
        g.version.jvm_arguments = {arg(list)};
        auto cmd = g.build();
        ASSERT_EQ(cmd.has_value(), c.built) << (cmd ? std::string("built") : cmd.error().message());
        if (c.built) {
            EXPECT_TRUE(contains(cmd->args, list + ",1.21.1.jar"));
        } else {
            // 511 is each - 1: an argument of 512 bytes leaves no room for its NUL.
            EXPECT_EQ(cmd.error().message(),
                      "An argument of the game's command line would be longer than the system allows (511 bytes)");
        }
    }
    // The bound on all: what the built line takes, each argument with its NUL and its pointer (and the program's,
    // and the list's end), less one byte, is too little once the lists have grown.
    Game g;
    g.settings.use_version_jvm_args = true;
    g.version.jvm_arguments = {arg(prefix), arg("-DignoreList=a.jar")};
    auto roomy = g.build();
    ASSERT_TRUE(roomy);
    ASSERT_TRUE(contains(roomy->args, prefix + ",1.21.1.jar"));
    // The program's string with its NUL, plus two pointers: the program's own argv slot and the
    // array's closing null.
    std::size_t takes = std::string("/usr/bin/java").size() + 1 + 2 * sizeof(char*);
    for (const auto& a : roomy->args)
        takes += a.size() + 1 + sizeof(char*);
    // takes was measured on the built line, grown lists included, so one byte less must be
    // refused.
    g.limits = std::pair{takes - 1, std::size_t{1} << 20};
    auto tight = g.build();
    ASSERT_FALSE(tight) << "built, though its grown lists pass the bound on all by a byte";
    EXPECT_EQ(tight.error().message(), "The game's command line would be longer than the system allows (" +
                                           std::to_string(takes - 1) + " bytes)");
}

// The bound on each argument is the kernel's: one of the longest length it takes is built and starts a program;
// one byte longer is refused, as the kernel refuses it.
TEST(LaunchArguments, AnArgumentAtTheKernelsBoundIsRefusedAndOneBelowItIsBuilt) {
    const auto [total, each] = kernel_argument_limits();
    // The long argument also counts toward the total, so the total needs room beyond it; otherwise
    // the kernel would refuse for another reason.
    ASSERT_LT(each + 4096, total) << "the environment leaves too little room for this test";
    struct Case {
        std::size_t length;
        bool built;
    } cases[] = {{each - 1, true}, {each, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.length);
        const std::string long_one(c.length, 'x');
        Game g;
        g.version.game_arguments = {arg(long_one)};
        auto cmd = g.build();
        ASSERT_EQ(cmd.has_value(), c.built) << (cmd ? std::string("built") : cmd.error().message());
        if (!c.built) {
            EXPECT_EQ(cmd.error().message(),
                      "An argument of the game's command line would be longer than the system allows (" +
                          std::to_string(each - 1) + " bytes)");
        }
        // The kernel agrees.
        char* argv[] = {const_cast<char*>("true"), const_cast<char*>(long_one.c_str()), nullptr};
        pid_t pid = 0;
        // The kernel refuses an argument of exactly each bytes with E2BIG, matching the build's
        // refusal.
        const int started = ::posix_spawn(&pid, "/bin/true", nullptr, nullptr, argv, environ);
        // The child is reaped only when it started.
        if (started == 0) {
            int status = 0;
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        }
        EXPECT_EQ(started, c.built ? 0 : E2BIG);
    }
}

// One argument element whose single rule is megabytes long, over a list of 200,000 values, read from its file and
// built: the rule is looked at once for the element, not once per value (which would take hours here).
TEST(LaunchArguments, OneRuleOverManyValuesIsEvaluatedOnceForTheElement) {
    constexpr std::size_t kValues = 200'000;
    std::string features;
    for (int f = 0; f < 100'000; ++f)
        features += fmt::format(R"({}"f{:06}":false)", f == 0 ? "" : ",", f);
    struct Case {
        const char* name;
        std::string rule;
    };
    const Case cases[] = {
        // No "64" in it: the arch does not match, so the disallow rule holds. Every position is a near miss.
        {"a 4 MB os.arch", R"({"action":"disallow","os":{"arch":")" + std::string(4'000'000, '6') + R"("}})"},
        // Names the launch does not know count as false: the rule matches and holds.
        {"100,000 features", R"({"action":"allow","features":{)" + features + "}}"},
    };
    std::string items;
    for (std::size_t i = 0; i < kValues; ++i)
        items += i == 0 ? R"("v")" : R"(,"v")";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Game g;
        // One element whose rule list guards 200,000 values, then a plain "--last"; every value
        // and --last must appear, so the rule held.
        write_text(g.root / "versions/fan/fan.json", R"({"jar":"1.21.1","arguments":{"game":[{"rules":[)" + c.rule +
                                                         R"(],"value":[)" + items + R"(]},"--last"]}})");
        auto version = load_launch_version(g.root / "versions", "fan", PlatformTraits::linux_x64());
        ASSERT_TRUE(version) << version.error().display();
        g.version = std::move(*version);
        // The total bound is lifted, so only the rule's evaluation is under test.
        g.limits = std::pair{std::numeric_limits<std::size_t>::max(), std::size_t{1} << 20};
        auto cmd = g.build();
        ASSERT_TRUE(cmd) << cmd.error().display();
        EXPECT_EQ(std::count(cmd->args.begin(), cmd->args.end(), "v"), static_cast<std::ptrdiff_t>(kValues));
        EXPECT_EQ(cmd->args.back(), "--last");
    }
}

// A raised stop (the launch's cancel, the launcher's exit) ends the build of a long command line with its reason.
TEST(LaunchArguments, ACancelOrTheExitEndsTheBuild) {
    for (const bool exit : {false, true}) {
        SCOPED_TRACE(exit ? "exit" : "cancel");
        StopSource cancel(LauncherError::cancelled());
        StopSource closing(LauncherError::network("the launcher is closing"));
        Game g;
        g.limits = std::pair{std::numeric_limits<std::size_t>::max(), std::size_t{1} << 20};
        for (int i = 0; i < 100'000; ++i)
            g.version.game_arguments.push_back(arg("${auth_player_name}"));
        // Both sources are fresh each iteration; the stop watches cancel first, then closing, and
        // the first build passes because neither is raised yet.
        g.stop = Stop(&cancel).then(Stop(&closing));
        ASSERT_TRUE(g.build());
        (exit ? closing : cancel).raise();
        auto cmd = g.build();
        ASSERT_FALSE(cmd);
        // The error is the raised source's own reason, so a cancel and a closing launcher stay
        // distinguishable.
        EXPECT_EQ(cmd.error(), exit ? closing.reason() : cancel.reason());
    }
}
