/*
 * Tests choose_java against a fake machine whose inspect, discover and install steps are lambdas
 * over one Machine's fields, each recording that it ran. A case sets the player's settings through
 * chosen, calls choose_java with a required major, then checks the path picked, how many
 * discoveries ran and whether an installation was asked and for which major. A cancel is simulated
 * by a step raising the Machine's StopSource, handed to choose_java as Stop(&stop).
 */
#include <gtest/gtest.h>

#include <map>

#include "java/choice.hpp"

using namespace velmora;
using namespace velmora::java;

namespace {

// The data model is fixed at 64 bits; only the install step passes managed as true.
JavaCandidate runtime(const std::string& path, std::uint32_t major, bool managed = false) {
    JavaCandidate c;
    c.path = path;
    c.major = major;
    c.data_model_bits = 64;
    c.managed = managed;
    return c;
}

// Fake machine: runtimes by path for the inspection, the discovered list, and a recorded installation.
struct Machine {
    // Keyed by path string: inspect answers only these paths and nullopt for any other, such as
    // "/missing/java".
    std::map<std::string, JavaCandidate> inspectable;
    std::vector<JavaCandidate> discovered;
    std::optional<std::uint32_t> installed_for;
    bool install_fails = false;
    // Stays 0 when the player's own runtime is accepted, which the first case checks.
    int discoveries = 0;
    // Set by a step, as a cancel coming in while it ran.
    StopSource stop{LauncherError::cancelled()};
    // Empty means no step raises; "inspect" or "discover" makes that step raise the stop while it
    // runs.
    std::string stop_after;

    // The lambdas capture this, so the Machine must outlive the returned steps; each test keeps it
    // alive across choose_java.
    JavaChoiceSteps steps() {
        return {
            .inspect = [this](const std::filesystem::path& p) -> std::optional<JavaCandidate> {
                // The step still returns normally after raising, so choose_java must notice the
                // stop itself rather than see a failed step.
                if (stop_after == "inspect")
                    stop.raise();
                auto it = inspectable.find(p.string());
                if (it == inspectable.end())
                    return std::nullopt;
                return it->second;
            },
            .discover =
                [this] {
                    ++discoveries;
                    if (stop_after == "discover")
                        stop.raise();
                    return discovered;
                },
            .install = [this](std::uint32_t major) -> Result<JavaCandidate> {
                installed_for = major;
                if (install_fails)
                    return fail(LauncherError::managed_java(major));
                return runtime("/managed/bin/java", major, true);
            },
            .stop = Stop(&stop),
        };
    }
};

config::Settings chosen(std::optional<std::string> path, bool automatic) {
    config::Settings s;
    s.java_path = std::move(path);
    s.java_auto = automatic;
    return s;
}

} // namespace

TEST(JavaChoice, PlayersRuntimeFirstThenTheBestDiscoveredThenAnInstallation) {
    struct Case {
        const char* name;
        config::Settings settings;
        std::uint32_t required;
        std::string expected_path;
        bool discovers;
        std::vector<JavaCandidate> also_discovered = {};
    };
    const Case cases[] = {
        {"chosen runtime new enough", chosen("/mine/java", false), 17, "/mine/java", false},
        {"chosen runtime ignored while automatic", chosen("/mine/java", true), 17, "/usr/lib/jvm/21/bin/java", true},
        {"chosen runtime too old", chosen("/old/java", false), 17, "/usr/lib/jvm/21/bin/java", true},
        {"chosen runtime does not inspect", chosen("/missing/java", false), 17, "/usr/lib/jvm/21/bin/java", true},
        {"required major is preferred over newer",
         chosen(std::nullopt, false),
         17,
         "/usr/lib/jvm/17/bin/java",
         true,
         {runtime("/usr/lib/jvm/17/bin/java", 17)}},
        {"nothing new enough is installed", chosen(std::nullopt, true), 25, "/managed/bin/java", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Machine m;
        m.inspectable = {{"/mine/java", runtime("/mine/java", 21)}, {"/old/java", runtime("/old/java", 11)}};
        // Baseline 11 and 21: with required 17, 21 is picked unless a case adds an exact 17; with
        // required 25 neither fits and the install step runs.
        m.discovered = {runtime("/usr/lib/jvm/11/bin/java", 11), runtime("/usr/lib/jvm/21/bin/java", 21)};
        m.discovered.insert(m.discovered.end(), c.also_discovered.begin(), c.also_discovered.end());
        auto result = choose_java(c.settings, c.required, m.steps());
        ASSERT_TRUE(result) << result.error().display();
        EXPECT_EQ(result->path, c.expected_path);
        EXPECT_EQ(m.discoveries, c.discovers ? 1 : 0);
        // An installation is expected exactly when the managed path wins.
        EXPECT_EQ(m.installed_for.has_value(), c.expected_path == "/managed/bin/java");
    }
}

TEST(JavaChoice, FailedInstallationIsTheManagedJavaErrorOfTheRequiredMajor) {
    Machine m;
    m.discovered = {runtime("/usr/lib/jvm/17/bin/java", 17)};
    m.install_fails = true;
    // The only discovered runtime, 17, is below 21, so install is reached and fails.
    auto result = choose_java(chosen(std::nullopt, true), 21, m.steps());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), LauncherError::Kind::ManagedJava);
    EXPECT_EQ(result.error().java_version(), 21u);
    EXPECT_EQ(m.installed_for, 21u);
}

// A cancel or the launcher's exit during a step ends the choice with its reason: no fallback to the next step.
TEST(JavaChoice, AStopDuringAStepEndsTheChoiceWithItsReason) {
    for (const char* step : {"inspect", "discover"}) {
        SCOPED_TRACE(step);
        Machine m;
        m.stop_after = step;
        // "/missing/java" does not inspect, so without the stop the choice would move on to
        // discovery.
        auto result = choose_java(chosen("/missing/java", false), 17, m.steps());
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), LauncherError::cancelled());
        // discover counts itself before raising, hence 1 for that step and 0 when inspect raised.
        EXPECT_EQ(m.discoveries, std::string(step) == "discover" ? 1 : 0);
        EXPECT_FALSE(m.installed_for);
    }
}
