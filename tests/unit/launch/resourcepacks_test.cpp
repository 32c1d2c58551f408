/*
 * Tests two functions: enable_required_resourcepacks, which adds missing pack names to the
 * resourcePacks line of options.txt in a folder, and resourcepacks_option_value, which reads the
 * value from one line. Each test builds an Options scratch folder, optionally writes a starting
 * text, and calls enable with the real link check or an injected one. It then checks the file's
 * bytes, mode, modification time or the error's kind and text. An injected check can count its
 * calls, list the folder or fail on a chosen call, which shows when the check runs relative to the
 * write.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "core/fs.hpp"
#include "launch/resourcepacks.hpp"
#include "scratch.hpp"

using namespace velmora;
using namespace velmora::launch;

namespace {

// Each instance owns a fresh folder with options.txt directly inside, so a directory count shows
// whether a temporary file was left beside it.
struct Options {
    std::filesystem::path dir = scratch_dir("options");
    std::filesystem::path file = dir / "options.txt";
    // The check is passed through unchanged, so a test can swap in a lambda while the default
    // stays the production link check.
    Status enable(const std::vector<std::string>& required,
                  const LinkCheck& check = files::ensure_no_filesystem_links) {
        return enable_required_resourcepacks(dir, required, check);
    }
    // Counts every entry in the folder; a result of 1 means only options.txt remains.
    std::size_t entries() const { return std::distance(std::filesystem::directory_iterator(dir), {}); }
};

} // namespace

TEST(ResourcePacks, OptionValueOfALine) {
    struct Case {
        const char* line;
        std::optional<std::string_view> value;
    };
    // The key must start the line after any number of byte-order marks (two here) and must match
    // case exactly with a colon directly after it. The value is trimmed of spaces and tabs, and an
    // empty value gives an empty string rather than nullopt.
    const Case cases[] = {
        {"resourcePacks:[\"vanilla\"]", "[\"vanilla\"]"},
        {"resourcePacks: [] \t", "[]"},
        {"\xEF\xBB\xBF\xEF\xBB\xBFresourcePacks:[]", "[]"},
        {" resourcePacks:[]", std::nullopt},
        {"resourcepacks:[]", std::nullopt},
        {"resourcePacks []", std::nullopt},
        {"incompatibleResourcePacks:[]", std::nullopt},
        {"resourcePacks:", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(resourcepacks_option_value(c.line), c.value) << c.line;
}

TEST(ResourcePacks, RewritesOnlyTheListAndKeepsEveryOtherByte) {
    struct Case {
        const char* name;
        std::string before;
        std::vector<std::string> required;
        std::string after;
    };
    const Case cases[] = {
        {"missing file", "", {"file/Pack.zip", "file/Folder"}, "resourcePacks:[\"file/Pack.zip\",\"file/Folder\"]\n"},
        {"appended after vanilla",
         "version:3465\r\nresourcePacks:[\"vanilla\"]\nlang:en_us",
         {"file/Pack.zip"},
         "version:3465\r\nresourcePacks:[\"vanilla\",\"file/Pack.zip\"]\nlang:en_us"},
        {"crlf without the line or a final terminator",
         "version:1\r\nlang:en_us",
         {"file/P.zip"},
         "version:1\r\nlang:en_us\r\nresourcePacks:[\"file/P.zip\"]\r\n"},
        {"last line wins and both get the merged list",
         "resourcePacks:[\"a\"]\r\nx:1\nresourcePacks:[\"b\"]",
         {"file/c"},
         "resourcePacks:[\"b\",\"file/c\"]\r\nx:1\nresourcePacks:[\"b\",\"file/c\"]"},
        {"byte-order mark kept, look-alike keys untouched",
         "\xEF\xBB\xBFresourcePacks: [ \"vanilla\" ] \n resourcePacks:[]\nresourcepacks:[]\n",
         {"file/\xC3\xA9\"q.zip"},
         "\xEF\xBB\xBFresourcePacks:[\"vanilla\",\"file/\xC3\xA9\\\"q.zip\"]\n resourcePacks:[]\nresourcepacks:[]\n"},
        {"control characters escaped", "a:b\n", {"file/\x01\t"}, "a:b\nresourcePacks:[\"file/\\u0001\\t\"]\n"},
    };
    for (const auto& c : cases) {
        Options o;
        // An empty text means no file is written, which exercises the case where the file is
        // created.
        if (!c.before.empty())
            write_text(o.file, c.before);
        ASSERT_TRUE(o.enable(c.required)) << c.name;
        EXPECT_EQ(read_text(o.file), c.after) << c.name;
        EXPECT_EQ(o.entries(), 1u) << c.name; // no temporary file left behind
    }
}

TEST(ResourcePacks, NothingMissingLeavesTheFileUntouched) {
    Options o;
    write_text(o.file, "resourcePacks:[\"Pack.zip\",\"file/Other\"]\n");
    auto before = std::filesystem::last_write_time(o.file);
    ::chmod(o.file.c_str(), 0444); // read-only matters only when something must be added
    // The existing "Pack.zip" counts as the required "file/Pack.zip", so nothing is missing and
    // the write is skipped, which the unchanged modification time confirms.
    ASSERT_TRUE(o.enable({"file/Pack.zip", "file/Other"}));
    EXPECT_EQ(std::filesystem::last_write_time(o.file), before);

    // This name really is missing, so the read-only mode now blocks the write and the text stays
    // as it was.
    auto r = o.enable({"file/New.zip"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Cannot enable required resource packs: options.txt is read-only. Your settings "
                                   "were left unchanged.");
    EXPECT_EQ(read_text(o.file), "resourcePacks:[\"Pack.zip\",\"file/Other\"]\n");
}

TEST(ResourcePacks, ValuesThatAreNotStringListsFailUnchanged) {
    // Covers an empty value, null, non-string elements, an object, trailing text and a bare
    // string; each fails as Launch and leaves the bytes identical.
    for (const char* value : {"", "null", "[1]", "[\"a\",null]", "{}", "[\"a\"] x", "\"a\""}) {
        SCOPED_TRACE(value);
        Options o;
        std::string text = std::string("resourcePacks:") + value + "\n";
        write_text(o.file, text);
        auto r = o.enable({"file/P.zip"});
        ASSERT_FALSE(r) << value;
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Launch);
        EXPECT_EQ(r.error().display(), "Cannot enable required resource packs: resourcePacks in options.txt is not a "
                                       "JSON string list. Your settings were left unchanged.");
        EXPECT_EQ(read_text(o.file), text);
    }
}

TEST(ResourcePacks, UnreadableOrNonUtf8FileIsAnIoError) {
    Options o;
    // 0xFF is not valid UTF-8, so reading fails with Io, the same kind as a path that cannot be
    // read as a file.
    write_text(o.file, "lang:\xFF\n");
    auto r = o.enable({"file/P.zip"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::Io);

    Options d;
    std::filesystem::create_directories(d.file); // a folder where the file should be
    auto r2 = d.enable({"file/P.zip"});
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().kind(), LauncherError::Kind::Io);
}

// Read whole, so a file past the bound (sparse here: nothing is written to make it) counts as unreadable: an Io
// error, the game not started, the file untouched. One at the bound is still read.
TEST(ResourcePacks, AnOptionsFilePastTheBoundIsUnreadable) {
    Options o;
    write_text(o.file, "lang:en_us\n");
    // A 1 GiB sparse file trips the size bound before any reading. The size stays as it was and no
    // temporary file remains.
    std::filesystem::resize_file(o.file, std::uintmax_t{1} << 30);
    auto r = o.enable({"file/P.zip"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::Io);
    EXPECT_NE(r.error().message().find("larger than"), std::string::npos) << r.error().message();
    EXPECT_EQ(std::filesystem::file_size(o.file), std::uintmax_t{1} << 30);
    EXPECT_EQ(o.entries(), 1u);

    Options at;
    std::string text = "resourcePacks:[\"vanilla\"]\n";
    // Padding with newlines puts the file exactly at kOptionsFileLimitBytes, which must still be
    // accepted.
    text.resize(kOptionsFileLimitBytes, '\n');
    write_text(at.file, text);
    ASSERT_TRUE(at.enable({"file/P.zip"}));
    EXPECT_TRUE(read_text(at.file).starts_with("resourcePacks:[\"vanilla\",\"file/P.zip\"]\n"));
}

TEST(ResourcePacks, LinksAreRefusedBeforeAndAfterWriting) {
    Options o;
    write_text(o.dir / "elsewhere.txt", "lang:en\n");
    // options.txt is a symlink, so the first check refuses it with Security before the target is
    // touched.
    std::filesystem::create_symlink(o.dir / "elsewhere.txt", o.file);
    auto r = o.enable({"file/P.zip"});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), LauncherError::Kind::Security);
    EXPECT_EQ(read_text(o.dir / "elsewhere.txt"), "lang:en\n");

    // A link that appears while the new text is written: the temporary file is removed, the error is Io.
    Options late;
    write_text(late.file, "lang:en\n");
    int calls = 0;
    // The first call, before reading, passes and the second, after the temporary file is written,
    // fails. That Security failure reaches the caller as Io and the temporary file is removed.
    auto second_refuses = [&](const std::filesystem::path& p) -> Status {
        if (++calls == 2)
            return fail(LauncherError::security("Filesystem link is not allowed: " + p.string()));
        return {};
    };
    auto r2 = late.enable({"file/P.zip"}, second_refuses);
    ASSERT_FALSE(r2);
    EXPECT_EQ(r2.error().kind(), LauncherError::Kind::Io);
    EXPECT_EQ(r2.error().display(), "io: Filesystem link is not allowed: " + late.file.string());
    EXPECT_EQ(read_text(late.file), "lang:en\n");
    EXPECT_EQ(late.entries(), 1u);
}

TEST(ResourcePacks, ReplacementKeepsTheFileMode) {
    Options o;
    write_text(o.file, "lang:en\n");
    ::chmod(o.file.c_str(), 0640);
    ASSERT_TRUE(o.enable({"file/P.zip"}));
    struct stat st {};
    ASSERT_EQ(::stat(o.file.c_str(), &st), 0);
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// A new file gets 0644 whatever the umask leaves open, and the write goes through a temporary name that the start-up
// removes as a leftover (options.<uuid>.tmp beside options.txt may be someone else's).
TEST(ResourcePacks, ANewFileIs0644AndItsTemporaryNameIsOneTheStartUpRemoves) {
    Options o;
    std::vector<std::string> during;
    // With no options.txt yet, the folder is empty before the write, so the single name collected
    // must be the temporary file.
    auto listing_check = [&](const std::filesystem::path& p) -> Status {
        for (const auto& entry : std::filesystem::directory_iterator(o.dir))
            during.push_back(entry.path().filename().string());
        return files::ensure_no_filesystem_links(p);
    };
    // A umask of 0 shows that 0644 comes from the code, not from the process mask. The mask is
    // restored right after the call.
    const mode_t before = ::umask(0);
    auto r = o.enable({"file/P.zip"}, listing_check);
    ::umask(before);
    ASSERT_TRUE(r) << r.error().display();
    struct stat st {};
    ASSERT_EQ(::stat(o.file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
    ASSERT_EQ(during.size(), 1u) << ::testing::PrintToString(during);
    // value_or("none") makes a name without a recognised prefix fail the comparison.
    EXPECT_EQ(fs::temp_name_prefix_of(during.front()).value_or("none"), kOptionsTempPrefix) << during.front();
    EXPECT_EQ(o.entries(), 1u);
}
