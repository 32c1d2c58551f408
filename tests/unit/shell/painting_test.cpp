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
        std::vector<std::string> nodes; // files in the render nodes' folder; none: the folder is missing
        bool openable;                  // whether the nodes may be opened for reading and writing
        const char* software_gl;
        bool cpu;
    };
    const bool root = ::geteuid() == 0; // root opens any node, whatever its mode
    const std::vector<Row> rows{
        {"no folder", {}, true, "", true},
        {"only a display node", {"card0"}, true, "", true},
        {"a render node", {"card0", "renderD128"}, true, "", false},
        {"a render node it may not open", {"renderD128"}, false, "", !root},
        {"software OpenGL asked for", {"renderD128"}, true, "1", true},
        {"software OpenGL turned off", {"renderD128"}, true, "0", false},
        {"software OpenGL false", {"renderD128"}, true, "false", false},
    };
    const stdfs::path base = stdfs::temp_directory_path() / ("painting-" + std::to_string(::getpid()));
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        stdfs::remove_all(base);
        const stdfs::path dri = base / "dri";
        if (!row.nodes.empty()) {
            stdfs::create_directories(dri);
            for (const auto& node : row.nodes) {
                std::ofstream(dri / node).put('\0');
                stdfs::permissions(dri / node, row.openable ? stdfs::perms::owner_read | stdfs::perms::owner_write
                                                            : stdfs::perms::none);
            }
        }
        EXPECT_EQ(paint_on_cpu(dri, row.software_gl), row.cpu);
    }
    stdfs::remove_all(base);
}

} // namespace
} // namespace velmora::shell
