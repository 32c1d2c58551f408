/*
 * Tests how one java executable is inspected and what comes of it. Property text is parsed for
 * vendor, version and data model. Fake shell-script javas drive each outcome: success, exit codes,
 * signals, bad UTF-8 and flooded output. Stops and the time limit end a probe together with the
 * processes it started, and a discovery over PATH entries still returns the candidates whose
 * probes succeeded. The tests using kRealJava need that JDK installed on the machine running them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "common/file_events.hpp"
#include "common/log_capture.hpp"
#include "common/processes.hpp"
#include "java/discovery.hpp"
#include "support.hpp"

using namespace velmora;
using namespace velmora::java;
using namespace velmora::java::testing;

namespace {

// The machine's own OpenJDK 17; TheMachinesOpenJdk and the wrapper test fail where it is absent.
constexpr const char* kRealJava = "/usr/lib/jvm/java-17-openjdk-amd64/bin/java";

// Gives assertion messages something to print either way; a success reads "(no error)".
std::string error_text(const Result<JavaCandidate>& r) {
    return r ? std::string("(no error)") : r.error().display();
}

} // namespace

TEST(JavaInspection, PropertyLinesNeedSpacesAroundTheEqualsSign) {
    // Mixed CRLF and LF endings, indents of different widths and a value that itself contains " =
    // ". By the expectations below: only lines with spaces around the equals sign count, and the
    // first matching line wins ("second" is never returned). The trailing '\r' is dropped, the
    // value's own trailing space is kept, and keys match case-sensitively.
    const std::string output = "Property settings:\r\n"
                               "    java.vendor = Eclipse Adoptium\r\n"
                               "    java.home=/opt/x\n"
                               "    line.separator = \\n \n"
                               "  java.vendor.url = https://x = y\n"
                               "java.vendor = second\n";
    EXPECT_EQ(parse_java_properties(output, "java.vendor"), "Eclipse Adoptium");
    EXPECT_EQ(parse_java_properties(output, "java.home"), std::nullopt);
    EXPECT_EQ(parse_java_properties(output, "line.separator"), "\\n ");
    EXPECT_EQ(parse_java_properties(output, "java.vendor.url"), "https://x = y");
    EXPECT_EQ(parse_java_properties(output, "Java.vendor"), std::nullopt);
}

TEST(JavaInspection, VersionTexts) {
    // By these cases: "1.8.x" reads as major 8 with the number after '_' as patch, and text from
    // '+' or '-' on is cut ("21-ea" gives 21.0.0, "+17.0.1" leaves nothing). A minor that is not a
    // number or too large becomes 0, and a fourth part is ignored. Majors below 2, negatives and
    // 4294967296 (one past the 32-bit range) give nothing.
    const std::pair<const char*, std::optional<JavaVersion>> cases[] = {
        {"1.8.0_392", JavaVersion{8, 0, 392}},
        {"1.8.0_292", JavaVersion{8, 0, 292}},
        {"17.0.9", JavaVersion{17, 0, 9}},
        {"21-ea", JavaVersion{21, 0, 0}},
        {"1.8", JavaVersion{8, 0, 0}},
        {"21.0.2+13-LTS", JavaVersion{21, 0, 2}},
        {"+17.0.1", std::nullopt}, // cut before the first '+'
        {"17.x.3", JavaVersion{17, 0, 3}},
        {"17.0.9.1", JavaVersion{17, 0, 9}},
        {"0.9", std::nullopt},
        {"1.0", std::nullopt},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"+", std::nullopt},
        {"4294967296", std::nullopt},
        {"-17", std::nullopt},
        {"17.99999999999.3", JavaVersion{17, 0, 3}},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(parse_java_version(text), expected) << text;
}

TEST(JavaInspection, DataModelBitsAndVendor) {
    struct Case {
        std::string properties;
        std::uint8_t bits;
        std::optional<std::string> vendor;
    };
    // sun.arch.data.model decides when it reads as a number that fits in a byte ("+16" gives 16).
    // Otherwise (256, "unknown", "-") os.arch decides: amd64, aarch64 and ppc64le give 64, while
    // x86, i386 or no line give 32. A vendor of only spaces is an empty string, not absent.
    const Case cases[] = {
        {"sun.arch.data.model = 64\nos.arch = x86\njava.vendor = A\n", 64, "A"},
        {"sun.arch.data.model = unknown\nos.arch = amd64\n", 64, std::nullopt},
        {"sun.arch.data.model = 32\nos.arch = amd64\n", 32, std::nullopt},
        {"os.arch = aarch64\njava.vendor =   \n", 64, ""},
        {"os.arch = i386\n", 32, std::nullopt},
        {"", 32, std::nullopt},
        {"sun.arch.data.model = +16\n", 16, std::nullopt},
        {"sun.arch.data.model = 256\nos.arch = x86\n", 32, std::nullopt},
        {"sun.arch.data.model = -\nos.arch = ppc64le\n", 64, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.properties));
        // A valid version is prefixed to every case so that only bits and vendor vary.
        auto r = candidate_from_output("/j/bin/java", "java.version = 17.0.1\n" + c.properties);
        ASSERT_TRUE(r) << c.properties;
        EXPECT_EQ(r->data_model_bits, c.bits) << c.properties;
        EXPECT_EQ(r->vendor, c.vendor) << c.properties;
        // Output alone never marks a candidate managed.
        EXPECT_FALSE(r->managed);
    }
}

// Fake javas: each case is the script's body and the outcome of inspecting it.
TEST(JavaInspection, FakeJavaScripts) {
    auto dir = fresh_dir("fake");
    // The "fails" case writes two spaces and these 2500 characters. The error keeps the first 2000
    // characters of output and trims them, so 1998 x's remain.
    std::string long_output(2500, 'x');
    struct Case {
        std::string name;
        std::string body;
        std::optional<JavaVersion> version; // else the error text below, with {path} replaced
        std::string error;
    };
    // "stdout" shows the version is also read from standard output. A blank value counts as
    // missing, and its message quotes the trimmed line. "kill -9 $$" reports 137, the shell's 128
    // + 9 for a signal. The byte \377 becomes U+FFFD in the message.
    const Case cases[] = {
        {"java8", properties_script("1.8.0_292"), JavaVersion{8, 0, 292}, ""},
        {"stdout", "echo '    java.version = 21.0.2'\n", JavaVersion{21, 0, 2}, ""},
        {"old", properties_script("0.9"), std::nullopt, ""},
        {"blank", "echo 'java.version =  ' >&2\n", std::nullopt, "Java version is missing at {path}: java.version ="},
        {"fails", "echo '  " + long_output + "' >&2\nexit 1\n", std::nullopt,
         "Java inspection exited with exit code: 1 at {path}: " + long_output.substr(0, 1998)},
        {"killed", "kill -9 $$\n", std::nullopt, "Java inspection exited with exit code: 137 at {path}: "},
        {"bad-utf8", "printf 'java.version = \\377\\n' >&2\n", std::nullopt,
         "Java version is missing at {path}: java.version = \xEF\xBF\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto java = dir / c.name / "bin" / "java";
        write_script(java, c.body);
        auto r = inspect_java(java);
        if (c.version) {
            ASSERT_TRUE(r) << c.name << ": " << error_text(r);
            EXPECT_EQ((JavaVersion{r->major, r->minor, r->patch}), *c.version) << c.name;
            EXPECT_EQ(r->path, java);
            continue;
        }
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Launch) << c.name;
        // "0.9" parses to no version, so its error starts like a missing version; the rest of the
        // text is not pinned.
        if (c.name == "old") {
            EXPECT_TRUE(r.error().display().starts_with("Java version is missing at " + java.string() + ": "))
                << r.error().display();
            continue;
        }
        std::string expected = c.error;
        // "{path}" is 6 characters long and is replaced by the script's real path.
        expected.replace(expected.find("{path}"), 6, java.string());
        EXPECT_EQ(r.error().display(), expected) << c.name;
    }

    // Not executable, and missing.
    write_text(dir / "plain" / "java", "not a program");
    // write_text leaves the file without the execute bit, so starting it fails with EACCES; the OS
    // error number is shown in parentheses.
    EXPECT_EQ(error_text(inspect_java(dir / "plain" / "java")),
              "Cannot run " + (dir / "plain" / "java").string() + ": Permission denied (os error 13)");
    EXPECT_EQ(error_text(inspect_java(dir / "missing")),
              "Cannot run " + (dir / "missing").string() + ": No such file or directory (os error 2)");
}

// A java that writes without end past its properties: the inspection keeps only the first bytes of each output, so
// it still answers from what it kept, and a version that comes only after the kept bytes is missing.
TEST(JavaInspection, OnlyTheFirstBytesOfTheOutputCount) {
    auto dir = fresh_dir("flood");
    // Eight times the kept amount of 'x', sent to each stream in turn, so both pipes carry far
    // more than is kept.
    const std::string flood = "head -c " + std::to_string(kInspectionOutputBytes * 8) + " /dev/zero | tr '\\0' x";
    auto before = dir / "before/bin/java";
    write_script(before, properties_script("17.0.9") + flood + " >&2\n" + flood + "\n");
    auto after = dir / "after/bin/java";
    write_script(after, flood + " >&2\n" + properties_script("17.0.9"));

    auto r = inspect_java(before);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->major, 17u);
    auto late = inspect_java(after);
    ASSERT_FALSE(late);
    // The kept bytes of "after" held only the flood, so the version is missing and the detail is
    // cut to 2000 characters.
    EXPECT_EQ(late.error().display(), "Java version is missing at " + after.string() + ": " + std::string(2000, 'x'));
}

TEST(JavaInspection, TheMachinesOpenJdk) {
    auto r = inspect_java(kRealJava);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->major, 17u);
    EXPECT_EQ(r->data_model_bits, 64);
    ASSERT_TRUE(r->vendor);
    EXPECT_FALSE(r->vendor->empty());
    EXPECT_EQ(r->path, kRealJava);
    EXPECT_FALSE(r->managed);
}

// A javaPath that is a wrapper script: it runs the real java and leaves a child behind that holds its outputs. The
// inspection ends once the wrapper has exited and reads what it wrote, not when the child lets go of the pipes.
TEST(JavaInspection, AWrapperThatLeavesAChildHoldingItsOutputIsInspectedWhenItExits) {
    auto dir = fresh_dir("wrapper");
    auto wrapper = dir / "wrapper" / "bin" / "java";
    // The backgrounded sleep inherits the wrapper's stdout and stderr pipes and outlives it; its
    // pid is recorded before the real java runs with the same arguments.
    write_script(wrapper, "sleep 600 &\necho $! > " + shell_quote((dir / "child.pid").string()) + "\n" +
                              shell_quote(kRealJava) + " \"$@\"\n");
    auto r = inspect_java(wrapper);
    pid_t child = std::stoi(read_text(dir / "child.pid"));
    ::kill(child, SIGKILL);
    ASSERT_TRUE(r) << error_text(r);
    EXPECT_EQ(r->major, 17u);
    EXPECT_EQ(r->path, wrapper);
}

// A cancel or the launcher's exit ends an inspection that waits on a java, and kills the probe with what it started;
// once stopped, a discovery starts no probe at all.
TEST(JavaInspection, AStopEndsTheInspectionAndKillsItsProbe) {
    auto dir = fresh_dir("stopped");
    auto java = dir / "slow" / "bin" / "java";
    const auto ready = dir / "ready";
    // The probe records its own pid, starts a child and records its pid, signals readiness, then
    // waits on the child, so it never ends on its own.
    write_script(java, "echo $$ > " + shell_quote((dir / "probe.pid").string()) + "\nsleep 600 &\necho $! > " +
                           shell_quote((dir / "child.pid").string()) + "\ntouch " + shell_quote(ready.string()) +
                           "\nwait\n");
    // The cancel comes once the probe has started what it waits on.
    StopSource cancel(LauncherError::cancelled());
    // The stop is raised only once "ready" exists, so it lands while inspect_java waits on a
    // running probe.
    std::thread canceller([&] {
        velmora::testing::wait_for_file_change(
            ready, [&] { return stdfs::exists(ready); }, std::chrono::seconds(60));
        cancel.raise();
    });
    const Stop stop(&cancel);
    auto r = inspect_java(java, stop);
    canceller.join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), LauncherError::cancelled());
    for (const char* pid_file : {"probe.pid", "child.pid"})
        EXPECT_TRUE(velmora::testing::process_gone(std::stoi(read_text(dir / pid_file)))) << pid_file;

    // With the pid file gone, its reappearance would prove that a probe ran despite the
    // already-raised stop.
    stdfs::remove(dir / "probe.pid");
    JavaSearchPlaces places;
    places.path_variable = (dir / "slow/bin").string();
    EXPECT_TRUE(discover_java_candidates(dir / "runtime", places, stop).empty());
    EXPECT_FALSE(stdfs::exists(dir / "probe.pid")) << "a probe ran after the stop";
}

// A probe that keeps printing is killed with everything it started at the limit; the other candidates still come
// back, and the failure is logged once at DEBUG.
TEST(JavaDiscovery, SlowProbeIsKilledWithItsGroupAndOthersAreReturned) {
    auto dir = fresh_dir("slow");
    velmora::testing::LogCapture log;
    // The probe records its pid, starts a 30-second child, then prints every 0.1 s for 20 seconds,
    // so its output never goes quiet.
    write_script(dir / "slow" / "bin" / "java",
                 "echo $$ > " + shell_quote((dir / "slow.pid").string()) +
                     "\n"
                     "sleep 30 & echo $! > " +
                     shell_quote((dir / "child.pid").string()) +
                     "\n"
                     "end=$(( $(date +%s) + 20 ))\n"
                     "while [ $(date +%s) -lt $end ]; do echo still going; sleep 0.1; done\n");
    fake_java_home(dir / "good", "17.0.9");
    write_script(dir / "broken" / "bin" / "java", "exit 3\n");

    JavaSearchPlaces places;
    places.path_variable =
        (dir / "slow/bin").string() + ":" + (dir / "good/bin").string() + ":" + (dir / "broken/bin").string();
    const auto start = std::chrono::steady_clock::now();
    auto found = discover_java_candidates(dir / "runtime", places);
    const auto elapsed = std::chrono::steady_clock::now() - start;

    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].path, dir / "good/bin/java");
    // The bounds place the inspection's time limit near ten seconds: the probe's own loop would
    // run 20 s, and 9.9 s allows for clock slack.
    EXPECT_GE(elapsed, std::chrono::milliseconds(9900));
    EXPECT_LT(elapsed, std::chrono::seconds(15));
    for (const char* pid_file : {"slow.pid", "child.pid"}) {
        pid_t pid = std::stoi(read_text(dir / pid_file));
        EXPECT_TRUE(velmora::testing::process_gone(pid)) << pid_file;
    }
    // The timeout is logged exactly once, at DEBUG, under the discovery target; the broken probe's
    // exit code 3 is also logged once.
    auto timed_out = log.lines("Java inspection timed out: " + (dir / "slow/bin/java").string());
    ASSERT_EQ(timed_out.size(), 1u);
    EXPECT_NE(timed_out[0].find("DEBUG"), std::string::npos);
    EXPECT_NE(timed_out[0].find("velmora_lib::java::discovery"), std::string::npos);
    EXPECT_EQ(log.lines("exit code: 3 at " + (dir / "broken/bin/java").string()).size(), 1u);
}
