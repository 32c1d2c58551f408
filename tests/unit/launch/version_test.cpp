#include <gtest/gtest.h>

#include <fmt/format.h>

#include "launch/version.hpp"
#include "scratch.hpp"

using namespace velmora;
using namespace velmora::launch;
using platform::PlatformTraits;

namespace {

const PlatformTraits& windows = PlatformTraits::windows_x64();
const PlatformTraits& linux_traits = PlatformTraits::linux_x64();

struct Versions {
    // One level down, so that a test can put files beside it.
    std::filesystem::path dir = [] {
        auto versions = scratch_dir("game") / "versions";
        std::filesystem::create_directory(versions);
        return versions;
    }();
    void add(const std::string& id, std::string_view json) { write_text(dir / id / (id + ".json"), json); }
    Result<ResolvedVersion> load(std::string_view id, const PlatformTraits& traits = windows) {
        return load_launch_version(dir, id, traits);
    }
};

ResolvedVersion merged(std::string_view json, const PlatformTraits& traits = windows) {
    auto raw = parse_raw_version(json);
    EXPECT_TRUE(raw) << (raw ? "" : raw.error().message());
    return raw ? merge_version("req", *raw, std::nullopt, traits) : ResolvedVersion{};
}

std::vector<std::string> values(const std::vector<ResolvedArgument>& args) {
    std::vector<std::string> out;
    for (const auto& a : args)
        out.push_back(a.value);
    return out;
}

std::vector<std::string> paths(const std::vector<ResolvedLibrary>& libs) {
    std::vector<std::string> out;
    for (const auto& l : libs)
        out.push_back(l.path);
    return out;
}

ResolvedRule rule(std::string_view json) {
    auto args = read_argument_list(json::parse_strict(fmt::format(R"([{{"rules":[{}],"value":"x"}}])", json)).value());
    EXPECT_EQ(args.size(), 1u);
    EXPECT_EQ(args[0].rules.size(), 1u) << json;
    return args[0].rules.at(0);
}

} // namespace

TEST(VersionFiles, DefaultsOfAFileWithoutOptionalKeys) {
    auto v = merged(R"({"id":"1.21.1"})");
    EXPECT_EQ(v.id, "1.21.1");
    EXPECT_EQ(v.jar, "1.21.1");
    EXPECT_EQ(v.main_class, "net.minecraft.client.main.Main");
    EXPECT_EQ(v.assets, "legacy");
    EXPECT_EQ(v.type, "release");
    EXPECT_EQ(v.java_major, 21u);
    EXPECT_FALSE(v.logging);
    EXPECT_EQ(merged("{}").id, "req");
    EXPECT_EQ(merged(R"({"jar":""})").jar, ""); // a present key counts even when empty
    EXPECT_EQ(merged(R"({"javaVersion":{"component":"x"}})").java_major, 21u);
}

TEST(VersionFiles, IdKeyWinsOverFolderNameAndLeadsTheJar) {
    Versions vs;
    vs.add("folder", R"({"id":"inner"})");
    auto v = vs.load("folder");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->id, "inner");
    EXPECT_EQ(client_jar_path(*v, vs.dir), vs.dir / "inner" / "inner.jar");
}

TEST(VersionFiles, ChainMergesChildOverParent) {
    Versions vs;
    vs.add("base", R"({"id":"base","mainClass":"Base","assets":"17","type":"release","javaVersion":{"majorVersion":17},
        "libraries":[{"name":"a:a:1","downloads":{"artifact":{"path":"a/a.jar","size":3}}}],
        "arguments":{"jvm":["-Dbase"],"game":["--base"]},
        "logging":{"client":{"argument":"-Dlog=${path}","file":{"id":"client.xml"}}}})");
    vs.add("loader", R"({"id":"loader","inheritsFrom":"base","mainClass":"Loader","javaVersion":{},
        "libraries":[{"name":"b:b:1","downloads":{"artifact":{"path":"b/b.jar"}}}],
        "arguments":{"jvm":["-Dloader"]},"minecraftArguments":"--x  y\t--z"})");
    auto v = vs.load("loader");
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->jar, "base"); // a child without jar launches the parent's
    EXPECT_EQ(client_jar_path(*v, vs.dir), vs.dir / "base" / "base.jar");
    EXPECT_EQ(v->main_class, "Loader");
    EXPECT_EQ(v->assets, "17");
    EXPECT_EQ(v->java_major, 17u); // javaVersion without majorVersion takes the parent's
    EXPECT_EQ(paths(v->libraries), (std::vector<std::string>{"a/a.jar", "b/b.jar"}));
    EXPECT_EQ(v->libraries[0].size, 3u);
    EXPECT_EQ(values(v->jvm_arguments), (std::vector<std::string>{"-Dbase", "-Dloader"}));
    EXPECT_EQ(values(v->game_arguments), (std::vector<std::string>{"--base", "--x", "y", "--z"}));
    ASSERT_TRUE(v->logging);
    EXPECT_EQ(*v->logging, (ResolvedLogging{"-Dlog=${path}", "client.xml"}));
}

TEST(VersionFiles, ChainFailuresNameTheFileThatFailed) {
    Versions vs;
    vs.add("A", R"({"inheritsFrom":"B"})");
    vs.add("B", R"({"inheritsFrom":"A"})");
    vs.add("self", R"({"inheritsFrom":"self"})");
    vs.add("orphan", R"({"inheritsFrom":"missing"})");
    vs.add("child", R"({"inheritsFrom":"broken"})");
    vs.add("broken", R"({"id":"x","id":"y"})");
    vs.add("latin1", "{\"id\":\"caf\xE9\"}");
    // Argument lists nested 200,000 deep, in the launched file and in a parent.
    const std::string deep = std::string(200'000, '[') + std::string(200'000, ']');
    vs.add("deep-game", R"({"arguments":{"game":)" + deep + "}}");
    vs.add("deep-jvm", R"({"inheritsFrom":"deep-parent"})");
    vs.add("deep-parent", R"({"arguments":{"jvm":)" + deep + "}}");
    struct Case {
        const char* id;
        std::string prefix;
    };
    const Case cases[] = {
        {"A", "Circular version inheritance detected at A"},
        {"self", "Circular version inheritance detected at self"},
        {"orphan", "Version file is unreadable (" + (vs.dir / "missing" / "missing.json").string() +
                       "): No such file or directory"},
        {"child", "Version file is malformed (broken): duplicate field `id`"},
        {"latin1", "Version file is unreadable (" + (vs.dir / "latin1" / "latin1.json").string() + "): "},
        {"deep-game",
         "Version file is malformed (deep-game): parse error at line 1, column 532: nesting deeper than 512"},
        {"deep-jvm", "Version file is malformed (deep-parent): parse error at line 1, column 531: nesting deeper than"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        auto v = vs.load(c.id);
        ASSERT_FALSE(v) << c.id;
        EXPECT_EQ(v.error().kind(), LauncherError::Kind::Launch);
        EXPECT_TRUE(v.error().message().starts_with(c.prefix)) << v.error().message();
    }
}

// Version files are read whole: one past the bound (the launched file or a parent; sparse, nothing is written to
// make it) is unreadable and names its path, before any of it is parsed. One at the bound still resolves.
TEST(VersionFiles, AFilePastTheBoundIsUnreadable) {
    Versions vs;
    vs.add("child", R"({"inheritsFrom":"huge"})");
    vs.add("huge", "{}");
    std::filesystem::resize_file(vs.dir / "huge" / "huge.json", std::uintmax_t{1} << 30);
    // Just past the bound, as a parser would take it: white space after the document.
    std::string over = R"({"id":"over"})";
    over.resize(kVersionFileLimitBytes + 1, ' ');
    vs.add("over", over);
    std::string at = R"({"id":"at","arguments":{"game":["--at"]}})";
    at.resize(kVersionFileLimitBytes, ' ');
    vs.add("at", at);

    for (const char* id : {"child", "over"}) {
        SCOPED_TRACE(id);
        auto v = vs.load(id);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().kind(), LauncherError::Kind::Launch);
        const std::string name = std::string(id) == "child" ? "huge" : id;
        EXPECT_TRUE(v.error().message().starts_with("Version file is unreadable (" +
                                                    (vs.dir / name / (name + ".json")).string() + "): "))
            << v.error().message();
        EXPECT_NE(v.error().message().find("larger than"), std::string::npos) << v.error().message();
    }
    auto v = vs.load("at");
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(values(v->game_arguments), (std::vector<std::string>{"--at"}));
}

// A chain ten thousand files deep is walked without recursion: it resolves, or ends in the loop error, never in a
// crash.
TEST(VersionFiles, DeepChainsResolveOrReportTheirLoop) {
    constexpr int depth = 10'000;
    Versions vs;
    vs.add(
        "1.20.1",
        R"({"id":"1.20.1","mainClass":"Main","libraries":[{"name":"a:a:1","downloads":{"artifact":{"path":"a/a.jar"}}}]})");
    for (int i = 0; i < depth; ++i) {
        std::string parent = i == 0 ? "1.20.1" : fmt::format("c{}", i - 1);
        vs.add(fmt::format("c{}", i),
               fmt::format(R"({{"inheritsFrom":"{}","arguments":{{"game":["--c{}"]}}}})", parent, i));
    }
    // The same depth ending in a loop: l0 inherits from the last of its chain.
    for (int i = 0; i < depth; ++i) {
        std::string parent = fmt::format("l{}", i == 0 ? depth - 1 : i - 1);
        vs.add(fmt::format("l{}", i), fmt::format(R"({{"inheritsFrom":"{}"}})", parent));
    }

    auto top = fmt::format("c{}", depth - 1);
    auto v = vs.load(top);
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->id, top);
    EXPECT_EQ(v->jar, "1.20.1");
    EXPECT_EQ(v->main_class, "Main");
    EXPECT_EQ(paths(v->libraries), (std::vector<std::string>{"a/a.jar"}));
    ASSERT_EQ(v->game_arguments.size(), std::size_t{depth});
    EXPECT_EQ(v->game_arguments.front().value, "--c0");
    EXPECT_EQ(v->game_arguments.back().value, fmt::format("--c{}", depth - 1));

    auto looped = vs.load(fmt::format("l{}", depth - 1));
    ASSERT_FALSE(looped);
    EXPECT_EQ(looped.error().kind(), LauncherError::Kind::Launch);
    EXPECT_EQ(looped.error().message(), fmt::format("Circular version inheritance detected at l{}", depth - 1));
}

// Every id and path a version file names stays below its folder: nothing outside the game folder is read or put
// on the class path.
TEST(VersionFiles, NamesThatLeaveTheirFolderAreRefused) {
    Versions vs;
    // A parent that must never be read: it would add a library from outside.
    const auto outside = vs.dir.parent_path() / "outside";
    write_text(outside / "parent.json", R"({"libraries":[{"name":"x","downloads":{"artifact":{"path":"x.jar"}}}]})");
    const std::string absolute = (outside / "parent").string();
    auto library = [](std::string_view path) {
        return fmt::format(R"({{"libraries":[{{"name":"a","downloads":{{"artifact":{{"path":"{}"}}}}}}]}})", path);
    };
    struct Case {
        std::string json;
        std::string value; // named in the error
    };
    const Case cases[] = {
        {R"({"inheritsFrom":")" + absolute + R"("})", absolute},
        {R"({"inheritsFrom":"../outside/parent"})", "../outside/parent"},
        {R"({"inheritsFrom":"a/b"})", "a/b"},
        {R"({"inheritsFrom":".."})", ".."},
        {library("/etc/passwd"), "/etc/passwd"},
        {library("../../outside/x.jar"), "../../outside/x.jar"},
        {library("a/../../x.jar"), "a/../../x.jar"},
        {library("C:/x.jar"), "C:/x.jar"},
        {R"({"jar":"../outside/x"})", "../outside/x"},
        {R"({"jar":"/tmp/x"})", "/tmp/x"},
        {R"({"id":"../../x"})", "../../x"}, // the id leads the jar
        {R"({"logging":{"client":{"file":{"id":"../../../secret.xml"}}}})", "../../../secret.xml"},
        // A parent's own library is refused while the parent is read.
        {R"({"inheritsFrom":"bad-parent"})", "/abs.jar"},
    };
    vs.add("bad-parent", library("/abs.jar"));
    int n = 0;
    for (const auto& c : cases) {
        const std::string id = "case" + std::to_string(n++);
        vs.add(id, c.json);
        auto v = vs.load(id, linux_traits);
        ASSERT_FALSE(v) << c.json;
        EXPECT_EQ(v.error().kind(), LauncherError::Kind::Security) << c.json;
        EXPECT_EQ(v.error().display(), "Unsafe managed path: " + c.value) << c.json;
    }
    EXPECT_FALSE(load_launch_version(vs.dir, "../outside/parent", linux_traits));

    // Plain names still load.
    vs.add("good", R"({"inheritsFrom":"base","jar":"base","logging":{"client":{"file":{"id":"client-1.12.xml"}}}})");
    vs.add("base", library("org/ow2/asm/asm/9.6/asm-9.6.jar"));
    auto good = vs.load("good", linux_traits);
    ASSERT_TRUE(good) << good.error().display();
    EXPECT_EQ(paths(good->libraries), std::vector<std::string>{"org/ow2/asm/asm/9.6/asm-9.6.jar"});
}

TEST(VersionFiles, MalformedFiles) {
    const char* cases[] = {
        R"({"id":"a"} x)",                                        // trailing content
        R"({"id":5})",                                            // wrong type
        R"({"libraries":[{"downloads":{}}]})",                    // library without name
        R"({"libraries":[{"name":null}]})",                       // required key null
        R"({"javaVersion":{"majorVersion":21.0}})",               // a float is no integer
        R"({"javaVersion":{"majorVersion":4294967296}})",         // beyond u32
        R"({"libraries":[{"name":"a","rules":[{"action":1}]}]})", // library rules are strict
        R"({"arguments":{"game":"--x"}})",                        // arguments lists must be arrays
        "\xEF\xBB\xBF{}",                                         // byte-order mark
        R"([])",
    };
    for (const char* text : cases)
        EXPECT_FALSE(parse_raw_version(text)) << text;
    EXPECT_TRUE(parse_raw_version(R"({"id":null,"os":{"version":"x"},"extra":[1]} )"));
}

TEST(VersionFiles, LibraryResolution) {
    auto v = merged(R"({"libraries":[
        {"name":"native","natives":{"windows":"natives-windows-${arch}","linux":"natives-linux"},
         "downloads":{"classifiers":{"natives-windows-64":{"path":"n/win64.jar"},"natives-linux":{"path":"n/l.jar"}}}},
        {"name":"only:name","url":"https://repo.example/"},
        {"name":"nopath","downloads":{"artifact":{"url":"u"},"classifiers":{"natives-windows-64":{"path":"z.jar"}}},
         "natives":{"windows":"natives-windows-64"}},
        {"name":"emptypath","downloads":{"artifact":{"path":""}}},
        {"name":"noclassifier","natives":{"windows":"natives-windows"},"downloads":{"classifiers":{}}},
        {"name":"plain","downloads":{"artifact":{"path":"p.jar","size":10}},"rules":[{"action":"allow"}]}
    ]})");
    EXPECT_EQ(paths(v.libraries), (std::vector<std::string>{"n/win64.jar", "p.jar"}));
    EXPECT_EQ(v.libraries[1].rules.size(), 1u);

    auto on_linux = merged(R"({"libraries":[{"name":"native","natives":{"windows":"natives-windows-${arch}",
        "linux":"natives-linux"},"downloads":{"classifiers":{"natives-linux":{"path":"n/l.jar"}}}}]})",
                           linux_traits);
    EXPECT_EQ(paths(on_linux.libraries), (std::vector<std::string>{"n/l.jar"}));
}

TEST(VersionFiles, ArgumentReadingIsLenient) {
    auto args = read_argument_list(json::parse_strict(R"([
        "plain", 5, null, true, ["nested"],
        {"rules":"not a list","value":"unconditional"},
        {"rules":[{"action":"allow"},{"action":7}],"value":"bad rule drops all rules"},
        {"value":["a", 1, "b"]},
        {"value":{"x":1}},
        {"rules":[{"action":"allow","features":{"is_demo_user":true}}],"value":["d1","d2"]}
    ])")
                                       .value());
    EXPECT_EQ(values(args),
              (std::vector<std::string>{"plain", "unconditional", "bad rule drops all rules", "a", "b", "d1", "d2"}));
    EXPECT_TRUE(args[1].rules.empty());
    EXPECT_TRUE(args[2].rules.empty());
    EXPECT_EQ(args[5].rules.size(), 1u);
    EXPECT_EQ(args[5].rules, args[6].rules);
}

// The items of one element's value list share its rules: a long rule list over a long value list is held once.
TEST(VersionFiles, AnElementsRulesAreSharedByItsItems) {
    std::string rules;
    for (int i = 0; i < 2000; ++i)
        rules += fmt::format(R"({}{{"action":"allow","features":{{"f{}":false}}}})", i == 0 ? "" : ",", i);
    std::string items;
    for (int i = 0; i < 2000; ++i)
        items += fmt::format(R"({}"v{}")", i == 0 ? "" : ",", i);
    auto args =
        read_argument_list(json::parse_strict(fmt::format(R"([{{"rules":[{}],"value":[{}]}}])", rules, items)).value());
    ASSERT_EQ(args.size(), 2000u);
    EXPECT_EQ(args[0].rules.size(), 2000u);
    for (const auto& arg : args)
        EXPECT_TRUE(arg.rules.shares(args[0].rules));
}

// What a chain keeps is bounded as a whole: files each under their own bound that together, or alone, would keep
// hundreds of MB are refused with the file that passed the bound, before their lists are read.
TEST(VersionFiles, AChainKeepingTooMuchIsRefused) {
    auto many = [](std::string_view element, std::size_t count) {
        std::string out;
        out.reserve(count * (element.size() + 1));
        for (std::size_t i = 0; i < count; ++i) {
            if (i != 0)
                out += ',';
            out += element;
        }
        return out;
    };
    Versions vs;
    const std::size_t over = kVersionChainLimitBytes / sizeof(ResolvedArgument) + 1;
    // Empty objects give no argument, yet each costs its slot.
    vs.add("objects", fmt::format(R"({{"arguments":{{"game":[{}]}}}})", many("{}", over)));
    // Two files of empty strings, each under the bound alone.
    vs.add("strings-parent", fmt::format(R"({{"arguments":{{"jvm":[{}]}}}})", many(R"("")", over / 2 + 1)));
    vs.add("strings", fmt::format(R"({{"inheritsFrom":"strings-parent","arguments":{{"game":[{}]}}}})",
                                  many(R"("")", over / 2 + 1)));
    vs.add("items", fmt::format(R"({{"arguments":{{"game":[{{"value":[{}]}}]}}}})", many(R"("")", over)));
    // Nothing kept, but far more than the bound while it is read: refused as it is parsed.
    const std::size_t parsed_over = kVersionChainLimitBytes / json::value_cost + 1;
    vs.add("unused", fmt::format(R"({{"unused":[{}],"mainClass":"Main"}})", many("{}", parsed_over)));
    for (const auto& [id, named] : {std::pair{"objects", "objects"}, std::pair{"strings", "strings-parent"},
                                    std::pair{"items", "items"}, std::pair{"unused", "unused"}}) {
        SCOPED_TRACE(id);
        auto v = vs.load(id);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().kind(), LauncherError::Kind::Launch);
        EXPECT_EQ(
            v.error().message(),
            fmt::format("Version files are too large ({}): the chain up to this file needs more than 64 MiB", named));
    }
    vs.add("half", fmt::format(R"({{"arguments":{{"game":[{}]}}}})", many(R"("")", over / 2)));
    auto half = vs.load("half");
    ASSERT_TRUE(half) << half.error().display();
    EXPECT_EQ(half->game_arguments.size(), over / 2);
}

// Each file's own texts, its rules' os strings and feature maps, its natives and logging argument are held until the
// merge: the chain's bound counts them, so a chain of files whose bulk the launch never uses is refused early, at the
// file that passes the bound. Scaled down (a 1 MiB bound, texts of 128 KiB) and at the real size.
TEST(VersionFiles, AChainIsRefusedForEverythingItsFilesKeep) {
    constexpr std::uint64_t bound = std::uint64_t{1} << 20;
    const std::string big(128 << 10, 'x');
    struct Case {
        const char* name;
        std::size_t files;
        std::string body; // the members of each file besides its inheritsFrom
        std::size_t refused_at;
    };
    const std::string arch_rule = R"({"action":"allow","os":{"name":"windows","arch":")" + big + R"("}})";
    std::string features;
    for (int f = 0; f < 2000; ++f)
        features += fmt::format(R"({}"feature-{}":true)", f == 0 ? "" : ",", f);
    const Case cases[] = {
        {"unused type", 64, R"("type":")" + big + '"', 3},
        {"id", 64, R"("id":")" + big + '"', 2}, // kept three times: as read, as the id and as the jar
        {"main class", 64, R"("mainClass":")" + big + '"', 3},
        {"assets", 64, R"("assets":")" + big + '"', 3},
        {"jar", 64, R"("jar":")" + big + '"', 3},
        {"logging argument", 64, R"("logging":{"client":{"argument":")" + big + R"(","file":{"id":"log.xml"}}})", 3},
        {"os.arch of a library rule", 16,
         R"("libraries":[{"name":"a:b:1","downloads":{"artifact":{"path":"a/b.jar"}},"rules":[)" + arch_rule + "]}]",
         3},
        {"os.arch of an argument rule", 16, R"("arguments":{"game":[{"rules":[)" + arch_rule + R"(],"value":"x"}]})",
         7},
        {"features of an argument rule", 16,
         R"("arguments":{"jvm":[{"rules":[{"features":{)" + features + R"(}}],"value":"x"}]})", 5},
        {"natives", 16,
         R"("libraries":[{"name":"a:b:1","natives":{"windows":")" + big + R"("},"downloads":{"classifiers":{}}}])", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Versions vs;
        for (std::size_t i = 0; i < c.files; ++i)
            vs.add(fmt::format("v{}", i), i + 1 < c.files ? fmt::format(R"({{"inheritsFrom":"v{}",{}}})", i + 1, c.body)
                                                          : fmt::format("{{{}}}", c.body));
        std::set<std::string, std::less<>> visited;
        auto v = load_version_chain(vs.dir, "v0", visited, windows, {}, bound);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error().kind(), LauncherError::Kind::Launch);
        EXPECT_EQ(v.error().message(),
                  fmt::format("Version files are too large (v{}): the chain up to this file needs more than 1 MiB",
                              c.refused_at));
        EXPECT_TRUE(visited.empty());
        // Under a bound ample for it, the same chain resolves (but for a long id or jar, which is no folder name).
        if (std::string_view(c.name) != "id" && std::string_view(c.name) != "jar") {
            auto whole = load_version_chain(vs.dir, "v0", visited, windows, {}, 64 * bound);
            EXPECT_TRUE(whole) << whole.error().display();
        }
    }

    // The real bound: files of an unused 8 MB type (only the first five are large; the chain would go on).
    Versions vs;
    const std::string huge(8'000'000, 't');
    for (int i = 0; i < 64; ++i)
        vs.add(fmt::format("v{}", i),
               fmt::format(R"({{{}"type":"{}"}})", i + 1 < 64 ? fmt::format(R"("inheritsFrom":"v{}",)", i + 1) : "",
                           i < 5 ? huge : "release"));
    auto v = vs.load("v0");
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(),
              "Version files are too large (v4): the chain up to this file needs more than 64 MiB");
}

// A cancel is honoured between the files of a chain, and the chain's ids are free again afterwards.
TEST(VersionFiles, ACancelEndsTheWalkOfAChain) {
    Versions vs;
    vs.add("a", R"({"inheritsFrom":"b"})");
    vs.add("b", R"({"inheritsFrom":"c"})");
    vs.add("c", R"({"mainClass":"Main"})");
    for (int asked_before_cancel : {0, 1, 2, 3, 4, 5}) {
        SCOPED_TRACE(asked_before_cancel);
        int asked = 0;
        std::set<std::string, std::less<>> visited;
        auto v = load_version_chain(vs.dir, "a", visited, windows, [&] { return asked++ >= asked_before_cancel; });
        ASSERT_FALSE(v);
        EXPECT_TRUE(v.error().is_cancelled());
        EXPECT_TRUE(visited.empty());
    }
    int asked = 0;
    std::set<std::string, std::less<>> visited;
    auto v = load_version_chain(vs.dir, "a", visited, windows, [&] { return ++asked > 6; });
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(asked, 6);
}

// A cancel asked while a long chain is merged (every file already read) ends the merge.
TEST(VersionFiles, ACancelEndsTheMergeOfALongChain) {
    constexpr int kFiles = 600;
    Versions vs;
    for (int i = 0; i < kFiles; ++i)
        vs.add(fmt::format("v{}", i), i + 1 < kFiles ? fmt::format(R"({{"inheritsFrom":"v{}"}})", i + 1) : "{}");
    // Asked twice per file while the chain is read: before the file and after its parse.
    int asked = 0;
    std::set<std::string, std::less<>> visited;
    auto v = load_version_chain(vs.dir, "v0", visited, windows, [&] { return ++asked > 2 * kFiles; });
    ASSERT_FALSE(v);
    EXPECT_TRUE(v.error().is_cancelled());
    EXPECT_GT(asked, 2 * kFiles);
    EXPECT_TRUE(visited.empty());
}

// The launch's stop joined with the exit's: either ends the walk with its own reason.
TEST(VersionFiles, ACancelOrTheExitEndsTheWalkWithItsReason) {
    Versions vs;
    vs.add("a", R"({"inheritsFrom":"b"})");
    vs.add("b", R"({"mainClass":"Main"})");
    for (const bool exit : {false, true}) {
        SCOPED_TRACE(exit ? "exit" : "cancel");
        StopSource cancel(LauncherError::cancelled());
        StopSource closing(LauncherError::network("the launcher is closing"));
        const Stop stop = Stop(&cancel).then(Stop(&closing));
        ASSERT_TRUE(load_launch_version(vs.dir, "a", windows, stop));
        (exit ? closing : cancel).raise();
        auto v = load_launch_version(vs.dir, "a", windows, stop);
        ASSERT_FALSE(v);
        EXPECT_EQ(v.error(), exit ? closing.reason() : cancel.reason());
    }
}

// What a child does not set is handed on from its parent, not copied: a chain of thousands of files over one of
// megabytes of texts would otherwise copy them once per file.
TEST(VersionFiles, TheMergeHandsTheParentsTextsOn) {
    ResolvedVersion parent;
    parent.jar = std::string(1000, 'j');
    parent.main_class = std::string(1000, 'm');
    parent.assets = std::string(1000, 'a');
    parent.type = std::string(1000, 't');
    parent.logging = ResolvedLogging{std::string(1000, 'l'), std::string(1000, 'c')};
    const std::vector<const char*> before = {
        parent.jar.data(),  parent.main_class.data(),        parent.assets.data(),
        parent.type.data(), parent.logging->argument.data(), parent.logging->config_id.data()};
    auto child = parse_raw_version(R"({"id":"child"})");
    ASSERT_TRUE(child);
    ResolvedVersion out = merge_version("child", *child, std::move(parent), windows);
    ASSERT_TRUE(out.logging);
    const std::vector<const char*> after = {
        out.jar.data(),  out.main_class.data(),        out.assets.data(),
        out.type.data(), out.logging->argument.data(), out.logging->config_id.data()};
    EXPECT_EQ(after, before);
    EXPECT_EQ(out.main_class, std::string(1000, 'm'));
}

TEST(VersionFiles, RuleEvaluation) {
    struct Case {
        const char* rule;
        LaunchFeatures features;
        bool windows_holds;
        bool linux_holds;
    };
    const Case cases[] = {
        {R"({"action":"allow"})", {}, true, true},
        {R"({})", {}, true, true},
        {R"({"action":"DISALLOW"})", {}, false, false},
        {R"({"action":"deny"})", {}, true, true},
        {R"({"action":"allow","os":{"name":"windows"}})", {}, true, false},
        {R"({"action":"allow","os":{"name":"Linux"}})", {}, false, true},
        {R"({"action":"disallow","os":{"name":"windows"}})", {}, false, true},
        {R"({"action":"allow","os":{"name":"osx"}})", {}, false, false},
        {R"({"action":"allow","os":{"arch":"x86"}})", {}, false, false},
        {R"({"action":"allow","os":{"arch":"i386"}})", {}, false, false},
        {R"({"action":"allow","os":{"arch":"win32"}})", {}, false, false},
        {R"({"action":"allow","os":{"arch":"arm64"}})", {}, true, true},
        {R"({"action":"allow","os":{"arch":"AMD64"}})", {}, true, true},
        {R"({"action":"allow","os":{"arch":"x86_64"}})", {}, true, true},
        {R"({"action":"allow","features":{"has_custom_resolution":false}})", {}, true, true},
        {R"({"action":"allow","features":{"has_custom_resolution":true}})", {}, false, false},
        {R"({"action":"allow","features":{"has_custom_resolution":true}})",
         {{"has_custom_resolution", true}},
         true,
         true},
        {R"({"action":"disallow","features":{"is_demo_user":true}})", {{"is_demo_user", false}}, true, true},
    };
    for (const auto& c : cases) {
        auto r = rule(c.rule);
        EXPECT_EQ(rule_allows(r, c.features, windows), c.windows_holds) << c.rule;
        EXPECT_EQ(rule_allows(r, c.features, linux_traits), c.linux_holds) << c.rule;
    }
    EXPECT_TRUE(rules_allow({}, {}, windows));
}

TEST(VersionFiles, OsNamesAreLowerCasedAndOnlyExactMacFormsMapped) {
    EXPECT_EQ(rule(R"({"os":{"name":"Mac OS"}})").os_name, "mac os");
    EXPECT_EQ(rule(R"({"os":{"name":"MacOS"}})").os_name, "osx");
    EXPECT_EQ(rule(R"({"os":{"name":"mac"}})").os_name, "osx");
    EXPECT_EQ(rule(R"({"os":{"name":"WINDOWS"}})").os_name, "windows");
    EXPECT_EQ(rule(R"({"os":{"arch":"X86"}})").os_arch, "X86");
}

TEST(VersionFiles, MinecraftArgumentsSplitAtAnyWhiteSpace) {
    auto v = merged("{\"minecraftArguments\":\"a  b\\t\\tc\\u3000\\\"d e\\\"\"}");
    EXPECT_EQ(values(v.game_arguments), (std::vector<std::string>{"a", "b", "c", "\"d", "e\""}));
}
