#pragma once

// The plain facts that the report is made from. Gathering fills them from the
// kernel; judging and rendering only read them, so tests can make them up.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>
#include <vector>

namespace kiv::diagnostics {

// Why a fact could not be read: what was asked (a call or a file) and the
// system's own words for the failure. Shown as "unavailable (what: reason)".
struct Unavailable {
    std::string what_failed;
    std::string reason;

    bool operator==(const Unavailable&) const = default;
};

// A fact as read from the kernel, or why it could not be read.
template <typename Value>
using Fact = std::variant<Value, Unavailable>;

// The value of a fact, or null when it could not be read.
template <typename Value>
const Value* known(const Fact<Value>& fact) {
    return std::get_if<Value>(&fact);
}

// CPU numbers in ascending order, each once.
using CpuList = std::vector<unsigned>;

struct DeadlineParameters {
    std::uint64_t runtime_ns = 0;
    std::uint64_t deadline_ns = 0;
    std::uint64_t period_ns = 0;

    bool operator==(const DeadlineParameters&) const = default;
};

// A thread's scheduling as the kernel reports it. The policy is the kernel's
// number (SCHED_OTHER, SCHED_FIFO, ...), kept raw so that one this code does not
// know can still be shown.
struct Scheduling {
    int policy = 0;
    int real_time_priority = 0;
    int nice = 0;
    bool reset_on_fork = false;
    DeadlineParameters deadline;  // meaningful only under SCHED_DEADLINE

    bool operator==(const Scheduling&) const = default;
};

struct CallingThread {
    pid_t tid = 0;
    Fact<Scheduling> scheduling;
    Fact<CpuList> affinity;
};

// A resource limit; `unlimited` stands for RLIM_INFINITY.
inline constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();

struct ResourceLimit {
    std::uint64_t soft = 0;
    std::uint64_t hard = 0;

    bool operator==(const ResourceLimit&) const = default;
};

// The process's seccomp mode: none, strict (read, write and exit only), or a
// filter program that may refuse, trap or kill any system call.
enum class SeccompMode { disabled, strict, filter };

struct Permissions {
    Fact<bool> holds_cap_sys_nice;     // in the effective set
    // Whether the process is in a user namespace of its own: a capability held
    // there does not count for scheduling, which the kernel checks against the
    // initial namespace.
    Fact<bool> in_user_namespace;
    Fact<ResourceLimit> nice_limit;    // RLIMIT_NICE
    Fact<ResourceLimit> rtprio_limit;  // RLIMIT_RTPRIO
    Fact<ResourceLimit> rttime_limit;  // RLIMIT_RTTIME, in microseconds
    Fact<SeccompMode> seccomp;
    // Whether the process handles SIGSYS, as sandboxes that trap system calls do.
    Fact<bool> catches_sigsys;
};

// /proc/sys/kernel/sched_rt_runtime_us and sched_rt_period_us. A runtime of -1
// means throttling is off.
struct RealTimeThrottling {
    std::int64_t runtime_us = 0;
    std::int64_t period_us = 0;

    bool operator==(const RealTimeThrottling&) const = default;
};

// The kernel's preemption model: PREEMPT_RT, PREEMPT_DYNAMIC, PREEMPT or none.
enum class Preemption { none, full, dynamic, real_time };

struct System {
    Fact<CpuList> online_cpus;
    Fact<RealTimeThrottling> real_time_throttling;
    Fact<int> autogroup_nice;
    Fact<Preemption> preemption;
};

struct PriorityRange {
    int min = 0;
    int max = 0;

    bool operator==(const PriorityRange&) const = default;
};

struct PriorityRanges {
    Fact<PriorityRange> other;
    Fact<PriorityRange> batch;
    Fact<PriorityRange> idle;
    Fact<PriorityRange> fifo;
    Fact<PriorityRange> round_robin;
    Fact<std::chrono::nanoseconds> round_robin_time_slice;
};

// One row of the thread table, from /proc/self/task/<tid>/stat and the
// thread's affinity. The name is raw bytes from whoever named the thread.
struct ThreadRow {
    pid_t tid = 0;
    std::string name;
    int policy = 0;
    int real_time_priority = 0;
    int nice = 0;
    Fact<CpuList> affinity;
    std::uint64_t start_time = 0;  // clock ticks after boot; not shown
};

struct Facts {
    pid_t pid = 0;
    Fact<std::string> process_name;  // raw bytes, as with thread names
    CallingThread calling_thread;
    Permissions permissions;
    System system;
    PriorityRanges priority_ranges;
    // Ordered by thread id. Unavailable when the thread list itself could not be
    // read; a thread that ends while it is being read is simply left out.
    Fact<std::vector<ThreadRow>> threads;
};

}  // namespace kiv::diagnostics
