// refuse_system_calls [--action=ACTION] [--error=NAME] WHAT PROGRAM [ARGUMENT...]:
// runs the program under a seccomp filter that answers one kind of call with
// one action, whatever the rlimits and capabilities say. WHAT is one of:
//   priority-changes  every call that could raise a thread's priority (EPERM,
//                     as under a container's security policy);
//   new-threads       every call that starts a thread or process (EAGAIN, as
//                     when a user's process limit is reached);
//   clone3            the newer thread start alone (ENOSYS, as systemd's
//                     filters answer it);
//   pi-futexes        the futex operations that pass priority on (EPERM).
// ACTION is what the filter does with such a call:
//   refuse            it fails with the kind's error number, or with NAME
//                     (EPERM, EAGAIN or ENOSYS) if given: the default;
//   kill-process      the kernel ends the process, as systemd's
//                     SystemCallFilter= does by default;
//   kill-thread       the kernel ends the calling thread only;
//   trap              SIGSYS is raised, which without a handler ends the process.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "system_call_filter.hpp"

namespace {

int fail(const char* what, int error_number) {
    std::fprintf(stderr, "refuse_system_calls: %s: %s\n", what, std::strerror(error_number));
    return 127;
}

int usage() {
    std::fprintf(stderr,
                 "usage: refuse_system_calls [--action=refuse|kill-process|kill-thread|trap] "
                 "[--error=EPERM|EAGAIN|ENOSYS] priority-changes|new-threads|clone3|pi-futexes "
                 "PROGRAM [ARGUMENT...]\n");
    return 2;
}

constexpr std::array<std::pair<std::string_view, unsigned>, 4> actions{{
    {"refuse", SECCOMP_RET_ERRNO},
    {"kill-process", SECCOMP_RET_KILL_PROCESS},
    {"kill-thread", SECCOMP_RET_KILL_THREAD},
    {"trap", SECCOMP_RET_TRAP},
}};

constexpr std::array<std::pair<std::string_view, int>, 3> error_numbers{{
    {"EPERM", EPERM},
    {"EAGAIN", EAGAIN},
    {"ENOSYS", ENOSYS},
}};

// The value named after `prefix` in the argument, if it starts with it.
template <typename Value, std::size_t count>
bool take_option(std::string_view argument, std::string_view prefix,
                 const std::array<std::pair<std::string_view, Value>, count>& names, Value& value,
                 bool& known) {
    if (!argument.starts_with(prefix)) {
        return false;
    }
    known = false;
    for (const auto& [name, named] : names) {
        if (argument.substr(prefix.size()) == name) {
            value = named;
            known = true;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    unsigned action = SECCOMP_RET_ERRNO;
    int error_number = 0;
    int next = 1;
    for (; next < argc; ++next) {
        bool known = true;
        if (!take_option(argv[next], "--action=", actions, action, known) &&
            !take_option(argv[next], "--error=", error_numbers, error_number, known)) {
            break;
        }
        if (!known) {
            return usage();
        }
    }
    if (argc - next < 2) {
        return usage();
    }
    auto group = system_call_filter::call_group_named(argv[next]);
    if (!group) {
        return usage();
    }
    if (error_number != 0) {
        group->error_number = error_number;
    }
    auto program = system_call_filter::answering(*group, action);
    const char* failed_step = nullptr;
    if (const int error = system_call_filter::install(program, &failed_step)) {
        return fail(failed_step, error);
    }
    execvp(argv[next + 1], argv + next + 1);
    return fail(argv[next + 1], errno);
}
