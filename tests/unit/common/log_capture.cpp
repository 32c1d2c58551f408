#include "common/log_capture.hpp"

#include <fstream>

#include "common/test_files.hpp"
#include "config/log.hpp"

namespace velmora::testing {

LogCapture::LogCapture() {
    static const std::filesystem::path dir = [] {
        auto d = program_dir("logs");
        log::Options options;
        options.logs_dir = d;
        options.log_starting = false;
        log::install(std::move(options));
        return d;
    }();
    dir_ = dir;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
        marks_[entry.path()] = std::filesystem::file_size(entry.path());
}

std::vector<std::string> LogCapture::lines(std::string_view containing) const {
    std::vector<std::string> out;
    for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
        std::ifstream in(entry.path());
        auto mark = marks_.find(entry.path());
        if (mark != marks_.end())
            in.seekg(static_cast<std::streamoff>(mark->second));
        for (std::string line; std::getline(in, line);)
            if (line.find(containing) != std::string::npos)
                out.push_back(line);
    }
    return out;
}

} // namespace velmora::testing
