#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "shell/painting.hpp"

namespace velmora::shell {
namespace {

namespace stdfs = std::filesystem;

TEST(Painting, OnTheCpuWithoutARenderNodeItMayOpenOrWithSoftwareOpenGl) {
    struct Row {
        const char* name;
        std::vector<std::string> nodes;    // files in the render nodes' folder; none: the folder is missing
        std::vector<std::string> dangling; // links there that lead nowhere: no one opens them, root included
        const char* software_gl;
        bool cpu;
    };
    const std::vector<Row> rows{
        {"no folder", {}, {}, "", true},
        {"only a display node", {"card0"}, {}, "", true},
        {"a render node", {"card0", "renderD128"}, {}, "", false},
        {"a render node it may not open", {"card0"}, {"renderD128"}, "", true},
        {"one render node it may open beside one it may not", {"renderD129"}, {"renderD128"}, "", false},
        {"software OpenGL asked for", {"renderD128"}, {}, "1", true},
        {"software OpenGL turned off", {"renderD128"}, {}, "0", false},
        {"software OpenGL false", {"renderD128"}, {}, "false", false},
    };
    const stdfs::path base = stdfs::temp_directory_path() / ("painting-" + std::to_string(::getpid()));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        stdfs::remove_all(base);
        const stdfs::path dri = base / "dri";
        if (!row.nodes.empty() || !row.dangling.empty())
            stdfs::create_directories(dri);
        for (const auto& node : row.nodes) {
            std::ofstream(dri / node).put('\0');
            stdfs::permissions(dri / node, stdfs::perms::owner_read | stdfs::perms::owner_write);
        }
        for (const auto& node : row.dangling)
            stdfs::create_symlink(base / "gone" / node, dri / node);
        EXPECT_EQ(paint_on_cpu(dri, row.software_gl), row.cpu);
    }
    stdfs::remove_all(base);
}

} // namespace
} // namespace velmora::shell
