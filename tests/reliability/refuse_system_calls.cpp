// refuse_system_calls WHAT PROGRAM [ARGUMENT...]: runs the program under a
// seccomp filter that refuses one kind of call, whatever the rlimits and
// capabilities say. WHAT is one of:
//   priority-changes  every call that could raise a thread's priority fails
//                     with EPERM, as under a container's security policy;
//   new-threads       every call that starts a thread or process fails with
//                     EAGAIN, as when a user's process limit is reached.

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <vector>

namespace {

// The architecture the kernel reports for this program's own system calls.
#if defined(__x86_64__)
constexpr unsigned native_architecture = AUDIT_ARCH_X86_64;
#elif defined(__i386__)
constexpr unsigned native_architecture = AUDIT_ARCH_I386;
#elif defined(__aarch64__)
constexpr unsigned native_architecture = AUDIT_ARCH_AARCH64;
#elif defined(__arm__) && defined(__ARMEL__)
constexpr unsigned native_architecture = AUDIT_ARCH_ARM;
#elif defined(__riscv) && __riscv_xlen == 64
constexpr unsigned native_architecture = AUDIT_ARCH_RISCV64;
#else
#error "no audit architecture known for this machine"
#endif

struct Refusal {
    std::string_view what;
    std::vector<int> calls;
    int error_number;
};

const std::array<Refusal, 2> refusals{{
    {"priority-changes",
     {SYS_sched_setscheduler, SYS_sched_setattr, SYS_sched_setparam, SYS_setpriority},
     EPERM},
    // Newer architectures have no fork or vfork of their own: the C library
    // makes them from clone.
    {"new-threads",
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
     EAGAIN},
}};

std::vector<sock_filter> refusing_filter(const Refusal& refusal) {
    std::vector<sock_filter> program{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        // A call made through another architecture's numbers would slip past.
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, native_architecture, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
    };
    for (const int call : refusal.calls) {
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<unsigned>(call), 0, 1));
        program.push_back(BPF_STMT(
            BPF_RET | BPF_K, SECCOMP_RET_ERRNO | static_cast<unsigned>(refusal.error_number)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

int fail(const char* what) {
    std::fprintf(stderr, "refuse_system_calls: %s: %s\n", what, std::strerror(errno));
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    const auto refusal = argc < 3
                             ? refusals.end()
                             : std::find_if(refusals.begin(), refusals.end(),
                                            [&](const Refusal& r) { return r.what == argv[1]; });
    if (refusal == refusals.end()) {
        std::fprintf(stderr,
                     "usage: refuse_system_calls priority-changes|new-threads PROGRAM "
                     "[ARGUMENT...]\n");
        return 2;
    }
    auto program = refusing_filter(*refusal);
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        return fail("PR_SET_NO_NEW_PRIVS");
    }
    if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
        return fail("seccomp");
    }
    execvp(argv[2], argv + 2);
    return fail(argv[2]);
}
