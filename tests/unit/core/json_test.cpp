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
        SCOPED_TRACE(::testing::PrintToString(c.text));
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
        {"\"12\"", false, "invalid type: string, expected u32"},
        {"null", false, "invalid type: null, expected u32"},
        {"4294967295", true, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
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

namespace {

std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

} // namespace

TEST(StrictJson, RefusesNestingDeeperThanTheLimitAtItsPosition) {
    auto deepest = json::parse_strict(nested_arrays(json::max_depth));
    ASSERT_TRUE(deepest) << deepest.error().display();
    // Copies, comparisons and dumps of the deepest accepted value stay well inside a thread's stack.
    json::Value copy = *deepest;
    EXPECT_EQ(copy, *deepest);
    EXPECT_EQ(json::to_compact(copy).size(), 2 * json::max_depth);

    struct Case {
        std::string text;
        const char* error;
    };
    const Case cases[] = {
        {nested_arrays(json::max_depth + 1), "parse error at line 1, column 513: nesting deeper than 512 levels"},
        {"{\"a\":" + std::string(200'000, '['), "parse error at line 1, column 517: nesting deeper than 512 levels"},
        {"\n[\"]\\\"[[\"," + nested_arrays(600), "parse error at line 2, column 521: nesting deeper than 512 levels"},
        {std::string(200'000, '{'), "parse error at line 1, column 2: syntax error while parsing object key"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.text.substr(0, 40)));
        auto r = json::parse_strict(c.text);
        ASSERT_FALSE(r) << c.text.substr(0, 40);
        EXPECT_TRUE(r.error().message().starts_with(c.error)) << r.error().message();
    }
}

TEST(StrictJson, NothingButWhiteSpaceMayFollowTheValueNotEvenNul) {
    struct Case {
        std::string text;
        bool ok;
    };
    const Case cases[] = {
        {std::string("1\0x", 3), false},
        {std::string("{\"a\":1}\0{\"a\":2}", 15), false},
        {std::string("{\"a\":1}\0", 8), false},
        {std::string("[1,\0 2]", 7), false},
        {std::string("\"a\0b\"", 5), false},
        {"{\"a\":1} x", false},
        {"{\"a\":1} \r\n\t", true},
    };
    for (const auto& c : cases) {
        auto r = json::parse_strict(c.text);
        EXPECT_EQ(r.has_value(), c.ok) << json::to_compact(json::Value(c.text));
    }
    EXPECT_EQ(json::parse_strict(std::string("1\0x", 3)).error().message(),
              "parse error at line 1, column 2: syntax error while parsing value - unexpected NUL byte; expected end "
              "of input");
}

// A reply or file cut off inside a token must not carry the token into a log line or an error answer.
TEST(StrictJson, ErrorTextsGivePositionAndReasonButNoInputBytes) {
    const std::string secret = "vrt_Q2hhcmxpZUJyb3duU2VjcmV0";
    const std::string cases[] = {
        "{\"webToken\":\"" + secret,
        "{\"webToken\":\"" + secret + "\n\"}",
        "{\"webToken\":" + secret + "}",
        "{\"webToken\":\"" + secret + "\\x\"}",
        "{\"webToken\":\"" + secret + "\"" + secret + "}",
        "[tru" + secret + "]",
        "{\"n\":1e999" + secret + "}",
        "{\"n\":-" + secret + "}",
        "{\"webToken\":\"" + secret + "\xC3\x28\"}",
        secret,
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        auto r = json::parse_strict(text);
        ASSERT_FALSE(r) << text;
        const std::string message = r.error().display();
        EXPECT_TRUE(message.starts_with("json: parse error at line ")) << message;
        EXPECT_EQ(message.find("vrt_"), std::string::npos) << message;
        EXPECT_EQ(message.find("Q2hh"), std::string::npos) << message;
    }
    // Typed reads describe a wrong string by its type alone.
    auto v = json::parse_strict(R"({"expires_in":"vrt_Q2hhcmxpZUJyb3duU2VjcmV0"})");
    ASSERT_TRUE(v);
    EXPECT_EQ(json::u64_field(*v, "expires_in").error().message(), "expires_in: invalid type: string, expected u64");
}

TEST(StrictJson, ADuplicateKeyRuleLetsChosenRepeatsThroughWithTheLaterValue) {
    auto second_level = [](std::size_t depth, std::string_view) { return depth == 2; };
    auto r = json::parse_strict(R"({"files":{"a":1,"a":2}})", second_level);
    ASSERT_TRUE(r);
    EXPECT_EQ(json::to_compact(*r), R"({"files":{"a":2}})");
    for (const char* refused : {R"({"files":{},"files":{}})", R"({"files":{"a":{"s":1,"s":2}}})"}) {
        SCOPED_TRACE(refused);
        auto d = json::parse_strict(refused, second_level);
        ASSERT_FALSE(d) << refused;
        EXPECT_TRUE(d.error().message().starts_with("duplicate field")) << d.error().message();
    }
}

// Each value and key costs its fixed amount, strings and keys their length on top; the count stops the reading where
// it passes the limit, so what follows (here: text that is not JSON) is never read.
TEST(StrictJson, AValueCostingMoreThanItsBudgetIsRefusedWhereTheCountPassesIt) {
    constexpr std::uint64_t v = json::value_cost;
    constexpr std::uint64_t k = json::key_cost;
    struct Case {
        std::string text;
        std::uint64_t cost;
    };
    const Case cases[] = {
        {"[{},{}]", 3 * v},
        {"[[],[[]]]", 4 * v},
        {"[0,-1,1.5,true,null]", 6 * v},
        {R"({"ab":"xyz"})", v + k + 2 + v + 3},
        {R"(["a long string of more than fifteen bytes"])", 2 * v + 40},
        {R"({"a":{"b":[]}})", v + k + 1 + v + k + 1 + v},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::uint64_t counted = 0;
        auto within = json::parse_strict_within(c.text, c.cost, {}, &counted);
        ASSERT_TRUE(within) << within.error().display();
        EXPECT_EQ(counted, c.cost);
        EXPECT_EQ(json::to_compact(*within), json::to_compact(*json::parse_strict(c.text)));
        auto over = json::parse_strict_within(c.text, c.cost - 1, {}, &counted);
        ASSERT_FALSE(over);
        EXPECT_EQ(over.error().kind(), LauncherError::Kind::Json);
        EXPECT_GT(counted, c.cost - 1);
    }

    std::string flood = "[{}";
    for (int i = 0; i < 200'000; ++i)
        flood += ",{}";
    auto refused = json::parse_strict_within(flood + ",{} this is not JSON", std::uint64_t{1} << 20);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              "json: the value is too large: reading it would take more than 1 MiB of memory");
    EXPECT_TRUE(json::parse_strict_within(flood + "]", std::uint64_t{16} << 20));
}

namespace {

// An object of `count` distinct keys "k0", "k1", ... with the values 0, 1, ... and `tail` before its closing brace.
std::string object_of_keys(std::size_t count, std::string_view tail = "") {
    std::string text = "{";
    text.reserve(count * 14 + tail.size() + 2);
    for (std::size_t i = 0; i < count; ++i)
        text += (i == 0 ? "\"k" : ",\"k") + std::to_string(i) + "\":" + std::to_string(i);
    text += tail;
    text += '}';
    return text;
}

} // namespace

// Every shape reads in time linear in its text: objects of 200,000 and 1,000,000 keys (each key once placed, never
// looked for among those before it), a wide array, a long string. Key order and the duplicate refusal stay; the test
// runner's timeout is the bound (a reader that scans the keys before each one takes hours here), the times are the
// benchmark's.
TEST(StrictJson, EveryShapeReadsInLinearTimeKeepingOrderAndRefusingDuplicates) {
    for (std::size_t count : {200'000, 1'000'000}) {
        SCOPED_TRACE(count);
        const std::string keys = object_of_keys(count);
        auto object = json::parse_strict(keys);
        ASSERT_TRUE(object) << object.error().display();
        ASSERT_EQ(object->size(), count);
        std::size_t i = 0;
        for (const auto& [key, value] : object->items()) {
            ASSERT_EQ(key, "k" + std::to_string(i));
            ASSERT_EQ(value.get<std::size_t>(), i);
            ++i;
        }
        EXPECT_EQ(json::to_compact(*object), keys);
        EXPECT_EQ(json::find(*object, "k" + std::to_string(count - 1))->get<std::size_t>(), count - 1);
    }
    constexpr std::size_t n = 200'000;

    // A repeat of the first key, at the end, is found at once.
    auto repeated = json::parse_strict(object_of_keys(n, R"(,"k0":true)"));
    ASSERT_FALSE(repeated);
    EXPECT_EQ(repeated.error().message(), "duplicate field `k0`");
    // Repeats a rule lets through, as many as there are keys: each later value in its first key's place.
    std::string repeats = object_of_keys(n, "");
    repeats.pop_back();
    for (std::size_t r = 0; r < n; ++r)
        repeats += ",\"k" + std::to_string(r) + "\":-1";
    repeats += '}';
    auto allowed = json::parse_strict(repeats, [](std::size_t, std::string_view) { return true; });
    ASSERT_TRUE(allowed) << allowed.error().display();
    ASSERT_EQ(allowed->size(), n);
    EXPECT_EQ(allowed->begin().key(), "k0");
    EXPECT_EQ(allowed->back(), -1);
    EXPECT_EQ(json::find(*allowed, "k100000")->get<int>(), -1);

    // Many objects of many keys side by side and nested.
    std::string nested =
        "[" + object_of_keys(n / 4) + "," + object_of_keys(n / 4) + R"(,{"inner":)" + object_of_keys(n / 4) + "}]";
    auto side_by_side = json::parse_strict(nested);
    ASSERT_TRUE(side_by_side) << side_by_side.error().display();
    EXPECT_EQ((*side_by_side)[2]["inner"].size(), n / 4);

    std::string wide = "[0";
    for (std::size_t w = 1; w < 4 * n; ++w)
        wide += ",1";
    wide += ']';
    auto array = json::parse_strict(wide);
    ASSERT_TRUE(array);
    EXPECT_EQ(array->size(), 4 * n);

    const std::string long_text(16 << 20, 'x');
    auto string = json::parse_strict(R"({"s":")" + long_text + "\"}");
    ASSERT_TRUE(string);
    EXPECT_EQ((*string)["s"].get_ref<const std::string&>().size(), long_text.size());
}

// A long reading asks `stopped` as it goes and ends soon after it gives true, with nothing built.
TEST(StrictJson, AStopEndsALongReading) {
    const std::string keys = object_of_keys(200'000);
    for (int asks_before_stop : {0, 3}) {
        SCOPED_TRACE(asks_before_stop);
        int asked = 0;
        auto stopped = [&] { return asked++ >= asks_before_stop; };
        auto r = json::parse_strict_within(keys, json::no_cost_limit, {}, nullptr, stopped);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Json);
        EXPECT_EQ(r.error().message(), "the reading was stopped");
        EXPECT_EQ(asked, asks_before_stop + 1);
    }
    // A stop never asked for lets it finish; short texts are read without asking at all.
    int asked = 0;
    auto never = [&] { return ++asked < 0; };
    ASSERT_TRUE(json::parse_strict_within(keys, json::no_cost_limit, {}, nullptr, never));
    EXPECT_GT(asked, 10);
    asked = 0;
    ASSERT_TRUE(json::parse_strict_within(R"({"a":[1,2,3]})", json::no_cost_limit, {}, nullptr, never));
    EXPECT_EQ(asked, 0);
}

// Members appended under new keys keep their order and are found like read ones.
TEST(StrictJson, AppendedMembersKeepTheirOrder) {
    json::Value object;
    for (std::size_t i = 0; i < 200'000; ++i)
        json::append_new_member(object, "k" + std::to_string(i), i);
    EXPECT_EQ(json::to_compact(object), object_of_keys(200'000));
    EXPECT_EQ(json::find(object, "k7")->get<int>(), 7);
}

TEST(CompactJson, AppendingWritesExactlyWhatTheSerializerWrites) {
    std::vector<std::string> texts = {
        "",
        "plain",
        "quote \" and backslash \\ and slash /",
        "tab\tcr\rlf\nbs\bff\f",
        "DEL \x7f",
        "ümlaut ✓ 😀",
        "invalid \xff byte",
        "cut \xe2\x9c",
        std::string("nul \0 inside", 13),
    };
    std::string every_control;
    for (char c = 0; c < 0x20; ++c)
        every_control.push_back(c);
    texts.push_back(every_control);
    std::string out = "prefix";
    std::string expected = "prefix";
    for (const auto& text : texts) {
        json::append_compact_string(out, text);
        expected += json::to_compact(json::Value(text));
        EXPECT_EQ(out, expected) << text;
    }
    for (const json::Value& value : {json::Value(nullptr), json::Value(42), json::Value("x\ny"),
                                     json::Value{{"a", json::Value::array({1, "b"})}}}) {
        std::string appended;
        json::append_compact(appended, value);
        EXPECT_EQ(appended, json::to_compact(value));
    }
}

TEST(JsonList, NamesTheFailingPlaceAndReadsAnAbsentKeyAsEmpty) {
    struct Case {
        const char* document;
        const char* where;
        const char* outcome; // the texts read, joined by ",", or the error
    };
    const Case cases[] = {
        {R"({"k":["a","b"]})", "k", "a,b"},
        {R"({"other":1})", "k", ""},
        {R"({"k":[]})", "k", ""},
        {R"({"k":null})", "k", "json: k: invalid type: null, expected a sequence"},
        {R"({"k":["a",2]})", "k", "json: k[1]: invalid type: integer `2`, expected a string"},
        {R"(["a",{}])", "", "json: [1]: invalid type: map, expected a string"},
        {R"("a")", "", "json: invalid type: string, expected a sequence"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        auto document = json::parse_strict(c.document);
        ASSERT_TRUE(document);
        auto read = std::string_view(c.where).empty()
                        ? json::decode_list<std::string>(*document, "", json::as_string)
                        : json::list_field<std::string>(*document, c.where, json::as_string);
        std::string outcome;
        if (!read) {
            EXPECT_EQ(read.error().kind(), LauncherError::Kind::Json);
            outcome = read.error().display();
        } else {
            for (const auto& item : *read)
                outcome += (outcome.empty() ? "" : ",") + item;
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}

namespace {

struct Inner {
    std::string name;
};

struct Record {
    std::string id;
    std::uint32_t count = 0;
    std::optional<std::string> note;
    bool active = false;
    std::vector<std::string> tags;
    std::optional<Inner> inner;
};

Result<Inner> decode_inner(const json::Value& v) {
    return json::decode_record<Inner>(v, json::field("name", &Inner::name));
}

Result<Record> decode_test_record(const json::Value& v) {
    return json::decode_record<Record>(v, json::field("id", &Record::id), json::field("count", &Record::count),
                                       json::field("note", &Record::note),
                                       json::field("active", &Record::active, json::or_default(true)),
                                       json::field("tags", &Record::tags, json::list_of(json::as_string)),
                                       json::field("inner", &Record::inner, json::optional(decode_inner)));
}

} // namespace

TEST(JsonRecord, ReadsFieldsInOrderWithTheTypedReadsErrors) {
    struct Case {
        const char* document;
        const char* outcome; // the record as "id|count|note|active|tags|inner", or the error
    };
    const Case cases[] = {
        {R"({"id":"a","count":3})", "a|3|-|true||-"},
        {R"({"id":"a","count":3,"note":null,"active":false,"tags":["x","y"],"inner":{"name":"n"}})",
         "a|3|-|false|x,y|n"},
        {R"({"id":"a","count":3,"note":"t","inner":null,"extra":1})", "a|3|t|true||-"},
        {R"([])", "json: invalid type: sequence, expected a map"},
        {R"({"count":3})", "json: missing field `id`"},
        {R"({"id":1,"count":-1})", "json: id: invalid type: integer `1`, expected a string"},
        {R"({"id":"a","count":4294967296})", "json: count: invalid value: integer `4294967296`, expected u32"},
        {R"({"id":"a","count":1,"note":2})", "json: note: invalid type: integer `2`, expected a string"},
        {R"({"id":"a","count":1,"active":null})", "json: active: invalid type: null, expected a boolean"},
        {R"({"id":"a","count":1,"tags":[1]})", "json: tags[0]: invalid type: integer `1`, expected a string"},
        {R"({"id":"a","count":1,"inner":{}})", "json: inner: missing field `name`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.document);
        auto document = json::parse_strict(c.document);
        ASSERT_TRUE(document);
        auto read = decode_test_record(*document);
        std::string outcome;
        if (!read) {
            EXPECT_EQ(read.error().kind(), LauncherError::Kind::Json);
            outcome = read.error().display();
        } else {
            std::string tags;
            for (const auto& tag : read->tags)
                tags += (tags.empty() ? "" : ",") + tag;
            outcome = read->id + "|" + std::to_string(read->count) + "|" + read->note.value_or("-") + "|" +
                      (read->active ? "true" : "false") + "|" + tags + "|" +
                      (read->inner ? read->inner->name : std::string("-"));
        }
        EXPECT_EQ(outcome, c.outcome);
    }
}
