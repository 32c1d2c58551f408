#include "core/file_tail.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "core/fs.hpp"

namespace velmora::fs {

namespace {

constexpr std::size_t kBlockBytes = std::size_t{64} << 10;

// Fills `block` from `offset` on; a file cut shorter meanwhile is an error (its end is no longer where it was).
Status read_block(int fd, std::string& block, std::uint64_t offset) {
    std::size_t done = 0;
    while (done < block.size()) {
        ssize_t n = ::pread(fd, block.data() + done, block.size() - done, static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(LauncherError::io(errno));
        }
        if (n == 0)
            return fail(LauncherError::io_message("the file shrank while it was read"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

Result<std::string> read_tail_unnamed(const std::filesystem::path& path, TailBounds bounds) {
    if (bounds.lines == 0 || bounds.bytes == 0)
        return std::string{};
    VELMORA_TRY(int fd, open_regular(path, O_RDONLY));
    UniqueFd file{fd};
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        return fail(LauncherError::io(errno));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    const std::uint64_t floor = size > bounds.bytes ? size - bounds.bytes : 0;

    std::vector<std::string> blocks;       // the blocks read, from the end backwards
    std::uint64_t first = size;            // offset of the first byte read so far
    std::size_t starts = 0;                // line starts found (after a line feed that is not the last byte)
    std::optional<std::uint64_t> earliest; // the earliest of them
    bool enough = false;
    while (first > floor && !enough) {
        const auto length = static_cast<std::size_t>(std::min<std::uint64_t>(kBlockBytes, first - floor));
        first -= length;
        std::string block(length, '\0');
        VELMORA_TRY_VOID(read_block(file.get(), block, first));
        for (std::size_t end = length; end > 0 && !enough;) {
            const void* hit = ::memrchr(block.data(), '\n', end);
            if (hit == nullptr)
                break;
            end = static_cast<std::size_t>(static_cast<const char*>(hit) - block.data());
            const std::uint64_t next = first + end + 1;
            // A final line break ends the last line and starts none.
            if (next == size)
                continue;
            earliest = next;
            enough = ++starts == bounds.lines;
        }
        blocks.push_back(std::move(block));
    }

    // At the file's start every line is whole; below the byte bound the line cut by it is left out.
    const bool whole = first == 0 && !enough;
    const std::uint64_t start = whole ? 0 : earliest.value_or(first);
    std::string text;
    text.reserve(static_cast<std::size_t>(size - start));
    for (auto block = blocks.rbegin(); block != blocks.rend(); ++block)
        text += *block;
    text.erase(0, static_cast<std::size_t>(start - first));
    // One line longer than the bound: its end, from a character's first byte.
    if (!whole && !earliest) {
        std::size_t skip = 0;
        while (skip < 3 && skip < text.size() && is_continuation_byte(text[skip]))
            ++skip;
        text.erase(0, skip);
    }
    return text;
}

} // namespace

Result<std::string> read_tail(const std::filesystem::path& path, TailBounds bounds) {
    auto text = read_tail_unnamed(path, bounds);
    if (!text && text.error().kind() == LauncherError::Kind::Io)
        return fail(text.error().about("file " + path.string()));
    return text;
}

} // namespace velmora::fs
