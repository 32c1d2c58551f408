#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/error.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"

using namespace velmora;

TEST(Text, TrimUsesUnicodeWhiteSpaceOnly) {
    EXPECT_EQ(text::trim("\t\u3000 a b \u00A0\n"), "a b");
    EXPECT_EQ(text::trim("\u200Bx\u200B"), "\u200Bx\u200B"); // zero-width space is not White_Space
    EXPECT_TRUE(text::is_blank(" \u2028\u205F "));
    EXPECT_FALSE(text::is_blank(" . "));
    EXPECT_EQ(text::trim("\xFF "), "\xFF");
}

TEST(Text, LossyUtf8ReplacesEachBadSubpart) {
    EXPECT_EQ(text::utf8_lossy("ok\xC3\xA9"), "ok\xC3\xA9");
    EXPECT_EQ(text::utf8_lossy("a\xFF"
                               "b"),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(text::utf8_lossy("\xE2\x82"
                               "x"),
              "\xEF\xBF\xBD"
              "x");
    EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80")); // surrogate
    EXPECT_TRUE(text::is_valid_utf8("\xF0\x9F\x98\x80"));
}

TEST(Text, AsciiCaseLeavesOtherBytesAlone) {
    EXPECT_EQ(text::ascii_lowercase("ÄBc"), "Äbc");
    EXPECT_TRUE(text::eq_ignore_ascii_case("SYNC", "sync"));
    EXPECT_FALSE(text::eq_ignore_ascii_case("ä", "Ä"));
}

TEST(Base64, StrictBothAlphabets) {
    EXPECT_EQ(base64::encode("hi?"), "aGk/");
    EXPECT_EQ(base64::encode("h"), "aA==");
    EXPECT_EQ(base64::encode_url("hi?>"), "aGk_Pg");
    EXPECT_EQ(base64::decode("aA==").value(), "h");
    EXPECT_FALSE(base64::decode("aA="));
    EXPECT_FALSE(base64::decode("aA"));
    EXPECT_FALSE(base64::decode("a A=="));
    EXPECT_FALSE(base64::decode_url("aGk/Pg"));
    EXPECT_EQ(base64::decode_url("aGk_Pg").value(), "hi?>");
}

TEST(UuidTest, GeneratesVersion4AndParsesCommonForms) {
    auto u = Uuid::new_v4();
    EXPECT_EQ(u.version(), 4);
    EXPECT_EQ(Uuid::parse(u.hyphenated()), u);
    auto p = Uuid::parse("6F1A2B3C4D5E4F60A1B2C3D4E5F60718");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->hyphenated(), "6f1a2b3c-4d5e-4f60-a1b2-c3d4e5f60718");
    EXPECT_FALSE(Uuid::parse("6f1a2b3c-4d5e-4f60-a1b2-c3d4e5f6071"));
    EXPECT_FALSE(Uuid::parse("6f1a2b3c4d5e-4f60-a1b2-c3d4e5f607180"));
}

TEST(LauncherErrorTest, DisplayAndDebugForms) {
    EXPECT_EQ(LauncherError::backend_status(404, "Not \"found\"").display(), "Not \"found\"");
    EXPECT_EQ(LauncherError::backend_status(404, "Not \"found\"").debug(),
              "BackendStatus { status: 404, message: \"Not \\\"found\\\"\" }");
    EXPECT_EQ(LauncherError::managed_java(21).display(),
              "Automatic Java 21 installation failed. See the launcher log for provider errors.");
    EXPECT_EQ(LauncherError::managed_java(17).debug(), "ManagedJava { version: 17 }");
    EXPECT_EQ(LauncherError::not_implemented("x").display(), "not implemented yet: x");
    EXPECT_EQ(LauncherError::not_implemented("x").debug(), "NotImplemented(\"x\")");
    EXPECT_EQ(LauncherError::io(2).display(), "io: No such file or directory (os error 2)");
    EXPECT_EQ(LauncherError::launch("a\\b").debug(), "Launch(\"a\\\\b\")");
    EXPECT_EQ(LauncherError::other("outer", {"inner"}).display(), "outer");
    EXPECT_EQ(LauncherError::json("bad").display(), "json: bad");
}
