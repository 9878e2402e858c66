// allocation_failures [--unprivileged] count | sweep FIRST LAST [STRIDE]: the threads library's
// report where one allocation fails. This program replaces the C library's
// malloc, calloc and realloc with ones that pass on to the C library's own, but
// can fail one chosen allocation with ENOMEM; every allocation of the process
// goes through them, the C library's and the C++ library's own included.
//
// "count" makes one report and prints how many allocations it made. "sweep"
// makes a report in a forked child for each allocation number from FIRST to
// LAST (every STRIDE-th), failing that allocation of the call alone. A child
// must end normally, with either a report or std::bad_alloc thrown to it; it
// must not exit, abort, crash or hang. Prints what came of the runs and exits
// 0 when every child ended normally, else 1.
//
// With --unprivileged the program first gives up CAP_SYS_NICE, so that the
// report takes the path of a program that has no grant of its own and asks the
// desktop's real-time broker on the system bus.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <kiv/threads.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "capabilities.hpp"

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* pointer, std::size_t size);
}

namespace {

// Counted only while counting is on, so that what the program does around the
// call does not shift the numbers.
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
std::atomic<long> failing_allocation{0};  // 0: none fails

bool this_allocation_fails() {
    if (!counting.load(std::memory_order_relaxed)) {
        return false;
    }
    const long number = allocations.fetch_add(1, std::memory_order_relaxed) + 1;
    if (number == failing_allocation.load(std::memory_order_relaxed)) {
        errno = ENOMEM;
        return true;
    }
    return false;
}

}  // namespace

extern "C" {

void* malloc(std::size_t size) {
    return this_allocation_fails() ? nullptr : __libc_malloc(size);
}

void* calloc(std::size_t count, std::size_t size) {
    return this_allocation_fails() ? nullptr : __libc_calloc(count, size);
}

void* realloc(void* pointer, std::size_t size) {
    return this_allocation_fails() ? nullptr : __libc_realloc(pointer, size);
}

}  // extern "C"

namespace {

using namespace std::chrono_literals;

enum Outcome { reported = 0, threw_bad_alloc = 1, empty_report = 2 };

int report_with_failure_at(long number) {
    failing_allocation = number;
    allocations = 0;
    counting = true;
    int outcome = reported;
    try {
        outcome = kiv::print_priority_diagnostics().empty() ? empty_report : reported;
    } catch (const std::bad_alloc&) {
        outcome = threw_bad_alloc;
    }
    counting = false;
    return outcome;
}

// How the child for that allocation number ended: its outcome, or -1 with the
// reason in `fault`.
int run_child(long number, std::string& fault) {
    const pid_t child = fork();
    if (child < 0) {
        fault = "fork failed";
        return -1;
    }
    if (child == 0) {
        _exit(report_with_failure_at(number));
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    int status = 0;
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
            fault = "hung";
            return -1;
        }
        std::this_thread::sleep_for(200us);
    }
    if (WIFSIGNALED(status)) {
        fault = "ended by signal " + std::to_string(WTERMSIG(status));
        return -1;
    }
    const int code = WEXITSTATUS(status);
    if (code > empty_report) {
        fault = "exited with status " + std::to_string(code);
        return -1;
    }
    if (code == empty_report) {
        fault = "returned an empty report";
        return -1;
    }
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--unprivileged") {
        if (!test_support::give_up_cap_sys_nice()) {
            std::fprintf(stderr, "allocation_failures: cannot give up CAP_SYS_NICE\n");
            return 1;
        }
        --argc;
        ++argv;
    }
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "count" && argc == 2) {
        report_with_failure_at(0);
        std::printf("%ld\n", allocations.load());
        return 0;
    }
    if (mode != "sweep" || (argc != 4 && argc != 5)) {
        std::fprintf(
            stderr,
            "usage: allocation_failures [--unprivileged] count | sweep FIRST LAST [STRIDE]\n");
        return 2;
    }
    const long first = std::atol(argv[2]);
    const long last = std::atol(argv[3]);
    const long stride = argc == 5 ? std::max(1L, std::atol(argv[4])) : 1;
    long runs = 0;
    long reports = 0;
    long bad_allocs = 0;
    long faults = 0;
    std::string first_fault;
    for (long number = first; number <= last; number += stride) {
        std::string fault;
        const int outcome = run_child(number, fault);
        ++runs;
        if (outcome == reported) {
            ++reports;
        } else if (outcome == threw_bad_alloc) {
            ++bad_allocs;
        } else {
            ++faults;
            if (first_fault.empty()) {
                first_fault = "allocation " + std::to_string(number) + " failing: " + fault;
            }
        }
    }
    std::printf("%ld runs: %ld reports, %ld std::bad_alloc, %ld faults%s%s\n", runs, reports,
                bad_allocs, faults,
                first_fault.empty() ? "" : "; the first: ", first_fault.c_str());
    return faults == 0 ? 0 : 1;
}
