// refuse_system_calls [--kill-thread] WHAT PROGRAM [ARGUMENT...]: runs the
// program under a seccomp filter that refuses one kind of call, whatever the
// rlimits and capabilities say; with --kill-thread such a call ends the thread
// that makes it instead, and the rest of the process goes on. WHAT is one of:
//   priority-changes  every call that could raise a thread's priority fails
//                     with EPERM, as under a container's security policy;
//   new-threads       every call that starts a thread or process fails with
//                     EAGAIN, as when a user's process limit is reached.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "system_call_filter.hpp"

namespace {

int fail(const char* what, int error_number) {
    std::fprintf(stderr, "refuse_system_calls: %s: %s\n", what, std::strerror(error_number));
    return 127;
}

}  // namespace

int main(int argc, char** argv) {
    const bool kill_thread = argc > 1 && std::strcmp(argv[1], "--kill-thread") == 0;
    if (kill_thread) {
        --argc;
        ++argv;
    }
    const std::array groups{system_call_filter::priority_changes(),
                            system_call_filter::thread_starts()};
    const system_call_filter::CallGroup* refused = nullptr;
    for (const auto& group : groups) {
        if (argc >= 3 && group.name == argv[1]) {
            refused = &group;
        }
    }
    if (refused == nullptr) {
        std::fprintf(stderr,
                     "usage: refuse_system_calls [--kill-thread] priority-changes|new-threads "
                     "PROGRAM [ARGUMENT...]\n");
        return 2;
    }
    auto program = system_call_filter::answering(
        *refused, kill_thread ? SECCOMP_RET_KILL_THREAD : SECCOMP_RET_ERRNO);
    const char* failed_step = nullptr;
    if (const int error_number = system_call_filter::install(program, &failed_step)) {
        return fail(failed_step, error_number);
    }
    execvp(argv[2], argv + 2);
    return fail(argv[2], errno);
}
