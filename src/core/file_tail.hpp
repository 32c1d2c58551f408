#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "core/error.hpp"

namespace velmora::fs {

// How much of a file's end `read_tail` takes: at most `lines` lines, found within the last `bytes` bytes.
struct TailBounds {
    std::size_t lines = 0;
    std::uint64_t bytes = 0;
};

// The end of a regular file, read backwards from its end a block at a time, so that time and memory follow the
// bounds, never the file's size. The text holds the file's last `bounds.lines` lines (a final line break ends the
// last line, it starts none) and starts where a line starts: at the file's start or after a line feed. A line that
// began before the last `bounds.bytes` bytes is left out; when no line starts there at all (one line longer than the
// bound), the text is those bytes from their first UTF-8 character boundary. The file is opened as `open_regular`
// opens it (never blocking, only a regular file); bytes appended while it is read are not taken.
Result<std::string> read_tail(const std::filesystem::path& path, TailBounds bounds);

} // namespace velmora::fs
