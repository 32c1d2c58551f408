#pragma once

// Runs a piece of a test on a thread of its own that the kernel treats as a more restricted process would be
// treated: a container whose seccomp profile refuses a system call, or a user whom file modes apply to. Both limits
// are per thread and end with it, so the rest of the test binary is untouched.

#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <fcntl.h>
#include <functional>
#include <initializer_list>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace velmora::testing {

// Runs `body` on a thread on which the system call `number` fails with `error` (a seccomp filter). False, with
// `body` not run, when the filter cannot be installed.
template <class Body> bool with_syscall_refused(long number, int error, Body&& body) {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    bool installed = false;
    std::thread thread([&] {
        sock_filter filter[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(error) & SECCOMP_RET_DATA)),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
        // Both apply to the calling thread only (no SECCOMP_FILTER_FLAG_TSYNC).
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) != 0)
            return;
        installed = true;
        body();
    });
    thread.join();
    return installed;
}

// One system call a supervised thread (or a thread it started) is about to make.
struct SupervisedCall {
    long number = 0;
    pid_t tid = 0;
    std::array<std::uint64_t, 6> args{};
    // The string the argument `index` points to in the calling thread (read from its memory).
    std::string string_arg(int index) const {
        std::string out;
        const int mem = ::open(("/proc/" + std::to_string(tid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
        if (mem < 0)
            return out;
        char buffer[4096];
        const ssize_t n =
            ::pread(mem, buffer, sizeof buffer, static_cast<off_t>(args[static_cast<std::size_t>(index)]));
        ::close(mem);
        for (ssize_t i = 0; i < n && buffer[i] != '\0'; ++i)
            out += buffer[i];
        return out;
    }
};

// Runs `body` on a thread whose calls of the system calls `numbers` (and those of the threads it starts) wait until
// `answer`, on the calling thread, has decided each: nullopt lets the call run, an errno makes it fail with that.
// `answer` may hold a call as long as it likes (it stands in for a call that blocks). False, with `body` not run,
// when the filter cannot be installed.
template <class Body>
bool with_syscalls_supervised(std::initializer_list<long> numbers,
                              const std::function<std::optional<int>(const SupervisedCall&)>& answer, Body&& body) {
#if defined(__x86_64__)
    constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#else
    return false;
#endif
    std::vector<sock_filter> filter{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (long number : numbers) {
        filter.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(number), 0, 1));
        filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF));
    }
    filter.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};

    const int done = ::eventfd(0, EFD_CLOEXEC);
    const int handed = ::eventfd(0, EFD_CLOEXEC);
    int listener = -1;
    std::thread thread([&] {
        const std::uint64_t one = 1;
        // Both apply to this thread and the threads it starts only (no SECCOMP_FILTER_FLAG_TSYNC).
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0)
            listener = static_cast<int>(
                ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
        (void)!::write(handed, &one, sizeof one);
        if (listener >= 0)
            body();
        (void)!::write(done, &one, sizeof one);
    });
    std::uint64_t value = 0;
    (void)!::read(handed, &value, sizeof value);
    const bool installed = listener >= 0;
    while (installed) {
        pollfd waits[2] = {{listener, POLLIN, 0}, {done, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0 && errno != EINTR)
            break;
        if (waits[1].revents & POLLIN)
            break;
        if (!(waits[0].revents & POLLIN))
            continue;
        seccomp_notif call{};
        if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, &call) != 0)
            continue; // the caller was killed meanwhile
        SupervisedCall seen{call.data.nr, static_cast<pid_t>(call.pid), {}};
        for (std::size_t i = 0; i < 6; ++i)
            seen.args[i] = call.data.args[i];
        const std::optional<int> error = answer(seen);
        seccomp_notif_resp response{};
        response.id = call.id;
        if (error)
            response.error = -*error;
        else
            response.flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
        (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, &response);
    }
    thread.join();
    if (listener >= 0)
        ::close(listener);
    ::close(done);
    ::close(handed);
    return installed;
}

// Runs `body` on a thread to which file modes apply even when the tests run as root: the thread's effective
// capabilities lose CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH (capset changes the calling thread only). False, with
// `body` not run, when that cannot be done.
template <class Body> bool with_file_modes_enforced(Body&& body) {
    bool enforced = false;
    std::thread thread([&] {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2]{};
        if (::syscall(SYS_capget, &header, data) != 0)
            return;
        data[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        if (::syscall(SYS_capset, &header, data) != 0)
            return;
        enforced = true;
        body();
    });
    thread.join();
    return enforced;
}

} // namespace velmora::testing
