/*
 * Checks how Java runtimes found on a machine are scored against a required major version,
 * ordered, matched to a game version and listed as JSON. The candidate helper fills one record
 * with a fixed vendor and 64 bits by default. ordered_paths sorts a copy of a list and keeps only
 * the paths, so an expected order reads as a plain list of strings.
 */
#include <gtest/gtest.h>

#include "java/ranking.hpp"

using namespace velmora;
using namespace velmora::java;

namespace {

// Every candidate gets the vendor "Vendor", which the stability check at the end relies on to tell
// two equal candidates apart.
JavaCandidate candidate(std::string path, std::uint32_t major, std::uint32_t minor, std::uint32_t patch,
                        std::uint8_t bits = 64) {
    JavaCandidate c;
    c.path = std::move(path);
    c.vendor = "Vendor";
    c.major = major;
    c.minor = minor;
    c.patch = patch;
    c.data_model_bits = bits;
    return c;
}

// Takes the vector by value, so the caller's list keeps its own order.
std::vector<std::string> ordered_paths(std::vector<JavaCandidate> candidates, std::uint32_t required) {
    sort_java_candidates(candidates, required);
    std::vector<std::string> out;
    for (const auto& c : candidates)
        out.push_back(c.path.string());
    return out;
}

} // namespace

TEST(JavaRanking, ScoresAndOrderForRequired17) {
    // Worked by hand: base + 200 (64-bit) + minor + patch + 10 * major.
    struct Case {
        JavaCandidate runtime;
        std::int64_t score;
    };
    const Case cases[] = {
        {candidate("/jvm/8/bin/java", 8, 0, 392), 0 + 200 + 0 + 392 + 80},    // 1.8.0_392: 9 older, base 0
        {candidate("/jvm/21/bin/java", 21, 0, 2), 1000 + 200 + 0 + 2 + 210},  // 4 newer: 2000 - 1000
        {candidate("/jvm/17/bin/java", 17, 0, 9), 10000 + 200 + 0 + 9 + 170}, // the required major
    };
    std::vector<JavaCandidate> all;
    for (const auto& c : cases) {
        EXPECT_EQ(java_score(c.runtime, 17), c.score) << c.runtime.path;
        all.push_back(c.runtime);
    }
    // The sums written out: 0+200+0+392+80 = 672, 1000+200+0+2+210 = 1412 and 10000+200+0+9+170 =
    // 10379; the exact major wins over a newer one, and 21 beats 8 though 8 has the larger patch.
    EXPECT_EQ(java_score(cases[0].runtime, 17), 672);
    EXPECT_EQ(java_score(cases[1].runtime, 17), 1412);
    EXPECT_EQ(java_score(cases[2].runtime, 17), 10379);
    EXPECT_EQ(ordered_paths(all, 17),
              (std::vector<std::string>{"/jvm/17/bin/java", "/jvm/21/bin/java", "/jvm/8/bin/java"}));
}

TEST(JavaRanking, BaseScoreByDistanceAndBits) {
    struct Case {
        std::uint32_t major;
        std::uint8_t bits;
        std::int64_t base;
    };
    // Bases for required 21: a newer major loses 250 per step from 2000 (22 gives 1750, 28 gives
    // 250) and is 0 from 29; an older one starts at 250 and is 0 two steps down. Bits of 64 or 255
    // add 200, while 32 or 0 add none.
    const Case cases[] = {
        {21, 64, 10200}, {22, 64, 1950}, {28, 64, 450},   {29, 64, 200},  {40, 64, 200},
        {20, 64, 450},   {19, 64, 200},  {21, 32, 10000}, {21, 0, 10000}, {21, 255, 10200},
    };
    for (const auto& c : cases)
        EXPECT_EQ(java_score(candidate("/j", c.major, 0, 0, c.bits), 21), c.base + 10 * c.major)
            << c.major << " " << int(c.bits);
}

// For required 21 the scores are 10410, 2170 and 650, so one newer beats one older. Paths compare
// component by component: "A" sorts before "A-x", though '-' comes before '/' in a plain string
// compare.
TEST(JavaRanking, TiesFallToVersionThenPathAndTheSortIsStable) {
    // 21 before 22 before 20 for required 21.
    EXPECT_EQ(
        ordered_paths({candidate("/a20", 20, 0, 0), candidate("/a22", 22, 0, 0), candidate("/a21", 21, 0, 0)}, 21),
        (std::vector<std::string>{"/a21", "/a22", "/a20"}));
    // Equal score: 17.0.10 (score 10380 with minor 0 patch 10) against 17.1.9 (also 10380): the higher minor wins.
    EXPECT_EQ(ordered_paths({candidate("/p", 17, 0, 10), candidate("/m", 17, 1, 9)}, 17),
              (std::vector<std::string>{"/m", "/p"}));
    // Same score and version: by path, component by component, a prefix first.
    EXPECT_EQ(ordered_paths({candidate("/opt/B/java", 17, 0, 9), candidate("/opt/A/java", 17, 0, 9),
                             candidate("/opt/A-x/java", 17, 0, 9), candidate("/opt/A/java/x", 17, 0, 9)},
                            17),
              (std::vector<std::string>{"/opt/A/java", "/opt/A/java/x", "/opt/A-x/java", "/opt/B/java"}));
    // Fully equal candidates keep their order.
    auto first = candidate("/same", 17, 0, 1);
    auto second = candidate("/same", 17, 0, 1);
    second.vendor = "Second";
    std::vector<JavaCandidate> pair{first, second};
    sort_java_candidates(pair, 17);
    EXPECT_EQ(pair[0].vendor, "Vendor");
    // The vendors differ, yet the comparison says equal: vendor takes no part in ordering, and
    // only the stable sort keeps "Vendor" first.
    EXPECT_EQ(compare_java_candidates(first, second, 17), std::strong_ordering::equal);
}

TEST(JavaRanking, RequiredMajorFromMinecraftVersion) {
    // Up to 1.16 needs 8, 1.17 needs 16, 1.18 to 1.20.4 need 17 and 1.20.5 on needs 21; a name not
    // shaped like 1.<minor> gets 21, an unreadable or oversized minor gets 8, and an unreadable
    // patch counts as none.
    const std::pair<const char*, std::uint32_t> cases[] = {
        {"1.16.5", 8},  {"1.12", 8},    {"1", 8},       {"1.17.1", 16},  {"1.17", 16},
        {"1.18.2", 17}, {"1.19.4", 17}, {"1.20", 17},   {"1.20.4", 17},  {"1.20.5", 21},
        {"1.20.6", 21}, {"1.21", 21},   {"1.21.4", 21}, {"24w14a", 21},  {"2.0", 21},
        {"", 21},       {"1.x.5", 8},   {"1.20.x", 17}, {"1.20.05", 21}, {"1.99999999999", 8},
    };
    for (const auto& [version, major] : cases)
        EXPECT_EQ(required_java_major(version), major) << version;
}

TEST(JavaRanking, ListEntriesSerialiseInKeyOrderWithNullVendor) {
    auto with_vendor = candidate("/usr/lib/jvm/x/bin/java", 17, 0, 9);
    auto without = candidate("/managed/y/bin/java", 21, 0, 2);
    without.vendor.reset();
    without.managed = true;
    auto json = serialize_java_runtimes({to_java_runtime(with_vendor), to_java_runtime(without)});
    EXPECT_EQ(json::to_compact(json),
              R"([{"path":"/usr/lib/jvm/x/bin/java","version":"17.0.9","major":17,"vendor":"Vendor","managed":false},)"
              R"({"path":"/managed/y/bin/java","version":"21.0.2","major":21,"vendor":null,"managed":true}])");
    EXPECT_EQ(json::to_compact(serialize_java_runtimes({})), "[]");

    // The byte 0xFF is not valid UTF-8; the listed path shows it as the UTF-8 replacement
    // character.
    auto odd = candidate(std::string("/opt/\xff/java"), 8, 0, 1);
    EXPECT_EQ(to_java_runtime(odd).path, "/opt/\xEF\xBF\xBD/java");
}
