/*
 * Tests the log tail and log share commands, folder opening, server choice and the server status
 * answer. Harness gives each test its own app and folders, write_text and set_mtime shape the logs
 * folder, and h.reply runs a command by name and returns its ok flag and value. open_folder_with
 * takes an injected RecordingOpener, so no folder is really opened. The tail cases pin down the
 * rules: the newest regular file is read, the last 400 lines are kept, and only the final MiB is
 * read. Each line is capped at 8192 bytes and ends in an ellipsis when cut, without splitting a
 * UTF-8 character.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fmt/format.h>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "ipc/command_bodies.hpp"
#include "ipc_fixture.hpp"
#include "platform/opener.hpp"

using namespace velmora;
using test::Harness;
using test::J;
using velmora::testing::write_text;

namespace stdfs = std::filesystem;

namespace {

// The time is set relative to now, so a larger seconds_ago is older: 10 is newer than 100.
void set_mtime(const stdfs::path& path, int seconds_ago) {
    stdfs::last_write_time(path, stdfs::file_time_type::clock::now() - std::chrono::seconds(seconds_ago));
}

std::string numbered_lines(int count, std::string_view ending) {
    std::string text;
    for (int i = 1; i <= count; ++i)
        text += fmt::format("line {}{}", i, ending);
    return text;
}

// Records every address, even when it then fails. With failure set, open returns an io error
// carrying that text.
class RecordingOpener final : public platform::Opener {
public:
    std::vector<std::string> opened;
    std::optional<std::string> failure;

    Status open(std::string_view address) override {
        opened.emplace_back(address);
        if (failure)
            return fail(LauncherError::io_message(*failure));
        return {};
    }
};

} // namespace

// The newest file is chosen by modification time, whatever its name. The folder, though newer, and
// the dangling link are not chosen.
TEST(LogsTail, UsesTheNewestFileWhateverItsName) {
    Harness h("newest");
    const auto& logs = h.app->paths.logs;
    write_text(logs / "velmora.log.2026-12-14", "today\n");
    write_text(logs / "velmora.log.2026-12-12", "older\n");
    write_text(logs / "zzz-notes", "written last\n");
    stdfs::create_directory(logs / "a-folder");
    stdfs::create_symlink(logs / "missing", logs / "broken-link");
    set_mtime(logs / "velmora.log.2026-12-14", 100);
    set_mtime(logs / "velmora.log.2026-12-12", 200);
    set_mtime(logs / "zzz-notes", 10);
    set_mtime(logs / "a-folder", 0);

    // zzz-notes, set 10 seconds ago, beats the dated logs set 100 and 200 seconds ago.
    EXPECT_EQ(ipc::newest_log_file(logs), logs / "zzz-notes");
    auto r = h.reply("logs_tail", J("{}"));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.value, J(R"(["written last"])"));

    // A missing folder gives no file rather than an error.
    EXPECT_EQ(ipc::newest_log_file(h.dir / "no-such-folder"), std::nullopt);
}

TEST(LogsTail, KeepsTheLast400LinesInFileOrder) {
    struct Case {
        const char* label;
        std::string text;
        std::vector<std::string> first_and_last; // empty: no lines
        std::size_t count;
    };
    const Case cases[] = {
        {"1000 lines", numbered_lines(1000, "\n"), {"line 601", "line 1000"}, 400},
        {"401 lines", numbered_lines(401, "\n"), {"line 2", "line 401"}, 400},
        {"10 lines", numbered_lines(10, "\n"), {"line 1", "line 10"}, 10},
        {"CRLF endings", numbered_lines(3, "\r\n"), {"line 1", "line 3"}, 3},
        {"no final break", numbered_lines(2, "\n") + "partial", {"line 1", "partial"}, 3},
        {"empty lines inside stay", "a\n\n\nb\n", {"a", "b"}, 4},
        {"lone CR stays", "a\rb\r\n", {"a\rb", "a\rb"}, 1},
        {"empty file", "", {}, 0},
        {"one invalid UTF-8 byte", "fine\nbad \xFF byte\n", {}, 0},
    };
    for (const auto& c : cases) {
        Harness h("tail");
        write_text(h.app->paths.logs / "velmora.log.2026-12-14", c.text);
        auto r = h.reply("logs_tail", J("{}"));
        ASSERT_TRUE(r.ok) << c.label;
        ASSERT_TRUE(r.value.is_array()) << c.label;
        ASSERT_EQ(r.value.size(), c.count) << c.label;
        // first_and_last is empty in these cases, so the loop skips them before indexing.
        if (c.count == 0)
            continue;
        EXPECT_EQ(r.value.front(), c.first_and_last[0]) << c.label;
        EXPECT_EQ(r.value.back(), c.first_and_last[1]) << c.label;
        // No line keeps a trailing CR from a CRLF ending.
        for (const auto& line : r.value)
            EXPECT_FALSE(line.get<std::string>().ends_with('\r')) << c.label;
    }
}

TEST(LogsTail, ReadsOnlyTheLogsEnd) {
    // What lies before the last MiB is never read: neither an invalid byte at the start of a long log nor the holes
    // of a 1 GiB sparse one change the answer.
    std::string filler;
    // The filler reaches at least 3 MiB, so the invalid byte at the head lies well before the last
    // MiB.
    while (filler.size() < (std::size_t{3} << 20))
        filler += "an older line that the panel never shows\n";
    struct Case {
        const char* label;
        std::string head;
        off_t holes; // the file is extended to this size before the last lines are appended
    };
    const Case cases[] = {
        {"an invalid byte 3 MiB before the end", "bad \xFF byte\n" + filler, 0},
        {"1 GiB of holes", "", off_t{1} << 30},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        Harness h("tail-end");
        const auto file = h.app->paths.logs / "velmora.log.2026-12-14";
        write_text(file, c.head);
        if (c.holes > 0) {
            // truncate extends the file to 1 GiB of holes without writing them, which makes a
            // sparse file.
            ASSERT_EQ(::truncate(file.c_str(), c.holes), 0);
        }
        {
            std::ofstream out(file, std::ios::binary | std::ios::app);
            out << "\n" << numbered_lines(1000, "\n");
        }
        auto r = h.reply("logs_tail", J("{}"));
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.value.size(), 400u);
        EXPECT_EQ(r.value.front(), "line 601");
        EXPECT_EQ(r.value.back(), "line 1000");
    }
}

TEST(LogsTail, ALastLineLongerThanAMiBIsAllThePanelShows) {
    // The lines before it began more than a MiB before the end: beyond what the panel reads, so they are left out
    // and the last line shows from the start of the last MiB, up to the cap. A larger bound would let them in (and
    // read the whole of a 1 GiB log whose last line has no line feed).
    Harness h("tail-last-long");
    std::string tail = "x";
    // The last line is over 2 MiB with no line feed, so the earlier line begins outside the last
    // MiB.
    while (tail.size() < (std::size_t{2} << 20))
        tail += "0123456789abcdef";
    write_text(h.app->paths.logs / "velmora.log.2026-12-14", "an earlier line\n" + tail);
    auto r = h.reply("logs_tail", J("{}"));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.value.size(), 1u) << r.value.dump().substr(0, 200);
    // The shown line starts where the last MiB starts; the content is ASCII, so the cap falls on a
    // character boundary.
    const std::string last_mib = tail.substr(tail.size() - (std::size_t{1} << 20));
    EXPECT_EQ(r.value[0], last_mib.substr(0, 8192) + "\u2026");
}

TEST(LogsTail, ALongLineShowsItsStartUpToTheCap) {
    Harness h("tail-long");
    // "x" and then two-byte characters: the cap (8 KiB) falls inside one, which is left out whole.
    std::string long_line = "x";
    // After "x", 10,000 two-byte characters make a line of 20,001 bytes.
    for (int i = 0; i < 10'000; ++i)
        long_line += "\xC3\xA9";
    write_text(h.app->paths.logs / "velmora.log.2026-12-14", "before\n" + long_line + "\nafter\n");
    auto r = h.reply("logs_tail", J("{}"));
    ASSERT_TRUE(r.ok);
    ASSERT_EQ(r.value.size(), 3u);
    EXPECT_EQ(r.value[0], "before");
    // Byte 8191 is the first half of a character, so an 8192-byte cap would split it. Only 8191
    // bytes are kept, then the ellipsis.
    EXPECT_EQ(r.value[1], long_line.substr(0, 8191) + "\u2026");
    EXPECT_EQ(r.value[2], "after");
}

TEST(LogsTail, NoLogGivesAnEmptyListAndShareRefuses) {
    Harness h("nolog");
    auto tail = h.reply("logs_tail", J("{}"));
    ASSERT_TRUE(tail.ok);
    // With no log file, tail gives an empty list, not an error.
    EXPECT_EQ(tail.value, J("[]"));
    auto share = h.reply("logs_share", J("{}"));
    ASSERT_FALSE(share.ok);
    EXPECT_EQ(share.value, "There is no launcher log to share yet.");

    // Without a logs folder at all, both commands answer as they do with an empty one.
    stdfs::remove_all(h.app->paths.logs);
    EXPECT_EQ(h.reply("logs_tail", J("{}")).value, J("[]"));
    EXPECT_EQ(h.reply("logs_share", J("{}")).value, "There is no launcher log to share yet.");

    write_text(h.app->paths.logs / "velmora.log.2026-12-14", "bad \xC3\x28\n");
    // This file's content makes share fail with an io error, not with the no-log message.
    auto invalid = h.reply("logs_share", J("{}"));
    ASSERT_FALSE(invalid.ok);
    EXPECT_TRUE(invalid.value.get<std::string>().starts_with("io: ")) << invalid.value;
}

TEST(OpenFolder, CreatesAndOpensTheFourFolders) {
    Harness h("folders");
    const auto& paths = h.app->paths;
    struct Case {
        const char* key;
        stdfs::path folder;
    };
    // Each key names a folder; screenshots lies inside the game data folder.
    const Case cases[] = {
        {"game", paths.game_data},
        {"logs", paths.logs},
        {"launcher", paths.root},
        {"screenshots", paths.game_data / "screenshots"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        RecordingOpener opener;
        auto r = ipc::open_folder_with(*h.app, c.key, opener);
        // The folder is created if missing, opened once by its path string, and the result is
        // null.
        ASSERT_TRUE(r) << c.key << ": " << r.error().display();
        EXPECT_TRUE(r->is_null());
        EXPECT_EQ(opener.opened, std::vector<std::string>{c.folder.string()}) << c.key;
        EXPECT_TRUE(stdfs::is_directory(c.folder)) << c.key;
    }
}

TEST(OpenFolder, RefusalsNameTheKeyOrTheFolder) {
    Harness h("folder-errors");
    // Keys are compared exactly: a different case, an unknown name, an empty key and a trailing
    // space are all refused.
    for (const char* key : {"Logs", "mods", "", "logs "}) {
        SCOPED_TRACE(::testing::PrintToString(key));
        RecordingOpener opener;
        auto r = ipc::open_folder_with(*h.app, key, opener);
        ASSERT_FALSE(r) << key;
        EXPECT_EQ(r.error().kind(), LauncherError::Kind::Backend);
        // A refusal is a Backend error that quotes the key as given, and nothing is opened.
        EXPECT_EQ(r.error().display(), fmt::format("There is no {} folder.", key));
        EXPECT_TRUE(opener.opened.empty()) << key;
    }

    RecordingOpener broken;
    broken.failure = "no handler";
    // The opener's failure becomes the error, prefixed with the folder's path.
    auto r = ipc::open_folder_with(*h.app, "logs", broken);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "Could not open " + h.app->paths.logs.string() + ": no handler");

    // A file where the folder should be.
    write_text(h.app->paths.game_data, "not a folder");
    RecordingOpener opener;
    auto blocked = ipc::open_folder_with(*h.app, "screenshots", opener);
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error().kind(), LauncherError::Kind::Io);
    EXPECT_TRUE(opener.opened.empty());
}

TEST(ServerChoice, PicksTheChosenThenPrimaryThenFirstServer) {
    auto account = [](std::vector<state::StoredServer> servers) {
        state::Account a;
        a.servers = std::move(servers);
        return std::optional<state::Account>(std::move(a));
    };
    const state::StoredServer main{"main", "Main", "main.test", false};
    const state::StoredServer primary{"pvp", "PvP", "pvp.test:25566", true};
    const state::StoredServer blank{"blank", "Blank", "  ", false};
    struct Case {
        const char* label;
        std::optional<std::string> setting;
        std::optional<state::Account> account;
        std::string expected;
    };
    // Precedence runs: a server whose slug matches the setting exactly, then the primary server,
    // then the first one. No account, or an empty server list, gives the default address. A blank
    // address is returned as it is, not trimmed or skipped.
    const Case cases[] = {
        {"no account", "main", std::nullopt, "default.test"},
        {"no servers", "main", account({}), "default.test"},
        {"slug matches", "main", account({main, primary}), "main.test"},
        {"slug compared exactly", "Main", account({main, primary}), "pvp.test:25566"},
        {"unknown slug: primary", "none", account({main, primary}), "pvp.test:25566"},
        {"no setting: primary", std::nullopt, account({main, primary}), "pvp.test:25566"},
        {"no primary: first", std::nullopt, account({main, blank}), "main.test"},
        {"blank address kept", "blank", account({main, blank}), "  "},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ipc::pick_server_address(c.setting, c.account, "default.test"), c.expected) << c.label;
}

TEST(ServerStatusCommand, AFailedPingIsAnOfflineAnswer) {
    Harness h("status");
    // An address that cannot be reached still gives an ok reply: it echoes the address, reports
    // offline, and has zero players and null fields.
    h.app->deployment.default_server_address = "no such host";
    auto r = h.reply("server_status", J("{}"));
    ASSERT_TRUE(r.ok) << r.value;
    EXPECT_EQ(r.value, J(R"({"address":"no such host","online":false,"players":0,"maxPlayers":0,"sample":[],)"
                         R"("latencyMs":null,"motd":null,"favicon":null})"));
}
