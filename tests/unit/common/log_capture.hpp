#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::testing {

// Reads what the process-wide logger wrote after the capture began. The logger is installed once per process (into a
// scratch folder, default filter) and never replaced.
class LogCapture {
public:
    LogCapture();
    // The lines written since the capture began that contain `containing`.
    std::vector<std::string> lines(std::string_view containing) const;
    // The folder the log files are written in (to wait on its changes).
    const std::filesystem::path& folder() const { return dir_; }

private:
    std::filesystem::path dir_;
    std::map<std::filesystem::path, std::uintmax_t> marks_;
};

} // namespace velmora::testing
