// trapping_sandbox none|priority-changes|new-threads: prints the threads
// library's report from inside a sandbox of the kind a browser or plugin host
// builds. The program catches SIGSYS with a handler that fakes a failure, and a
// seccomp filter traps one kind of call to it: every call that could raise a
// priority then fails with EPERM, or every call that starts a thread or process
// with EAGAIN, the way such a sandbox answers calls it does not allow. "none"
// installs the handler but no filter.
//
// Before it asks for the report the program checks that its own call of that
// kind is trapped and failed by the handler, so that a run where the sandbox
// does nothing cannot pass for one where it works. Exit status 77 with the
// reason on standard error when the sandbox cannot be built here.

#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <ucontext.h>
#include <unistd.h>

#include <kiv/threads.hpp>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>

#include "system_call_filter.hpp"

namespace {

constexpr int cannot_run_here = 77;

std::atomic<int> traps{0};
static_assert(std::atomic<int>::is_always_lock_free);

// The filter hands the error number over in si_errno; the handler puts minus
// that in the register the interrupted call returns in, so the call fails with
// it as if the kernel had refused.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__)
constexpr bool can_fake_answers = true;

void fake_failure(int, siginfo_t* info, void* context) {
    auto& machine = static_cast<ucontext_t*>(context)->uc_mcontext;
    const long answer = -static_cast<long>(info->si_errno);
#if defined(__x86_64__)
    machine.gregs[REG_RAX] = answer;
#elif defined(__i386__)
    machine.gregs[REG_EAX] = answer;
#elif defined(__aarch64__)
    machine.regs[0] = static_cast<unsigned long long>(answer);
#else
    machine.arm_r0 = static_cast<unsigned long>(answer);
#endif
    traps.fetch_add(1);
}
#else
constexpr bool can_fake_answers = false;
void fake_failure(int, siginfo_t*, void*) {}
#endif

// The program's own call of the trapped kind, made as the report would make
// it; returns what went wrong, or nothing when the handler failed it.
std::string check_priority_change_is_trapped() {
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, 0);
    if (errno != 0) {
        return std::string("getpriority: ") + std::strerror(errno);
    }
    const int before = traps.load();
    // Setting the nice value it already has is always allowed by the kernel.
    const int answer = setpriority(PRIO_PROCESS, 0, nice);
    const int error_number = errno;
    if (answer != -1 || error_number != EPERM || traps.load() != before + 1) {
        return "setpriority under the filter returned " + std::to_string(answer) + " (" +
               std::strerror(error_number) + ") after " + std::to_string(traps.load() - before) +
               " traps; expected -1 (EPERM) after one";
    }
    return {};
}

std::string check_thread_start_is_trapped() {
    const int before = traps.load();
    // A clone like fork's: with every argument but the flags zero, the order of
    // the arguments, which differs between architectures, does not matter.
    const long answer = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    const int error_number = errno;
    if (answer == 0) {
        _exit(0);  // the filter let a child through: it must do nothing
    }
    if (answer > 0) {
        waitpid(static_cast<pid_t>(answer), nullptr, 0);
    }
    if (answer != -1 || error_number != EAGAIN || traps.load() != before + 1) {
        return "clone under the filter returned " + std::to_string(answer) + " (" +
               std::strerror(error_number) + ") after " + std::to_string(traps.load() - before) +
               " traps; expected -1 (EAGAIN) after one";
    }
    return {};
}

}  // namespace

int main(int argc, char** argv) {
    const std::string_view what = argc == 2 ? argv[1] : "";
    const bool trap_priority_changes = what == "priority-changes";
    const bool trap_thread_starts = what == "new-threads";
    if (!trap_priority_changes && !trap_thread_starts && what != "none") {
        std::fprintf(stderr, "usage: trapping_sandbox none|priority-changes|new-threads\n");
        return 2;
    }
    if (!can_fake_answers) {
        std::fprintf(stderr,
                     "trapping_sandbox: no way known to fake a system call's answer on this "
                     "architecture\n");
        return cannot_run_here;
    }

    struct sigaction action {};
    action.sa_sigaction = fake_failure;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSYS, &action, nullptr) != 0) {
        std::perror("trapping_sandbox: sigaction");
        return 1;
    }

    if (trap_priority_changes || trap_thread_starts) {
        auto filter = system_call_filter::answering(trap_priority_changes
                                                        ? system_call_filter::priority_changes()
                                                        : system_call_filter::thread_starts(),
                                                    SECCOMP_RET_TRAP);
        const char* failed_step = nullptr;
        if (const int error_number = system_call_filter::install(filter, &failed_step)) {
            std::fprintf(stderr, "trapping_sandbox: cannot install the filter: %s: %s\n",
                         failed_step, std::strerror(error_number));
            return cannot_run_here;
        }
        const std::string fixture_fault = trap_priority_changes ? check_priority_change_is_trapped()
                                                                : check_thread_start_is_trapped();
        if (!fixture_fault.empty()) {
            std::fprintf(stderr, "trapping_sandbox: the sandbox does not work: %s\n",
                         fixture_fault.c_str());
            return 1;
        }
    }

    const std::string report = kiv::print_priority_diagnostics();
    std::cout << report << '\n' << std::flush;
    return std::cout ? 0 : 1;
}
