/*
 * Tests the JSON form of LocalRuntimeState written by serialize_runtime_state and read by
 * parse_runtime_state. The writer emits compact text with its keys in a fixed order and file paths
 * sorted. The reader accepts either an object or a positional array and ignores unknown keys. It
 * rejects duplicate known keys, missing or wrongly typed fields, and any bytes outside a single
 * JSON value.
 */
#include <gtest/gtest.h>

#include "sync/runtime_state.hpp"

using namespace velmora;
using namespace velmora::sync;

// Even with no files, the writer emits "files":{} and every top-level key, in the order runtimeId,
// installedVersionId, runtimeSha256, validationVersion, files.
TEST(RuntimeState, WrittenCompactWithKeysInOrderAndPathsSorted) {
    LocalRuntimeState state;
    state.runtime_id = "rt";
    state.installed_version_id = "1.20.1-forge-47.2.0";
    state.runtime_sha256 = "ab";
    state.validation_version = 2;
    EXPECT_EQ(serialize_runtime_state(state),
              R"({"runtimeId":"rt","installedVersionId":"1.20.1-forge-47.2.0","runtimeSha256":"ab",)"
              R"("validationVersion":2,"files":{}})");
    // Each file record is size then lastModified; the millisecond time here needs more than 32
    // bits.
    state.files["mods/b.jar"] = {3, 1700000000001};
    state.files["assets/objects/aa/aa"] = {1, 2};
    // "Z.txt" is inserted last but written first, because paths are sorted by byte value and
    // uppercase ASCII comes before lowercase.
    state.files["Z.txt"] = {4, 5};
    EXPECT_EQ(serialize_runtime_state(state),
              R"({"runtimeId":"rt","installedVersionId":"1.20.1-forge-47.2.0","runtimeSha256":"ab",)"
              R"("validationVersion":2,"files":{"Z.txt":{"size":4,"lastModified":5},)"
              R"("assets/objects/aa/aa":{"size":1,"lastModified":2},)"
              R"("mods/b.jar":{"size":3,"lastModified":1700000000001}}})");
    // Writing then parsing gives back an equal state.
    auto back = parse_runtime_state(serialize_runtime_state(state));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, state);
}

TEST(RuntimeState, ReadsLenientlyWhereTheRecordAllows) {
    // An empty object parses to a default state, so every field is optional.
    auto empty = parse_runtime_state("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, LocalRuntimeState{});

    // Unknown keys are skipped without being inspected, even when they contain duplicates
    // themselves, as do unknown fields inside a file record.
    auto extra = parse_runtime_state(
        R"({"runtimeId":"rt","other":{"x":1,"x":2},"files":{"a":{"size":1,"lastModified":2,"note":"x"},)"
        R"("a":{"size":3,"lastModified":4}}})");
    ASSERT_TRUE(extra) << extra.error().display();
    EXPECT_EQ(extra->runtime_id, "rt");
    ASSERT_EQ(extra->files.size(), 1u);
    EXPECT_EQ(extra->files.at("a"), (LocalRuntimeFile{3, 4})); // a repeated path keeps its last entry

    // The positional form is an array of exactly five values in the writer's key order.
    auto positional = parse_runtime_state(R"(["rt","v","sha",2,{"a":{"size":1,"lastModified":2}}])");
    ASSERT_TRUE(positional) << positional.error().display();
    EXPECT_EQ(positional->installed_version_id, "v");
    EXPECT_EQ(positional->validation_version, 2u);
    EXPECT_EQ(positional->files.at("a"), (LocalRuntimeFile{1, 2}));
}

TEST(RuntimeState, UnreadableRecords) {
    // These are rejected: a repeated known key, a missing lastModified, a repeated record field, a
    // negative or fractional size, a quoted number, null for a string, an array for files, a sixth
    // positional value, a leading UTF-8 byte-order mark, trailing text, and input that is empty or
    // not an object.
    const char* cases[] = {
        R"({"runtimeId":"a","runtimeId":"b"})",
        R"({"files":{"a":{"size":1}}})",
        R"({"files":{"a":{"size":1,"size":1,"lastModified":2}}})",
        R"({"files":{"a":{"size":-1,"lastModified":2}}})",
        R"({"files":{"a":{"size":1.0,"lastModified":2}}})",
        R"({"validationVersion":"2"})",
        R"({"runtimeId":null})",
        R"({"files":[]})",
        R"(["rt","v","sha",2,{},6])",
        "\xEF\xBB\xBF{}",
        "{} x",
        "not json",
        "",
        "null",
    };
    // Only failure is checked, not which error each case produces.
    for (const char* text : cases)
        EXPECT_FALSE(parse_runtime_state(text)) << text;
}
