#pragma once

// Runs a piece of a test on a thread of its own that the kernel treats as a more restricted process would be
// treated: a container whose seccomp profile refuses a system call, or a user whom file modes apply to. Both limits
// are per thread and end with it, so the rest of the test binary is untouched.

#include <cstddef>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <utility>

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
