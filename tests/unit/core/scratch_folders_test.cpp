#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <sys/wait.h>
#include <vector>

#include "common/test_files.hpp"

using namespace velmora::testing;
namespace stdfs = std::filesystem;

namespace {

// Run only by the test below, in a program of their own.
TEST(ScratchFolders, DISABLED_Passes) {
    write_text(fresh_dir("passed") / "inside" / "file", "x");
    write_text(program_dir("shared") / "file", "x");
}

TEST(ScratchFolders, DISABLED_Fails) {
    write_text(fresh_dir("failed") / "file", "x");
    ADD_FAILURE() << "failing on purpose";
}

// A run of the test programs leaves nothing behind but what a failure needs looked at.
TEST(ScratchFolders, APassingTestsFoldersAreRemovedAndAFailingTestsAreKeptAndNamed) {
    struct Case {
        const char* test;
        const char* keep;
        int status;
        std::vector<std::string> kept; // name parts, in name order
    };
    const Case cases[] = {
        {"DISABLED_Passes", "", 0, {}},
        {"DISABLED_Passes", "0", 0, {}},
        {"DISABLED_Passes", "1", 0, {"DISABLED_Passes-passed-", "DISABLED_Passes-shared-"}},
        {"DISABLED_Fails", "", 1, {"DISABLED_Fails-failed-"}},
    };
    const auto self = stdfs::read_symlink("/proc/self/exe");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.test) + " with VELMORA_KEEP_TEST_FILES=" + c.keep);
        const auto root = fresh_dir("root");
        const auto output = fresh_dir("output") / "output.txt";
        const std::string command =
            "VELMORA_TEST_TMP=" + shell_quote(root.string()) + " VELMORA_KEEP_TEST_FILES=" + shell_quote(c.keep) + " " +
            shell_quote(self.string()) + " --gtest_also_run_disabled_tests --gtest_filter=ScratchFolders." + c.test +
            " > " + shell_quote(output.string()) + " 2>&1";
        const int status = std::system(command.c_str());
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), c.status) << read_text(output);
        const auto names = names_in(root);
        ASSERT_EQ(names.size(), c.kept.size()) << read_text(output);
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_NE(names[i].find(c.kept[i]), std::string::npos) << names[i];
            EXPECT_NE(read_text(output).find("test folder kept: " + (root / names[i]).string()), std::string::npos)
                << read_text(output);
        }
    }
}

} // namespace
