#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <unistd.h>
#include <utility>

// What a fuzz target checks beyond "no crash": a broken promise of the code under test aborts, so libFuzzer keeps
// the input.
#define FUZZ_CHECK(condition)                                                                                          \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            std::abort();                                                                                              \
    } while (0)

namespace velmora::fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at the first "\n--\n" (several documents in one input); the rest is empty when there is none.
inline std::pair<std::string_view, std::string_view> split_once(std::string_view text) {
    constexpr std::string_view mark = "\n--\n";
    auto at = text.find(mark);
    if (at == std::string_view::npos)
        return {text, {}};
    return {text.substr(0, at), text.substr(at + mark.size())};
}

// A private folder under the temporary directory for this target's process (the first call's name wins), removed at
// exit.
inline const std::filesystem::path& scratch_folder(std::string_view name) {
    static const std::filesystem::path folder = [name] {
        std::string pattern = (std::filesystem::temp_directory_path() / (std::string(name) + "-XXXXXX")).string();
        if (::mkdtemp(pattern.data()) == nullptr)
            std::abort();
        return std::filesystem::path(pattern);
    }();
    // Registered after the path exists, so it runs before the path is destroyed.
    [[maybe_unused]] static const int removed_at_exit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    });
    return folder;
}

// Writes `bytes` to `path`, creating its folders.
inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    FUZZ_CHECK(fd >= 0);
    FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
    ::close(fd);
}

inline std::size_t entries_in(const std::filesystem::path& folder) {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        (void)entry;
        ++count;
    }
    return count;
}

// The folder outside the one under test still holds only its plain "file" of `size` bytes.
inline void check_outside_untouched(const std::filesystem::path& outside, std::size_t size) {
    for (const auto& entry : std::filesystem::directory_iterator(outside))
        FUZZ_CHECK(entry.path().filename() == "file" && entry.is_regular_file() && !entry.is_symlink());
    FUZZ_CHECK(entries_in(outside) == 1 && std::filesystem::file_size(outside / "file") == size);
}

} // namespace velmora::fuzz
