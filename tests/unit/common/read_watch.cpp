#include "common/read_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/test_files.hpp"

namespace velmora::testing {

namespace {
constexpr time_t kMarkSeconds = 1; // 1970: before any change the file can have had
} // namespace

void mark_unread(const std::filesystem::path& file) {
    const timespec times[2] = {{kMarkSeconds, 0}, {0, UTIME_OMIT}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0) << file;
}

bool read_since_marked(const std::filesystem::path& file) {
    struct stat st {};
    EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
    return st.st_atim.tv_sec != kMarkSeconds;
}

bool reads_leave_a_mark(const std::filesystem::path& dir) {
    const auto probe = dir / "read-probe";
    write_text(probe, "x");
    mark_unread(probe);
    char byte = 0;
    const int fd = ::open(probe.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::read(fd, &byte, 1), 1);
    ::close(fd);
    const bool marked = read_since_marked(probe);
    std::filesystem::remove(probe);
    return marked;
}

} // namespace velmora::testing
