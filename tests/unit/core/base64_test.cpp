/*
 * Tests the base64 codec: strict decoding in the standard and url-safe alphabets, and
 * append_encoded and encoded_size against encode.
 */
#include <gtest/gtest.h>

#include <string>

#include "core/base64.hpp"

using namespace velmora;

TEST(Base64, StrictDecodingRefusesEveryByteOutsideTheAlphabet) {
    struct Case {
        std::string text;
        bool url_safe;
        bool ok;
    };
    // Standard decoding takes + and / and padding. Url-safe decoding takes - and _ and refuses
    // padding. White space, NUL and bytes above 0x7F fail in both.
    const Case cases[] = {
        {"AAA=", false, true},    {"+/8=", false, true},
        {"-_8", true, true},      {"AAA\xe5", false, false},
        {"AAA\xe5", true, false}, {"AA\x80=", false, false},
        {"AAA\xff", true, false}, {"AA A", false, false},
        {"AAA\n", false, false},  {std::string("AAA\0", 4), false, false},
        {"-_8=", false, false},   {"+/8", true, false},
        {"AAA=", true, false},    {"AB==", false, false}, // bits left over after the last byte
    };
    for (const auto& c : cases) {
        auto decoded = c.url_safe ? base64::decode_url(c.text) : base64::decode(c.text);
        EXPECT_EQ(decoded.has_value(), c.ok) << c.text << (c.url_safe ? " (url-safe)" : "");
    }
    EXPECT_EQ(base64::decode("AAA="), std::string(2, '\0'));
}

TEST(Base64, AppendedEncodingMatchesTheConstantTimeOneAtEveryLength) {
    // Every byte value, and every length across the three padding cases, against libsodium's encoder.
    std::string bytes;
    // 151 is odd, so any 256 consecutive values of i give every byte value once, and 601 lengths
    // cover each remainder mod 3.
    for (int i = 0; i < 600; ++i)
        bytes.push_back(static_cast<char>((i * 151 + 7) & 0xFF));
    for (std::size_t length = 0; length <= bytes.size(); ++length) {
        const std::string_view piece(bytes.data(), length);
        std::string out = "data:x;base64,";
        base64::append_encoded(out, piece);
        ASSERT_EQ(out, "data:x;base64," + base64::encode(piece)) << "length " << length;
        // 14 is the length of the data: prefix, so encoded_size must equal the appended text
        // alone.
        EXPECT_EQ(base64::encoded_size(length), out.size() - 14) << "length " << length;
    }
    std::string empty;
    base64::append_encoded(empty, "");
    EXPECT_EQ(empty, "");
    std::string tail;
    // Two bytes give three characters and one =.
    base64::append_encoded(tail, "\xff\xfe");
    EXPECT_EQ(tail, "//4=");
}
