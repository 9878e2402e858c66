// Preloaded into a program, this stands in for the C library's
// sched_setscheduler and setpriority: the first call of either sleeps about a
// second before it goes on to the real function, as when the thread making it
// is preempted or a sandbox's broker answers slowly; every later call goes
// straight through. The report's trial is the only caller in the programs it is
// preloaded into, so its trial is what runs slow.

#include <dlfcn.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<bool> first_call_made{false};

void sleep_if_first() {
    if (first_call_made.exchange(true)) {
        return;
    }
    timespec wake_at{};
    clock_gettime(CLOCK_MONOTONIC, &wake_at);
    wake_at.tv_sec += 1;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake_at, nullptr) == EINTR) {
    }
}

template <typename Function>
Function* next_definition(const char* name) {
    return reinterpret_cast<Function*>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

[[gnu::visibility("default")]] int sched_setscheduler(pid_t pid, int policy,
                                                      const sched_param* parameters) {
    static auto* const real =
        next_definition<int(pid_t, int, const sched_param*)>("sched_setscheduler");
    sleep_if_first();
    return real(pid, policy, parameters);
}

[[gnu::visibility("default")]] int setpriority(__priority_which_t which, id_t who, int value) {
    static auto* const real = next_definition<int(__priority_which_t, id_t, int)>("setpriority");
    sleep_if_first();
    return real(which, who, value);
}

}  // extern "C"
