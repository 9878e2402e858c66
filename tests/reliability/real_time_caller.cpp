// real_time_caller: a real-time program asks for the threads library's report
// while a real-time thread of its own of lower priority is busy, as a control
// loop at SCHED_FIFO 10 might beside a worker at SCHED_FIFO 5, all on one CPU.
// Whatever the report does on the caller's behalf must not wait behind the busy
// thread: the call has to return while that thread still spins. The busy thread
// gives up after a few seconds, so a report that waits for it still ends.
//
// Prints the report and exits 0 when the call returned while the busy thread
// spun and left the caller's policy and priority as they were; otherwise says
// what went wrong on standard error and exits 1. Exit status 77 with the reason
// on standard error without the privilege to use real-time policies.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <kiv/threads.hpp>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int cannot_run_here = 77;
constexpr int caller_priority = 10;
constexpr int busy_priority = 5;
constexpr auto longest_spin = 3s;

struct Busy {
    std::atomic<bool> spinning{false};
    std::atomic<bool> stop{false};
    std::atomic<bool> stopped{false};
};

void* spin(void* argument) {
    auto& busy = *static_cast<Busy*>(argument);
    busy.spinning.store(true);
    const auto give_up_at = Clock::now() + longest_spin;
    while (!busy.stop.load() && Clock::now() < give_up_at) {
    }
    busy.stopped.store(true);
    return nullptr;
}

int fail(const std::string& what) {
    std::fprintf(stderr, "real_time_caller: %s\n", what.c_str());
    return 1;
}

int fail(const char* what, int error_number) {
    return fail(std::string(what) + ": " + std::strerror(error_number));
}

// Starts the busy thread at SCHED_FIFO busy_priority on the given CPU: 0, or
// the error number of the step that failed, named in *failed_step.
int start_busy_thread(pthread_t& thread, Busy& busy, const cpu_set_t& cpu,
                      const char** failed_step) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    sched_param parameters{};
    parameters.sched_priority = busy_priority;
    int error = 0;
    if ((error = pthread_attr_setinheritsched(&attributes, PTHREAD_EXPLICIT_SCHED)) != 0 ||
        (error = pthread_attr_setschedpolicy(&attributes, SCHED_FIFO)) != 0 ||
        (error = pthread_attr_setschedparam(&attributes, &parameters)) != 0 ||
        (error = pthread_attr_setaffinity_np(&attributes, sizeof cpu, &cpu)) != 0) {
        *failed_step = "the busy thread's attributes";
    } else if ((error = pthread_create(&thread, &attributes, spin, &busy)) != 0) {
        *failed_step = "pthread_create";
    }
    pthread_attr_destroy(&attributes);
    return error;
}

}  // namespace

int main() {
    // Everything on the first CPU this process may use.
    cpu_set_t allowed;
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
        return fail("sched_getaffinity", errno);
    }
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &allowed)) {
        ++first;
    }
    cpu_set_t cpu;
    CPU_ZERO(&cpu);
    CPU_SET(first, &cpu);
    if (const int error = pthread_setaffinity_np(pthread_self(), sizeof cpu, &cpu)) {
        return fail("pthread_setaffinity_np", error);
    }

    sched_param caller{};
    caller.sched_priority = caller_priority;
    if (const int error = pthread_setschedparam(pthread_self(), SCHED_FIFO, &caller)) {
        std::fprintf(stderr, "real_time_caller: cannot use SCHED_FIFO: %s; needs CAP_SYS_NICE\n",
                     std::strerror(error));
        return error == EPERM ? cannot_run_here : 1;
    }

    Busy busy;
    pthread_t busy_thread{};
    const char* failed_step = nullptr;
    if (const int error = start_busy_thread(busy_thread, busy, cpu, &failed_step)) {
        return fail(failed_step, error);
    }
    // The busy thread runs only while this one sleeps.
    while (!busy.spinning.load()) {
        std::this_thread::sleep_for(1ms);
    }

    const std::string report = kiv::print_priority_diagnostics();
    const bool returned_while_busy_spun = !busy.stopped.load();

    int policy = 0;
    sched_param after{};
    const int read_error = pthread_getschedparam(pthread_self(), &policy, &after);
    busy.stop.store(true);
    pthread_join(busy_thread, nullptr);

    if (!returned_while_busy_spun) {
        return fail(
            "the report returned only after the busy thread of lower priority had "
            "stopped:\n" +
            report);
    }
    if (read_error != 0) {
        return fail("pthread_getschedparam", read_error);
    }
    if (policy != SCHED_FIFO || after.sched_priority != caller_priority) {
        return fail("the caller's scheduling changed from SCHED_FIFO " +
                    std::to_string(caller_priority) + " to policy " + std::to_string(policy) +
                    " priority " + std::to_string(after.sched_priority));
    }
    std::cout << report << '\n' << std::flush;
    return std::cout ? 0 : 1;
}
