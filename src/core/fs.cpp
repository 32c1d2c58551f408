#include "core/fs.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/uuid.hpp"

namespace velmora::fs {

namespace {
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0)
            ::close(fd);
    }
};

constexpr std::string_view kNotRegular = "not a regular file";

} // namespace

Result<int> open_regular(const stdfs::path& path, int flags, mode_t mode) {
    int fd = ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, mode);
    if (fd < 0) {
        // A FIFO without a reader or a socket, opened for writing: never a regular file.
        if (errno == ENXIO)
            return fail(LauncherError::io_message(std::string(kNotRegular)));
        return fail(LauncherError::io(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail(LauncherError::io(err));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(LauncherError::io_message(std::string(kNotRegular)));
    }
    return fd;
}

bool is_not_regular(const LauncherError& error) {
    return error.kind() == LauncherError::Kind::Io && error.message() == kNotRegular;
}

Status write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(LauncherError::io(errno));
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<std::string> read_file(const stdfs::path& path) {
    VELMORA_TRY(int fd, open_regular(path, O_RDONLY));
    Fd f{fd};
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(f.fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return fail(LauncherError::io(errno));
        }
        if (n == 0)
            break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

bool is_not_found(const LauncherError& error) {
    return error.kind() == LauncherError::Kind::Io && error.message() == LauncherError::io(ENOENT).message();
}

Status write_atomic(const stdfs::path& path, std::string_view contents, std::optional<mode_t> mode) {
    stdfs::path tmp = path;
    tmp += "." + Uuid::new_v4().simple().substr(0, 12) + ".tmp";
    {
        Fd f{::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)};
        if (f.fd < 0)
            return fail(LauncherError::io(errno));
        Status written;
        if (mode && ::fchmod(f.fd, *mode) != 0)
            written = fail(LauncherError::io(errno));
        if (written)
            written = write_all(f.fd, contents);
        if (written && ::fsync(f.fd) != 0)
            written = fail(LauncherError::io(errno));
        if (!written) {
            ::unlink(tmp.c_str());
            return written;
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        ::unlink(tmp.c_str());
        return fail(LauncherError::io(e));
    }
    return {};
}

Status write_in_place(const stdfs::path& path, std::string_view contents) {
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)};
    if (f.fd < 0)
        return fail(LauncherError::io(errno));
    return write_all(f.fd, contents);
}

} // namespace velmora::fs
