#include <gtest/gtest.h>

#include <vector>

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

TEST(LauncherErrorTest, DisplayAndDebugFormOfEveryVariant) {
    struct Case {
        LauncherError error;
        LauncherError::Kind kind;
        const char* display;
        const char* debug;
    };
    const Case cases[] = {
        {LauncherError::backend("Backend URL is missing."), LauncherError::Kind::Backend, "Backend URL is missing.",
         R"(Backend("Backend URL is missing."))"},
        {LauncherError::backend_status(404, "Not \"found\""), LauncherError::Kind::BackendStatus, "Not \"found\"",
         R"(BackendStatus { status: 404, message: "Not \"found\"" })"},
        {LauncherError::launch("a\\b"), LauncherError::Kind::Launch, "a\\b", R"(Launch("a\\b"))"},
        {LauncherError::managed_java(21), LauncherError::Kind::ManagedJava,
         "Automatic Java 21 installation failed. See the launcher log for provider errors.",
         "ManagedJava { version: 21 }"},
        {LauncherError::security("Unsafe managed path: ../x"), LauncherError::Kind::Security,
         "Unsafe managed path: ../x", R"(Security("Unsafe managed path: ../x"))"},
        {LauncherError::auth("line\nbreak"), LauncherError::Kind::Auth, "line\nbreak", R"(Auth("line\nbreak"))"},
        {LauncherError::server("offline"), LauncherError::Kind::Server, "offline", R"(Server("offline"))"},
        {LauncherError::network("timed out"), LauncherError::Kind::Network, "network: timed out",
         R"(Network("timed out"))"},
        {LauncherError::io(2), LauncherError::Kind::Io, "io: No such file or directory (os error 2)",
         R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
        {LauncherError::json("bad"), LauncherError::Kind::Json, "json: bad", R"(Json(Error("bad")))"},
        {LauncherError::other("outer", {"inner"}), LauncherError::Kind::Other, "outer",
         R"(Other({ context: "outer", source: ["inner"] }))"},
        {LauncherError::not_implemented("x"), LauncherError::Kind::NotImplemented, "not implemented yet: x",
         R"(NotImplemented("x"))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.debug);
        EXPECT_EQ(c.error.kind(), c.kind) << c.debug;
        EXPECT_EQ(c.error.display(), c.display);
        EXPECT_EQ(c.error.debug(), c.debug);
    }
    EXPECT_EQ(static_cast<int>(LauncherError::Kind::NotImplemented), 11); // declaration order
}

TEST(LauncherErrorTest, ACancelIsALaunchErrorWithItsKeyThatNoWrapperChanges) {
    const LauncherError cancel = LauncherError::cancelled();
    EXPECT_EQ(cancel.kind(), LauncherError::Kind::Launch);
    EXPECT_EQ(cancel.display(), "ui.launch.feedback.cancelled");
    EXPECT_TRUE(cancel.is_cancelled());
    // The same text from anywhere else is no cancel.
    EXPECT_FALSE(LauncherError::launch("ui.launch.feedback.cancelled").is_cancelled());
    EXPECT_EQ(cancel.about("file /x.jar from https://site/x.jar"), cancel);
    EXPECT_EQ(cancel.context("Could not prepare the download"), cancel);
    // Other errors are wrapped as before.
    EXPECT_EQ(LauncherError::launch("x").about("file /x.jar").display(), "x (file /x.jar)");
    EXPECT_EQ(LauncherError::launch("x").context("outer").display(), "outer");
}

TEST(LauncherErrorTest, DebugQuoteEscapesControlCharacters) {
    EXPECT_EQ(debug_quote("a\"b\\c\td\x01\x7f"), R"("a\"b\\c\td\u{1}\u{7f}")");
    // C1 controls (NEL here) are control characters too; other non-ASCII text stays as it is.
    EXPECT_EQ(debug_quote("x\xC2\x85y \xC3\xA9"), "\"x\\u{85}y \xC3\xA9\"");
}

TEST(Text, NextCodePointWalksValidTextAndTakesStrayBytesAsThemselves) {
    std::string_view s = "a\u00E9\xFF\u3000\xE2\x82";
    std::vector<char32_t> seen;
    for (std::size_t pos = 0; pos < s.size();)
        seen.push_back(text::next_code_point(s, pos));
    EXPECT_EQ(seen, (std::vector<char32_t>{U'a', U'\u00E9', 0xFF, U'\u3000', 0xE2, 0x82}));
}
