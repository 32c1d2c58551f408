#include <gtest/gtest.h>

#include <fmt/format.h>
#include <string>
#include <unistd.h>

#include "common/test_files.hpp"
#include "core/file_tail.hpp"

using namespace velmora;
using velmora::testing::fresh_dir;
using velmora::testing::write_text;

namespace {

std::string numbered_lines(int from, int to) {
    std::string text;
    for (int i = from; i <= to; ++i)
        text += fmt::format("line {}\n", i);
    return text;
}

} // namespace

TEST(FileTail, KeepsTheLastLinesWithinTheLastBytes) {
    struct Case {
        const char* what;
        std::string text;
        fs::TailBounds bounds;
        std::string tail;
    };
    const std::string many = numbered_lines(1, 100'000); // about 1.2 MB: lines cross the reader's blocks
    const Case cases[] = {
        {"fewer lines than asked", "a\nb\n", {5, 100}, "a\nb\n"},
        {"the last two", "a\nb\nc\n", {2, 100}, "b\nc\n"},
        {"a last line without a break", "a\nb\nc", {2, 100}, "b\nc"},
        {"empty lines count", "x\n\n\n\n", {2, 100}, "\n\n"},
        {"an empty file", "", {5, 100}, ""},
        {"no lines asked", "a\n", {0, 100}, ""},
        {"the line cut by the byte bound is left out", "line1\nline2\nline3\n", {10, 8}, "line3\n"},
        {"one line longer than the bound: its end", "abcdefghij", {10, 4}, "ghij"},
        {"its end starts with a whole character", "\xC3\xA9\xC3\xA9\xC3\xA9", {10, 3}, "\xC3\xA9"},
        {"across blocks", many, {400, 1 << 20}, numbered_lines(99'601, 100'000)},
        {"across blocks, bound by bytes",
         many,
         {100'000, 100'000},
         many.substr(many.find('\n', many.size() - 100'000) + 1)},
    };
    auto dir = fresh_dir("tail");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(dir / "log", c.text);
        auto tail = fs::read_tail(dir / "log", c.bounds);
        ASSERT_TRUE(tail) << tail.error().display();
        EXPECT_EQ(*tail, c.tail);
    }
    auto missing = fs::read_tail(dir / "missing", {5, 100});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind(), LauncherError::Kind::Io);
}

TEST(FileTail, AHugeSparseFileGivesItsLastLines) {
    auto dir = fresh_dir("tail-sparse");
    const auto file = dir / "log";
    write_text(file, "");
    // 1 GiB of holes, then the lines: only the end is read.
    ASSERT_EQ(::truncate(file.c_str(), off_t{1} << 30), 0);
    const std::string lines = numbered_lines(1, 1000);
    {
        FILE* f = std::fopen(file.c_str(), "ab");
        ASSERT_NE(f, nullptr);
        std::fwrite(lines.data(), 1, lines.size(), f);
        std::fclose(f);
    }
    auto tail = fs::read_tail(file, {400, 1 << 20});
    ASSERT_TRUE(tail) << tail.error().display();
    EXPECT_EQ(*tail, numbered_lines(601, 1000));
    // Holes only, no line break: one line, of which the bound's worth is read.
    write_text(dir / "holes", "");
    ASSERT_EQ(::truncate((dir / "holes").c_str(), off_t{1} << 30), 0);
    auto holes = fs::read_tail(dir / "holes", {400, 1 << 20});
    ASSERT_TRUE(holes) << holes.error().display();
    EXPECT_EQ(*holes, std::string(std::size_t{1} << 20, '\0'));
}
