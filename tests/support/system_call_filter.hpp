#pragma once

// Seccomp filters for the test programs that run something in a sandbox: one
// group of system calls answered with one action (a refusal with an error
// number, a trap to the program's SIGSYS handler, or the end of the thread or
// process), every other call allowed.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/futex.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace system_call_filter {

// The architecture the kernel reports for this program's own system calls.
#if defined(__x86_64__)
inline constexpr unsigned native_architecture = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
inline constexpr unsigned native_architecture = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
inline constexpr unsigned native_architecture = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEL__)
inline constexpr unsigned native_architecture = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
inline constexpr unsigned native_architecture = AUDIT_ARCH_RISCV64;
#else
#error "no audit architecture known for this machine"
#endif

// A kind of call a sandbox may hold back, and the error number it is answered
// with. Of the futex calls, only those whose operation is listed are.
struct CallGroup {
    std::string_view name;
    std::vector<int> calls;
    int error_number;
    std::vector<int> futex_operations = {};
};

// Every call that could raise a thread's priority, refused as a container's
// security policy would.
inline CallGroup priority_changes() {
    return {"priority-changes",
            {SYS_sched_setscheduler, SYS_sched_setattr, SYS_sched_setparam, SYS_setpriority},
            EPERM};
}

// Every call that starts a thread or process, refused as when a user's process
// limit is reached. Newer architectures have no fork or vfork of their own: the
// C library makes them from clone.
inline CallGroup thread_starts() {
    return {"new-threads",
            {
                SYS_clone,
                SYS_clone3,
#if defined(SYS_fork)
                SYS_fork,
#endif
#if defined(SYS_vfork)
                SYS_vfork,
#endif
            },
            EAGAIN};
}

// Only the newer way of starting a thread, refused as systemd refuses it by
// default, so that the C library falls back on clone.
inline CallGroup clone3_calls() {
    return {"clone3", {SYS_clone3}, ENOSYS};
}

// The futex operations that pass a waiter's priority on to the lock's holder.
// A sandbox may refuse them, and some kernels are built without them.
inline CallGroup priority_inheriting_futexes() {
    return {"pi-futexes",
            {},
            EPERM,
            {FUTEX_LOCK_PI, FUTEX_UNLOCK_PI, FUTEX_TRYLOCK_PI, FUTEX_WAIT_REQUEUE_PI,
             FUTEX_CMP_REQUEUE_PI, FUTEX_LOCK_PI2}};
}

// Every group by its name, for the programs that take one on their command line.
inline std::optional<CallGroup> call_group_named(std::string_view name) {
    for (auto group :
         {priority_changes(), thread_starts(), clone3_calls(), priority_inheriting_futexes()}) {
        if (group.name == name) {
            return group;
        }
    }
    return std::nullopt;
}

// The system calls that take a futex operation in their second argument.
inline constexpr std::array futex_calls {
#if defined(SYS_futex)
    SYS_futex,
#endif
#if defined(SYS_futex_time64)
        SYS_futex_time64,
#endif
};

// A filter that answers the group's calls with action | its error number (for
// SECCOMP_RET_ERRNO the error the call fails with, for SECCOMP_RET_TRAP the
// si_errno the SIGSYS handler receives) and allows every other call. A call
// made through another architecture's numbers would slip past, so it kills.
inline std::vector<sock_filter> answering(const CallGroup& group, unsigned action) {
    std::vector<sock_filter> program{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_architecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    const unsigned answer = action | (static_cast<unsigned>(group.error_number) & SECCOMP_RET_DATA);
    for (const int call : group.calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        program.push_back(BPF_STMT(BPF_RET | BPF_K, answer));
    }
    if (!group.futex_operations.empty()) {
        // The operation is the low word of the second argument, without its flags.
        constexpr unsigned operation_word = offsetof(seccomp_data, args) + sizeof(std::uint64_t) +
                                            (std::endian::native == std::endian::big ? 4 : 0);
        constexpr unsigned operation_mask = FUTEX_CMD_MASK & 0xff;
        const auto block_after_call = static_cast<unsigned char>(
            3 + 2 * group.futex_operations.size());  // what follows the call's own jump
        for (const int call : futex_calls) {
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0,
                                       block_after_call));
            program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, operation_word));
            program.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, operation_mask));
            for (const int operation : group.futex_operations) {
                program.push_back(
                    BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(operation), 0, 1));
                program.push_back(BPF_STMT(BPF_RET | BPF_K, answer));
            }
            program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
        }
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

// Puts the filter on the calling thread (and what it starts or executes from
// now on): 0, or the error number of the step that failed, whose name is then
// in *failed_step.
inline int install(std::vector<sock_filter>& program, const char** failed_step) {
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *failed_step = "PR_SET_NO_NEW_PRIVS";
        return errno;
    }
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
        *failed_step = "seccomp";
        return errno;
    }
    return 0;
}

}  // namespace system_call_filter
