#pragma once

// Runs a piece of a test in a forked child whose address space may grow by only so much (RLIMIT_AS): code that holds
// a whole large file at once cannot run there, code that streams it in pieces can. No memory is measured: the kernel
// refuses the mapping, and the piece fails.

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace velmora::testing {

// Empty when `body` (run in a forked child, its address space limited to what it is now plus `headroom` bytes)
// returned true; otherwise how it failed. The child ends with _exit: nothing of the parent's is flushed or torn down
// twice. `body` must not use the test framework's assertions (they would be lost with the child): it writes what
// went wrong to stderr and returns false.
template <class Body> std::string within_address_space_headroom(std::size_t headroom, Body&& body) {
    const pid_t pid = ::fork();
    if (pid < 0)
        return std::string("fork failed: ") + std::strerror(errno);
    if (pid == 0) {
        int code = 3;
        try {
            // The first field of statm: the address space's size in pages.
            char text[64] = {};
            const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
            const ssize_t got = fd >= 0 ? ::read(fd, text, sizeof text - 1) : -1;
            if (fd >= 0)
                ::close(fd);
            const unsigned long long pages = got > 0 ? std::strtoull(text, nullptr, 10) : 0;
            const rlim_t bound = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + headroom;
            const rlimit limit{bound, bound};
            if (pages == 0 || ::setrlimit(RLIMIT_AS, &limit) != 0)
                ::_exit(4);
            code = body() ? 0 : 1;
        } catch (const std::bad_alloc&) {
            code = 2;
        } catch (...) {
            code = 3;
        }
        ::fflush(stderr);
        ::_exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return std::string("waitpid failed: ") + std::strerror(errno);
    if (WIFSIGNALED(status))
        return "the piece was ended by signal " + std::to_string(WTERMSIG(status));
    switch (WEXITSTATUS(status)) {
    case 0:
        return {};
    case 1:
        // Also how a sanitized build ends when an allocation passes the bound (its report names it).
        return "the piece failed within the bound";
    case 2:
        return "the piece ran out of memory within the bound (std::bad_alloc)";
    case 4:
        return "the address space could not be bounded";
    default:
        return "the piece ended with exit code " + std::to_string(WEXITSTATUS(status));
    }
}

} // namespace velmora::testing
