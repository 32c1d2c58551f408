#pragma once

#include <filesystem>
#include <string>

#include "common/test_files.hpp"

namespace velmora::screenshots::testing {

namespace stdfs = std::filesystem;
using velmora::testing::fresh_dir;
using velmora::testing::read_text;
using velmora::testing::run;
using velmora::testing::shell_quote;
using velmora::testing::write_text;

// A game data folder with an empty screenshots folder.
struct GameData {
    stdfs::path root;
    stdfs::path shots;
    explicit GameData(const std::string& name) : root(fresh_dir(name) / "game data"), shots(root / "screenshots") {
        stdfs::create_directories(shots);
    }
};

// ImageMagick's convert with the given arguments; the output path last.
inline void convert(const std::string& arguments, const stdfs::path& out) {
    run("convert " + arguments + " " + shell_quote(out.string()));
}

// A PNG's first 24 bytes: signature, IHDR length and name, width and height.
std::string png_header(std::uint32_t width, std::uint32_t height);

} // namespace velmora::screenshots::testing
