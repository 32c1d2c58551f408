#include <gtest/gtest.h>

#include "core/json.hpp"

using namespace velmora;

TEST(StrictJson, RefusesWhatALenientReaderWouldAccept) {
    struct Case {
        const char* text;
        const char* expect_in_error;
    };
    const Case cases[] = {
        {"{\"a\":1,\"a\":2}", "duplicate field `a`"},
        {"\xEF\xBB\xBF{}", "byte-order mark"},
        {"{} {}", "end of input"},
        {"{\"a\":1", "parse error"},
        {"\"\xC3\x28\"", "parse error"},
        {"", "parse error"},
    };
    for (const auto& c : cases) {
        auto r = json::parse_strict(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Json);
        EXPECT_NE(r.error().display().find(c.expect_in_error), std::string::npos) << r.error().display();
        EXPECT_TRUE(r.error().display().starts_with("json: "));
    }
}

TEST(StrictJson, KeepsKeyOrderAndNestedDuplicatesAreSeparate) {
    auto r = json::parse_strict(R"({"z":{"a":1},"y":{"a":2},"x":[1,2]})");
    ASSERT_TRUE(r);
    EXPECT_EQ(json::to_compact(*r), R"({"z":{"a":1},"y":{"a":2},"x":[1,2]})");
    EXPECT_EQ(json::to_pretty(*r),
              "{\n  \"z\": {\n    \"a\": 1\n  },\n  \"y\": {\n    \"a\": 2\n  },\n  \"x\": [\n    1,\n"
              "    2\n  ]\n}");
}

TEST(StrictJson, IntegerReadsAreExact) {
    struct Case {
        const char* text;
        bool ok;
        const char* error;
    };
    const Case cases[] = {
        {"4096", true, ""},
        {"4096.0", false, "invalid type: floating point `4096.0`, expected u32"},
        {"1e3", false, "invalid type: floating point `1000.0`, expected u32"},
        {"4096.5", false, "invalid type: floating point `4096.5`, expected u32"},
        {"5000000000", false, "invalid value: integer `5000000000`, expected u32"},
        {"-1", false, "invalid value: integer `-1`, expected u32"},
        {"\"12\"", false, "invalid type: string \"12\", expected u32"},
        {"null", false, "invalid type: null, expected u32"},
        {"4294967295", true, ""},
    };
    for (const auto& c : cases) {
        auto v = json::parse_strict(c.text);
        ASSERT_TRUE(v) << c.text;
        auto n = json::as_u32(*v);
        EXPECT_EQ(n.has_value(), c.ok) << c.text;
        if (!c.ok) {
            EXPECT_EQ(n.error().message(), c.error);
        }
    }
}

TEST(StrictJson, FieldErrorsNameTheField) {
    auto v = json::parse_strict(R"({"memoryMb":1.5,"name":null})");
    ASSERT_TRUE(v);
    EXPECT_EQ(json::u32_field(*v, "memoryMb").error().message(),
              "memoryMb: invalid type: floating point `1.5`, expected u32");
    EXPECT_EQ(json::u32_field(*v, "missing").error().message(), "missing field `missing`");
    auto name = json::optional_string_field(*v, "name");
    ASSERT_TRUE(name);
    EXPECT_FALSE(name->has_value());
}
