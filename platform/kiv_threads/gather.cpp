/*
 * Reads the process id, the calling thread's id and that thread's scheduling into a Facts. The
 * scheduling comes from a raw system call, and a failure there is stored in the fact in place of a
 * value, so gathering carries on.
 */
#include "gather.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace kiv::diagnostics {

namespace {

// The kernel's struct sched_attr: this C library has no wrapper for
// sched_getattr, and the kernel header's definitions clash with its own.
struct SchedAttr {
    // The kernel fills this struct by byte offset, so the order and widths of the fields must stay
    // as they are.
    std::uint32_t size;
    std::uint32_t sched_policy;
    std::uint64_t sched_flags;
    std::int32_t sched_nice;
    std::uint32_t sched_priority;
    std::uint64_t sched_runtime;
    std::uint64_t sched_deadline;
    std::uint64_t sched_period;
    std::uint32_t sched_util_min;
    std::uint32_t sched_util_max;
};
constexpr std::uint64_t sched_flag_reset_on_fork = 0x01;

Unavailable failure_of(std::string what_failed, int error_number) {
    return {std::move(what_failed), std::strerror(error_number)};
}

Fact<Scheduling> read_scheduling(pid_t tid) {
    SchedAttr attributes{};
    // The size tells the kernel how many bytes it may write; the last argument is flags, which
    // must be 0.
    if (syscall(SYS_sched_getattr, tid, &attributes, sizeof attributes, 0) != 0) {
        return failure_of("sched_getattr", errno);
    }
    Scheduling scheduling;
    scheduling.policy = static_cast<int>(attributes.sched_policy);
    scheduling.real_time_priority = static_cast<int>(attributes.sched_priority);
    scheduling.nice = attributes.sched_nice;
    scheduling.reset_on_fork = (attributes.sched_flags & sched_flag_reset_on_fork) != 0;
    scheduling.deadline = {attributes.sched_runtime, attributes.sched_deadline,
                           attributes.sched_period};
    return scheduling;
}

}  // namespace

Facts gather_facts() {
    Facts facts;
    facts.pid = getpid();
    facts.calling_thread.tid = gettid();
    // Needs the tid set just above.
    facts.calling_thread.scheduling = read_scheduling(facts.calling_thread.tid);
    return facts;
}

Trials run_trials(const Verdicts&) {
    return {};
}

}  // namespace kiv::diagnostics
