#pragma once

#include <filesystem>
#include <string>

#include "common/test_files.hpp"

namespace velmora::testing {

// Archives of empty entries around the launcher's bound on the number of entries, made once a day by Info-ZIP and
// GNU tar and shared by the test processes: "over.zip" (65,537 empty files), "at.tar.gz" (65,536 entries) and
// "over.tar.gz" (65,537 entries; tar stores one empty file again for each time it is named).
inline std::filesystem::path many_entry_archives() {
    return daily_folder("many-entry-archives", [](const std::filesystem::path& dir) {
        const std::filesystem::path files = dir / "files";
        std::filesystem::create_directories(files);
        for (int i = 0; i < 65537; ++i)
            write_text(files / std::to_string(i), "");
        const std::string at = shell_quote(dir.string());
        run("cd " + shell_quote(files.string()) + " && zip -q -0 -D -r " + at + "/over.zip .");
        std::filesystem::remove_all(files);
        write_text(dir / "empty", "");
        run("cd " + at + " && yes empty | head -n 65536 | tar -czf at.tar.gz -T -");
        run("cd " + at + " && yes empty | head -n 65537 | tar -czf over.tar.gz -T -");
    });
}

} // namespace velmora::testing
